// A small HTTP/1.1 server for the tests of the proxy client and the tools: it records every request
// and answers each with what the test's handler returns. One request per connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tw::test::fake_http {

// One request as serve() parsed it, passed to the test's handler and kept, by copy, in the list
// that requests() returns.
struct HttpRequest {
    std::string method;
    std::string target;                          // path and query as sent
    // A repeated header keeps only its last value here, while header_names lists every occurrence.
    std::map<std::string, std::string> headers;  // names in lower case
    std::vector<std::string> header_names;       // as sent, in order
    std::string body;

    bool has_header(const std::string& name) const { return headers.count(name) != 0; }
    // Takes the lower-case name; an absent header gives an empty string, the same as one sent with
    // no value, so has_header is what tells the two apart.
    std::string header(const std::string& name) const {
        auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
};

// What a handler returns; the defaults answer 200 with an empty JSON object.
struct HttpReply {
    int status = 200;
    std::string body = "{}";
    std::string content_type = "application/json";
    bool hold = false;  // answer nothing and keep the connection until the client closes it
};

// One acceptor thread takes connections and starts a worker thread for each; the workers parse,
// record and answer, and the destructor stops and joins them all. mutex_ guards the worker list,
// the recorded requests and the held counters, and changed_ wakes wait_held and
// wait_closed_by_client when a counter changes.
class FakeHttpServer {
public:
    using Handler = std::function<HttpReply(const HttpRequest&)>;

    explicit FakeHttpServer(Handler handler) : handler_(std::move(handler)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0) throw std::runtime_error("socket");
        int yes = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system choose a free port; getsockname below reads back which one.
        address.sin_port = 0;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind");
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Room for every connection of a burst, however slowly the threads that take them start: a full
        // queue drops connections, which the client tries again only after seconds.
        if (::listen(listener_, SOMAXCONN) != 0) throw std::runtime_error("listen");
        // The acceptor starts only after listen succeeded, so a throw above leaves acceptor_
        // without a thread to join.
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    // stopping_ is set before the listener is shut down, so the failing accept4 in accept_loop
    // returns instead of retrying. The acceptor is joined before workers_ is taken, so no worker
    // is added after the swap.
    ~FakeHttpServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
        // Workers are joined outside the lock, because a finishing worker may still need mutex_ to
        // record its request or count a held connection.
        std::vector<std::thread> workers;
        {
            std::lock_guard lock(mutex_);
            workers.swap(workers_);
        }
        // A held worker checks stopping_ at each 20 ms poll, so these joins end even when the
        // client never closes.
        for (auto& worker : workers) worker.join();
    }

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Returns a copy made under the lock: a snapshot that workers can keep appending to.
    std::vector<HttpRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        requests_.clear();
    }

    // Waits until this many held requests have arrived, or have been closed by the client.
    bool wait_held(std::size_t count) { return wait_until([&] { return held_ >= count; }); }
    // Both waits give up after ten seconds and return false. The counts never go down, and clear()
    // leaves them as they are.
    bool wait_closed_by_client(std::size_t count) { return wait_until([&] { return closed_by_client_ >= count; }); }

private:
    // A failed accept4 is retried at once while the server runs; after the destructor's shutdown
    // it ends the loop.
    void accept_loop() {
        while (!stopping_) {
            int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                if (stopping_) return;
                continue;
            }
            std::lock_guard lock(mutex_);
            // Each worker thread is kept until the destructor joins it, so the list grows by one
            // per connection.
            workers_.emplace_back([this, connection] { serve(connection); });
        }
    }

    static std::string lower(std::string text) {
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
        return text;
    }

    // Reads until the blank line that ends the head, parses the request line and headers, and then
    // reads the rest of the body by Content-Length. A client that closes before the head ends is
    // dropped without being recorded.
    void serve(int connection) {
        std::string data;
        char buffer[65536];
        std::size_t header_end = std::string::npos;
        while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0) {
                ::close(connection);
                return;
            }
            data.append(buffer, static_cast<std::size_t>(n));
        }
        HttpRequest request;
        std::string head = data.substr(0, header_end);
        std::size_t line_end = head.find("\r\n");
        std::string request_line = head.substr(0, line_end);
        auto first_space = request_line.find(' ');
        auto second_space = request_line.find(' ', first_space + 1);
        request.method = request_line.substr(0, first_space);
        // For "GET /a?b HTTP/1.1", first_space is 3 and second_space is 8, so the target is the 4
        // characters from offset 4, "/a?b".
        request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
        std::size_t position = line_end == std::string::npos ? head.size() : line_end + 2;
        while (position < head.size()) {
            std::size_t end = head.find("\r\n", position);
            if (end == std::string::npos) end = head.size();
            std::string line = head.substr(position, end - position);
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                std::string value = line.substr(colon + 1);
                // Only one space after the colon is dropped; trailing spaces stay in the value.
                if (!value.empty() && value.front() == ' ') value.erase(0, 1);
                request.header_names.push_back(name);
                request.headers[lower(name)] = value;
            }
            position = end + 2;
        }
        std::size_t content_length = 0;
        if (request.has_header("content-length")) content_length = std::stoul(request.header("content-length"));
        // Bytes that arrived with the head in the same recv already belong to the body. Without
        // Content-Length, they are the whole body.
        request.body = data.substr(header_end + 4);
        // A client that closes early leaves a shorter body, and the request is still recorded and
        // answered.
        while (request.body.size() < content_length) {
            ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.body.append(buffer, static_cast<std::size_t>(n));
        }
        {
            // The request is recorded before the handler runs, so a test sees it even while a held
            // reply keeps the worker busy.
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        HttpReply reply = handler_(request);
        // A held connection gets no answer at all; the worker counts it and waits for the client
        // to close.
        if (reply.hold) {
            hold_until_closed(connection);
            return;
        }
        std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
        // An empty content_type leaves the header out.
        if (!reply.content_type.empty()) response += "Content-Type: " + reply.content_type + "\r\n";
        response += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
        response += reply.body;
        std::size_t sent = 0;
        while (sent < response.size()) {
            // MSG_NOSIGNAL turns a write to a vanished client into a failed send that stops the
            // loop, instead of a SIGPIPE.
            ssize_t n = ::send(connection, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(connection, SHUT_WR);
        ::close(connection);
    }

    template <class Predicate>
    bool wait_until(Predicate done) {
        std::unique_lock lock(mutex_);
        // The predicate runs under mutex_, which is why held_ and closed_by_client_ change only
        // while it is held.
        return changed_.wait_for(lock, std::chrono::seconds(10), done);
    }

    // Bytes the client sends are read one at a time and dropped. Only the end of the stream or a
    // failed read counts as closed by the client; stopping the server ends the wait without
    // counting.
    void hold_until_closed(int connection) {
        {
            std::lock_guard lock(mutex_);
            ++held_;
        }
        changed_.notify_all();
        char byte;
        while (!stopping_) {
            pollfd watched{connection, POLLIN, 0};
            if (::poll(&watched, 1, 20) == 0) continue;
            if (::recv(connection, &byte, 1, 0) <= 0) {
                {
                    std::lock_guard lock(mutex_);
                    ++closed_by_client_;
                }
                changed_.notify_all();
                break;
            }
        }
        ::close(connection);
    }

    Handler handler_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::vector<HttpRequest> requests_;
    std::condition_variable changed_;
    std::size_t held_ = 0;
    std::size_t closed_by_client_ = 0;
};

}  // namespace tw::test::fake_http
