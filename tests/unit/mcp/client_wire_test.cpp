// ProxyClient on the wire where the simple test server cannot go: replies cut off mid-body, a proxy
// that refuses or breaks an https tunnel.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "run_async.hpp"
#include "tw/client/proxy_client.hpp"

using tw::client::ProxyClient;
using tw::test::run_to_end;

namespace {

// ---- a loopback listener that hands each connection to a function, one after the other ----

class Listener {
public:
    using Serve = std::function<void(int connection)>;

    explicit Listener(Serve serve) : serve_(std::move(serve)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || ::listen(fd_, 16) != 0) {
            throw std::runtime_error("listener");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0) {
                    if (stopping_) return;
                    continue;
                }
                timeval limit{5, 0};  // a stuck client cannot hold the test
                ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                serve_(connection);
                ::close(connection);
            }
        });
    }

    ~Listener() {
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }

    int port() const { return port_; }

private:
    Serve serve_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Reads a request head (up to its blank line) from a plain socket.
void read_head(int connection) {
    std::string head;
    char byte;
    while (head.size() < 65536 && head.find("\r\n\r\n") == std::string::npos && ::recv(connection, &byte, 1, 0) == 1) {
        head.push_back(byte);
    }
}

void send_all(int connection, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

// Answers every request with the same bytes and closes the connection.
class CannedServer {
public:
    explicit CannedServer(std::string reply)
        : reply_(std::move(reply)), listener_([this](int connection) {
              read_head(connection);
              send_all(connection, reply_);
          }) {}

    std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }

private:
    std::string reply_;
    Listener listener_;
};

// Sets one environment variable, or removes it, for one scope.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value) ::setenv(name_.c_str(), value->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

std::string free_port_url(const std::string& scheme) {
    int port;
    {
        Listener closed([](int) {});
        port = closed.port();
    }
    return scheme + "://127.0.0.1:" + std::to_string(port);
}

}  // namespace

// A reply whose body stops short, and a proxy that refuses or breaks the tunnel to an https address.
// Only the head of the final reply counts as the server's: a tunnel that fails is a failure to send.
TEST(McpClientWire, CutOffRepliesAndFailedTunnels) {
    const std::string cut_off_409 = "HTTP/1.1 409 Conflict\r\nContent-Length: 100\r\n\r\n{\"ok\":false";
    const std::string cut_off_200 = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"ok\":";
    const std::string cut_off_404 = "HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\n{\"ok\":false";
    const std::string connect_refused = "HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\n\r\n{}";
    const std::string connect_needs_auth =
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\nContent-Length: 0\r\n\r\n";
    const std::string tunnel_not_tls = "HTTP/1.1 200 Connection established\r\n\r\nthis is not TLS\r\n";
    enum class Call { screenshot, devices, command };
    struct Row {
        const char* name;
        std::string reply;
        bool through_proxy;  // the canned server is the HTTPS proxy of an https address
        Call call;
        std::string expected;  // "{url}" stands for the request's URL
    };
    const Row rows[] = {
        {"409 cut off", cut_off_409, false, Call::screenshot, "screenshot failed (HTTP 409 Conflict): "},
        {"200 cut off, screenshot", cut_off_200, false, Call::screenshot, "request or response body error"},
        {"200 cut off, JSON", cut_off_200, false, Call::devices, "request or response body error"},
        {"404 cut off, JSON", cut_off_404, false, Call::command, "request or response body error"},
        {"CONNECT refused", connect_refused, true, Call::devices, "error sending request for url ({url})"},
        {"CONNECT needs authentication", connect_needs_auth, true, Call::devices,
         "error sending request for url ({url})"},
        {"no TLS inside the tunnel", tunnel_not_tls, true, Call::screenshot, "error sending request for url ({url})"},
    };
    ScopedEnv no_proxy("no_proxy", std::nullopt);
    ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
    ScopedEnv https_proxy("https_proxy", std::nullopt);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CannedServer server(row.reply);
        std::string base = row.through_proxy ? free_port_url("https") : server.url();
        ScopedEnv proxy("HTTPS_PROXY", row.through_proxy ? std::optional(server.url()) : std::nullopt);
        ProxyClient client(base, "tok", "mcp-server", std::string("L1"));
        std::string url;
        std::string message;
        switch (row.call) {
            case Call::screenshot:
                url = base + "/api/screenshot";
                message = run_to_end(client.fetch_screenshot()).error().message;
                break;
            case Call::devices:
                url = base + "/api/devices";
                message = run_to_end(client.get_devices()).error().message;
                break;
            case Call::command:
                url = base + "/api/command";
                message = run_to_end(client.send_command("home", {}, tw::client::Json::object())).error().message;
                break;
        }
        std::string expected = row.expected;
        if (auto at = expected.find("{url}"); at != std::string::npos) expected.replace(at, 5, url);
        EXPECT_EQ(message, expected);
    }
}
