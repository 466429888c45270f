// tw_remote_mcp's HTTP transfers seen from outside: a slow name lookup holds no thread, an early
// reply to an upload is read and not lost, and the shared client keeps one connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "build_kind.hpp"
#include "fake_http_server.hpp"
#include "http_client.hpp"
#include "mcp_lines.hpp"
#include "proxy_process.hpp"
#include "tw/runtime.hpp"

using namespace std::chrono_literals;
using tw::test::Env;
using tw::test::McpLines;
using tw::test::McpProcess;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* slow_host = "slow-lookup.test";

std::string quoted(const std::string& id) { return "\"" + id + "\""; }

constexpr const char* ping = R"({"jsonrpc":"2.0","id":"ping","method":"ping"})";
constexpr const char* pong = R"({"jsonrpc":"2.0","id":"ping","result":{}})";
constexpr const char* ok_text = "{\n  \"ok\": true\n}";

// The text of an answer line: the error message, or the first content item's text.
std::string answer_text(const std::string& line) {
    if (line.empty()) return "(no answer)";
    auto answer = nlohmann::json::parse(line);
    if (answer.contains("error")) return answer["error"].value("message", "");
    if (answer.contains("result") && answer["result"].contains("content")) return answer["result"]["content"][0].value("text", "");
    return answer.dump();
}

std::string id_of(const std::string& line) {
    return line.empty() ? "(no answer)" : nlohmann::json::parse(line).at("id").get<std::string>();
}

// The sanitizer runtime this test runs with (the programs it starts are built the same way), or
// nothing. A preloaded library has to come after it.
std::string sanitizer_runtime() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        auto slash = line.find('/');
        if (slash == std::string::npos) continue;
        std::string path = line.substr(slash);
        std::string name = std::filesystem::path(path).filename();
        if (name.rfind("libasan.so", 0) == 0 || name.rfind("libtsan.so", 0) == 0) return path;
    }
    return {};
}

// What "at once" means for a call that waits on nothing, as a bound that a test beside many others
// keeps: 500 ms, 1 s under a sanitizer. Alone on a quiet machine these calls take 1-10 ms; a busy one
// (the whole suite at once) has taken 59 ms, and TSan beside other tests 263 ms. The faults this tells
// apart take seconds or never end.
std::chrono::milliseconds prompt_answer() { return sanitizer_runtime().empty() ? 500ms : 1000ms; }

std::string preload_slow_lookup() {
    const std::string runtime = sanitizer_runtime();
    return runtime.empty() ? std::string(TW_SLOW_LOOKUP_LIB) : runtime + ":" + TW_SLOW_LOOKUP_LIB;
}

// A temporary file removed with the value.
struct TempFile {
    std::string path;
    explicit TempFile(const std::string& stem) {
        path = "/tmp/tw-transport-" + stem + "-XXXXXX";
        int fd = ::mkstemp(path.data());
        if (fd < 0) throw std::runtime_error("mkstemp");
        ::close(fd);
    }
    ~TempFile() { ::unlink(path.c_str()); }
    std::size_t lines() const {
        std::ifstream in(path);
        return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
    }
};

// Sends one request line and waits for its answer; the answer and how long it took.
struct Timed {
    std::string line;
    Clock::duration took;
};
Timed ask(McpLines& lines, const std::string& request, std::chrono::milliseconds patience = 10s) {
    const auto sent = Clock::now();
    lines.send(request);
    auto answer = lines.next(patience);
    return {answer.value_or(""), Clock::now() - sent};
}

// tw_remote_mcp started, before its handshake.
std::unique_ptr<McpProcess> launch_mcp(const std::string& url, const std::string& token, const std::string& lease,
                                       Env extra = {}) {
    Env env = {{"TW_REMOTE_URL", url}, {"TW_REMOTE_TOKEN", token}, {"NO_COLOR", "1"}};
    if (!lease.empty()) env.emplace_back("TW_REMOTE_LEASE", lease);
    env.insert(env.end(), extra.begin(), extra.end());
    return McpProcess::start(env);
}

std::unique_ptr<McpProcess> start_mcp(const std::string& url, const std::string& token, const std::string& lease,
                                      Env extra = {}) {
    auto mcp = launch_mcp(url, token, lease, std::move(extra));
    mcp->lines().handshake();
    return mcp;
}

// Writes all of `bytes`; false once the client has gone.
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// How a LoopbackServer listens.
struct Listening {
    int backlog = 64;
    bool reuse_address = true;  // SO_REUSEADDR on the listening socket
};

// A listener on 127.0.0.1 at a port of its own that counts the connections it takes. Each connection
// goes to `serve` on a thread of its own and is closed when `serve` returns; without `serve`, every
// connection is held unanswered and closed at the end. At the end, connections still being served
// are shut and their threads joined.
class LoopbackServer {
public:
    using Serve = std::function<void(int fd)>;

    explicit LoopbackServer(Serve serve, Listening listening = {}) : serve_(std::move(serve)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listening.reuse_address) {
            int yes = 1;
            ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            ::listen(listener_, listening.backlog) != 0)
            throw std::runtime_error("listen");
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~LoopbackServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        ::close(listener_);
        std::vector<std::thread> workers;
        {
            std::lock_guard lock(mutex_);
            for (int fd : served_) ::shutdown(fd, SHUT_RDWR);
            workers.swap(workers_);
        }
        for (auto& worker : workers) worker.join();
        for (int fd : held_) ::close(fd);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    std::size_t connections() const { return accepted_; }

private:
    void accept_loop() {
        while (!stopping_) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++accepted_;
            std::lock_guard lock(mutex_);
            if (!serve_) {
                held_.push_back(fd);
                continue;
            }
            served_.insert(fd);
            workers_.emplace_back([this, fd] {
                serve_(fd);
                std::lock_guard closing(mutex_);
                served_.erase(fd);
                ::close(fd);
            });
        }
    }

    Serve serve_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> accepted_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::set<int> served_;
    std::vector<int> held_;
    std::vector<std::thread> workers_;
};

// A stand-in proxy that keeps its connections open between requests and counts them. Every request
// is answered 200 {"ok":true}, except that a body longer than `refuse_after` bytes gets a 400 once
// that much of it has been read; the connection then closes in stages as the proxy's does, the rest
// of the body read and dropped.
class KeepAliveServer {
public:
    static constexpr const char* refusal = R"({"error":"body too large"})";

    explicit KeepAliveServer(std::size_t refuse_after = std::numeric_limits<std::size_t>::max())
        : refuse_after_(refuse_after) {}

    std::string url() const { return server_.url(); }
    int port() const { return server_.port(); }
    int connections() const { return static_cast<int>(server_.connections()); }

private:
    static std::size_t content_length(const std::string& head) {
        std::string lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        auto at = lower.find("\r\ncontent-length:");
        return at == std::string::npos ? 0 : std::stoul(lower.substr(at + 17));
    }

    // Shuts the write side, then reads and drops what the client still sends until it closes (or is
    // quiet for 2 s). Closed at once with bytes unread, the socket would send a reset, which can reach
    // the client before it has read the answer.
    static void drop_until_closed(int fd) {
        ::shutdown(fd, SHUT_WR);
        timeval quiet{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
        char dropped[65536];
        while (::recv(fd, dropped, sizeof dropped, 0) > 0) {
        }
    }

    // Serves requests on one connection until the client closes it or it is refused.
    void serve(int fd) {
        std::string data;
        char buffer[65536];
        auto receive = [&] {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) data.append(buffer, static_cast<std::size_t>(n));
            return n > 0;
        };
        for (;;) {
            std::size_t head_end;
            while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
                if (!receive()) return;
            }
            const std::size_t length = content_length(data.substr(0, head_end + 2));
            const std::size_t wanted = head_end + 4 + std::min(length, refuse_after_);
            while (data.size() < wanted) {
                if (!receive()) return;
            }
            if (length > refuse_after_) {
                send_all(fd, std::string("HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: ") +
                                 std::to_string(std::string(refusal).size()) + "\r\nConnection: close\r\n\r\n" + refusal);
                drop_until_closed(fd);
                return;
            }
            data.erase(0, wanted);
            if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"ok\":true}"))
                return;
        }
    }

    std::size_t refuse_after_;
    LoopbackServer server_{[this](int fd) { serve(fd); }};  // last: stopped before the rest goes
};

// A stand-in proxy that takes every connection and never answers: each call to it stays in flight until
// it is cancelled. Counts the connections taken.
class SilentServer {
public:
    std::string url() const { return server_.url(); }
    std::size_t connections() const { return server_.connections(); }

private:
    LoopbackServer server_{nullptr, {.backlog = 1024, .reuse_address = false}};
};

// What strace saw a process do with its sockets and its epoll sets.
struct SocketAudit {
    int sockets_registered = 0;       // sockets added to an epoll set
    int closed_while_registered = 0;  // sockets closed while still in the event loop's own epoll set
    int failed_removals = 0;          // removals from an epoll set that failed
};

// Reads a log of `strace -f -e trace=socket,socketpair,close,epoll_ctl,epoll_wait`. The event loop's own
// epoll set, which every thread of the loop shares, is the one it waits on with a time-out other than
// zero. A call that strace logged in two pieces (another thread's call came between) is joined first.
SocketAudit audit_socket_log(const std::string& path) {
    SocketAudit audit;
    std::map<std::string, std::string> unfinished;  // by thread id
    std::set<long> sockets;
    std::map<long, std::set<long>> registered;  // epoll set -> descriptors in it
    std::set<long> loop_sets;
    std::ifstream log(path);
    std::string line;
    auto number_after = [](const std::string& text, std::size_t at) { return std::strtol(text.c_str() + at, nullptr, 10); };
    while (std::getline(log, line)) {
        const auto space = line.find(' ');
        if (space == std::string::npos) continue;
        const std::string thread = line.substr(0, space);
        std::string call = line.substr(line.find_first_not_of(' ', space));
        if (auto cut = call.find(" <unfinished ...>"); cut != std::string::npos) {
            // The number a close gives up is free from its start: another thread's socket may take it
            // before strace logs the end of the close. A close is taken when it starts, any other call
            // when it ends.
            unfinished[thread] = call.substr(0, cut);
            if (call.rfind("close(", 0) != 0) continue;
            call = call.substr(0, cut) + ") = 0";
        } else if (call.rfind("<... ", 0) == 0) {
            auto resumed = call.find(" resumed>");
            if (resumed == std::string::npos || !unfinished.count(thread)) continue;
            call = unfinished[thread] + call.substr(resumed + 9);
            unfinished.erase(thread);
            if (call.rfind("close(", 0) == 0) continue;  // taken at its start
        }
        const auto equals = call.rfind(" = ");
        if (equals == std::string::npos) continue;
        const long result = number_after(call, equals + 3);
        const auto open = call.find('(');
        const std::string name = call.substr(0, open);
        if (name == "socket" && result >= 0) {
            sockets.insert(result);
        } else if (name == "epoll_wait") {
            const auto end = call.rfind(") = ");
            if (end != std::string::npos && number_after(call, call.rfind(", ", end) + 2) != 0) {
                loop_sets.insert(number_after(call, open + 1));
            }
        } else if (name == "socketpair" && result == 0) {
            auto pair = call.find('[');
            sockets.insert(number_after(call, pair + 1));
            sockets.insert(number_after(call, call.find(',', pair) + 1));
        } else if (name == "epoll_ctl") {
            const long set = number_after(call, open + 1);
            const auto op = call.find(", ", open) + 2;
            const long fd = number_after(call, call.find(", ", op) + 2);
            if (call.compare(op, 13, "EPOLL_CTL_ADD") == 0 && result == 0) {
                registered[set].insert(fd);
                if (sockets.count(fd)) ++audit.sockets_registered;
            } else if (call.compare(op, 13, "EPOLL_CTL_DEL") == 0) {
                if (result != 0) ++audit.failed_removals;
                registered[set].erase(fd);
            }
        } else if (name == "close" && result == 0) {
            const long fd = number_after(call, open + 1);
            registered.erase(fd);  // an epoll set itself
            bool in_the_loop_set = false;
            for (auto& [set, members] : registered) {
                if (members.erase(fd) > 0 && loop_sets.count(set)) in_the_loop_set = true;
            }
            if (in_the_loop_set && sockets.count(fd)) ++audit.closed_while_registered;
            sockets.erase(fd);
        }
    }
    return audit;
}

// strace attached to a running process and all its threads, logging to a file until it is detached
// (LeakSanitizer cannot run its exit check in a traced process).
class SocketTrace {
public:
    // Nothing when strace cannot attach here.
    static std::unique_ptr<SocketTrace> attach(pid_t pid) {
        auto trace = std::unique_ptr<SocketTrace>(new SocketTrace());
        const std::string target = std::to_string(pid);
        std::vector<std::string> args = {"strace", "-f", "-qq",  "-e", "trace=socket,socketpair,close,epoll_ctl,epoll_wait",
                                         "-o", trace->log.path, "-p", target};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        trace->pid_ = ::fork();
        if (trace->pid_ == 0) {
            ::execvp("strace", argv.data());
            ::_exit(127);
        }
        // Attached once every thread of the process has a tracer.
        const auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline) {
            if (every_thread_traced(pid)) return trace;
            int status = 0;
            if (::waitpid(trace->pid_, &status, WNOHANG) == trace->pid_) {
                trace->pid_ = -1;
                return nullptr;
            }
            std::this_thread::sleep_for(10ms);
        }
        return nullptr;
    }
    ~SocketTrace() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Detaches strace and reads its log.
    SocketAudit finish() {
        ::kill(pid_, SIGINT);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return audit_socket_log(log.path);
    }

private:
    SocketTrace() : log("strace") {}
    static bool every_thread_traced(pid_t pid) {
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        int threads = 0;
        for (const auto& task : std::filesystem::directory_iterator(tasks)) {
            std::ifstream status(task.path() / "status");
            std::string line;
            while (std::getline(status, line)) {
                if (line.rfind("TracerPid:", 0) == 0 && std::strtol(line.c_str() + 10, nullptr, 10) == 0) return false;
            }
            ++threads;
        }
        return threads > 0;
    }

    TempFile log;
    pid_t pid_ = -1;
};

}  // namespace

// Calls cancelled while their host name is being looked up hold no thread: a ping, a device list and
// a device command sent right after are answered at once, and the end of input ends the program at
// once. The lookups never end; later lookups of the same name are answered at once.
TEST(McpTransport, CallsCancelledDuringTheLookupHoldNoThread) {
    struct Case {
        const char* name;
        const char* tool;  // the calls that are cancelled: on connections of their own, or pooled
    };
    const Case cases[] = {{"device commands", "home"}, {"device lists", "devices"}};
    const int held = 2 * static_cast<int>(tw::runtime_thread_count()) + 4;  // more than the threads
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tw::test::fake_http::FakeHttpServer proxy([](const auto&) { return tw::test::fake_http::HttpReply{200, R"({"ok":true})"}; });
        TempFile lookups("lookups");
        auto mcp = start_mcp("http://" + std::string(slow_host) + ":" + std::to_string(proxy.port()), "tok", "L1",
                             {{"LD_PRELOAD", preload_slow_lookup()},
                              {"TW_SLOW_LOOKUP_HOST", slow_host},
                              {"TW_SLOW_LOOKUP_COUNT", std::to_string(held)},
                              {"TW_SLOW_LOOKUP_LOG", lookups.path}});
        auto& lines = mcp->lines();
        for (int i = 0; i < held; ++i) lines.send(tw::test::tool_call(quoted("held" + std::to_string(i)), c.tool));
        // They take 0.2 s here, a few seconds under a sanitizer beside a build; a program whose loop waits
        // on its log answers a few hundred and then nothing.
        const auto deadline = Clock::now() + (sanitizer_runtime().empty() ? 20s : 60s);
        while (lookups.lines() < static_cast<std::size_t>(held) && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
        ASSERT_EQ(lookups.lines(), static_cast<std::size_t>(held));
        for (int i = 0; i < held; ++i) lines.send(tw::test::cancel_call(quoted("held" + std::to_string(i))));

        auto pinged = ask(lines, ping);
        EXPECT_EQ(pinged.line, pong);
        EXPECT_LT(pinged.took, prompt_answer());
        for (const char* tool : {"devices", "home"}) {
            auto answer = ask(lines, tw::test::tool_call(quoted(tool), tool));
            EXPECT_EQ(id_of(answer.line), tool);
            EXPECT_EQ(answer_text(answer.line), ok_text);
            EXPECT_LT(answer.took, prompt_answer()) << tool;
        }
        const auto closed = Clock::now();
        lines.close_input();
        EXPECT_FALSE(lines.next(5s)) << "a cancelled call was answered";
        EXPECT_EQ(mcp->wait_exit(5s), 0);
        EXPECT_LT(Clock::now() - closed, 2s);
        EXPECT_EQ(mcp->stderr_text().find("Sanitizer"), std::string::npos) << mcp->stderr_text();
    }
}

// A lookup that never ends fails its call at the connect time-out (30 s) as any connection failure
// does, pooled or not, while the program goes on answering; the end of input then ends it at once.
TEST(McpTransport, LookupOutlastingTheConnectTimeout) {
    const int port = tw::test::free_port();
    const std::string base = "http://" + std::string(slow_host) + ":" + std::to_string(port);
    auto mcp = start_mcp(base, "tok", "L1", {{"LD_PRELOAD", preload_slow_lookup()}, {"TW_SLOW_LOOKUP_HOST", slow_host}});
    auto& lines = mcp->lines();
    const auto sent = Clock::now();
    lines.send(tw::test::tool_call(quoted("devices"), "devices"));
    lines.send(tw::test::tool_call(quoted("home"), "home"));
    std::this_thread::sleep_for(1s);
    auto pinged = ask(lines, ping);
    EXPECT_EQ(pinged.line, pong);
    EXPECT_LT(pinged.took, prompt_answer());

    std::map<std::string, std::string> failures;
    for (int i = 0; i < 2; ++i) {
        auto answer = lines.next(40s);
        ASSERT_TRUE(answer);
        const auto after = Clock::now() - sent;
        EXPECT_GT(after, 29s);
        EXPECT_LT(after, 32s);
        failures[id_of(*answer)] = answer_text(*answer);
    }
    EXPECT_EQ(failures["devices"], "error sending request for url (" + base + "/api/devices)");
    EXPECT_EQ(failures["home"], "error sending request for url (" + base + "/api/command)");

    const auto closed = Clock::now();
    lines.close_input();
    EXPECT_EQ(mcp->wait_exit(5s), 0);
    EXPECT_LT(Clock::now() - closed, 2s);
    EXPECT_EQ(mcp->stderr_text().find("Sanitizer"), std::string::npos) << mcp->stderr_text();
}

// A server that refuses an upload before reading all of it, answers and closes: the agent gets the
// server's answer every time, not a transport failure. The real tw_proxy for a wrong token, an unknown
// lease and a body over its limit; a stand-in that reads 1 MB first.
//
// The client sees the answer while it is still sending (curl looks at both directions of the socket),
// and the server closes in stages: it shuts its write side after the answer and drops the rest of the
// body until the client closes, so no reset, which would overtake the answer, meets the client first.
TEST(McpTransport, EarlyReplyToAnUploadIsRead) {
    constexpr int tries = 30;
    TempFile file("upload");
    std::ofstream(file.path, std::ios::binary) << std::string(3 << 20, 'x');
    enum class Refusal { token, lease, size, stand_in };
    struct Case {
        const char* name;
        Refusal refusal;
        std::string expected;  // "{lease}" stands for the lease id
    };
    const Case cases[] = {
        {"wrong token", Refusal::token,
         R"(upload failed (HTTP 401 Unauthorized): {"error":{"code":"unauthorized","message":"unauthorized"},"ok":false})"},
        {"unknown lease", Refusal::lease,
         R"(upload failed (HTTP 404 Not Found): {"error":{"code":"lease_not_found","message":"lease_not_found: {lease}"},"ok":false})"},
        // The body's length alone is over the limit: the multipart reader fails before the first part.
        {"over --max-upload-bytes", Refusal::size,
         R"(upload failed (HTTP 400 Bad Request): {"error":{"code":"bad_request","message":"bad request: multipart error: Error parsing `multipart/form-data` request"},"ok":false})"},
        {"stand-in refusing after 1 MB", Refusal::stand_in,
         std::string("upload failed (HTTP 400 Bad Request): ") + KeepAliveServer::refusal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<tw::test::ProxyProcess> proxy;
        std::unique_ptr<KeepAliveServer> stand_in;
        std::string url, token = "tok", lease = "L1";
        if (c.refusal == Refusal::stand_in) {
            stand_in = std::make_unique<KeepAliveServer>(1 << 20);
            url = stand_in->url();
        } else {
            tw::test::ProxyOptions options;
            if (c.refusal == Refusal::size) options.args = {"--max-upload-bytes", "1048576"};
            proxy = tw::test::ProxyProcess::start(options);
            url = "http://127.0.0.1:" + std::to_string(proxy->port());
            token = c.refusal == Refusal::token ? "wrong-token" : proxy->token();
        }
        const bool allocates = c.refusal == Refusal::lease || c.refusal == Refusal::size;  // a lease the proxy knows
        auto mcp = start_mcp(url, token, allocates ? "" : lease);
        auto& lines = mcp->lines();
        for (int i = 0; i < tries; ++i) {
            // Every try on a lease of its own: the tool takes a new one, which the test then releases
            // behind its back where the proxy is to find it unknown (that answer empties the slot).
            if (allocates && (c.refusal == Refusal::lease || i == 0)) {
                auto allocated = ask(lines, tw::test::tool_call(quoted("a"), "lease_allocate"));
                lease = nlohmann::json::parse(answer_text(allocated.line)).value("lease_id", "");
                ASSERT_FALSE(lease.empty()) << allocated.line;
            }
            if (c.refusal == Refusal::lease) {
                auto released = tw::test::http_request(proxy->port(), "DELETE", "/api/lease/" + lease,
                                                       {{"Authorization", proxy->auth_header()}, {"X-Agent-Id", "mcp-server"}});
                ASSERT_EQ(released.status, 200) << released.body;
            }
            auto answer = ask(lines, tw::test::tool_call(quoted("u"), "upload_and_install",
                                                         nlohmann::json{{"path", file.path}}.dump()));
            std::string expected = c.expected;
            if (auto at = expected.find("{lease}"); at != std::string::npos) expected.replace(at, 7, lease);
            EXPECT_EQ(answer_text(answer.line), expected) << "try " << i;
        }
        lines.close_input();
        EXPECT_EQ(mcp->wait_exit(), 0);
    }
}

// The shared client (device lists) keeps one connection for calls in a row, whichever thread runs
// them; device commands each open a connection of their own.
TEST(McpTransport, SharedClientKeepsOneConnection) {
    struct Case {
        const char* tool;
        int connections;
    };
    const Case cases[] = {{"devices", 1}, {"home", 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        KeepAliveServer proxy;
        auto mcp = start_mcp(proxy.url(), "tok", "L1");
        for (int i = 0; i < 10; ++i) {
            auto answer = ask(mcp->lines(), tw::test::tool_call(quoted(std::to_string(i)), c.tool));
            EXPECT_EQ(answer_text(answer.line), ok_text);
        }
        EXPECT_EQ(proxy.connections(), c.connections);
        mcp->lines().close_input();
        EXPECT_EQ(mcp->wait_exit(), 0);
    }
}

namespace {

// The memory figures of /proc/PID/status in KiB: "VmSize", "VmPeak", "VmHWM".
long status_kib(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// A stand-in proxy that answers each connection's request as the test scripts it: `reply` writes
// whatever it likes on the socket, which is then closed. Connections still open are shut at the end.
class ScriptedServer {
public:
    using Reply = std::function<void(int fd, const std::string& head)>;

    explicit ScriptedServer(Reply reply) : reply_(std::move(reply)) {}

    std::string url() const { return server_.url(); }

    static std::string json_head(std::size_t content_length) {
        return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
               std::to_string(content_length) + "\r\n\r\n";
    }

private:
    // Reads the request's head and hands it to `reply`; nothing is written when the client goes first.
    void answer(int fd) {
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        if (head.find("\r\n\r\n") != std::string::npos) reply_(fd, head);
    }

    Reply reply_;
    LoopbackServer server_{[this](int fd) { answer(fd); }};  // last: stopped before the rest goes
};

// A device list of about 100 KiB: its decoding and rendering go off the loop.
std::string large_device_list() {
    nlohmann::json devices = nlohmann::json::array();
    for (int i = 0; i < 1000; ++i) devices.push_back({{"name", "device " + std::to_string(i)}, {"udid", std::string(64, 'u')}});
    return nlohmann::json{{"devices", devices}}.dump();
}

}  // namespace

// A reply takes memory as its body arrives, and a body, or its decoded tree, that does not fit in what
// the program may hold fails its call with the client's text while serving goes on. Under a 400 MiB
// address-space limit: a reply announcing 250 MB that sends 100 bytes, one that sends 600 MB, and 60
// MB of JSON whose tree would take about 500 MB; after each, a device list is answered. Without a
// limit: 20 replies at once, each announcing 250 MB and holding after 100 bytes, take less than 512
// MiB of address space between them.
TEST(McpTransport, ReplyBodiesTakeMemoryAsTheyArrive) {
    const std::string devices = large_device_list();
    const std::string zeros = [] {
        std::string array = "[0";
        array.reserve(60'000'000);
        while (array.size() < 60'000'000 - 2) array += ",0";
        return array + "]";
    }();
    enum class Script { devices, announce_and_close, endless, zeros, announce_and_hold };
    std::atomic<Script> script{Script::devices};
    std::atomic<int> holding{0};
    std::atomic<bool> release{false};
    ScriptedServer proxy([&](int fd, const std::string&) {
        switch (script.load()) {
            case Script::devices: send_all(fd, ScriptedServer::json_head(devices.size()) + devices); break;
            case Script::announce_and_close:
            case Script::announce_and_hold:
                send_all(fd, ScriptedServer::json_head(250'000'000) + "[" + std::string(99, ' '));
                if (script.load() == Script::announce_and_hold) {
                    ++holding;
                    while (!release.load()) std::this_thread::sleep_for(5ms);
                }
                break;
            case Script::endless: {
                const std::string piece(1 << 20, ' ');
                if (!send_all(fd, ScriptedServer::json_head(600'000'000))) break;
                for (int i = 0; i < 600 && send_all(fd, piece); ++i) {
                }
                break;
            }
            case Script::zeros: send_all(fd, ScriptedServer::json_head(zeros.size()) + zeros); break;
        }
    });
    const nlohmann::json device_list = nlohmann::json::parse(devices);
    int next_id = 0;
    auto call_devices = [&](McpLines& lines) {
        return ask(lines, tw::test::tool_call(quoted("d" + std::to_string(++next_id)), "devices"), 60s);
    };
    auto lists_devices = [&](const Timed& answer) {
        return answer.line.find("\"error\"") == std::string::npos &&
               nlohmann::json::parse(answer_text(answer.line), nullptr, false) == device_list;
    };

    // Under an address-space limit. A sanitizer's runtime holds terabytes of address space, so there
    // the limit cannot be set.
    if (sanitizer_runtime().empty()) {
        struct Row {
            const char* name;
            Script script;
            const char* error;
        };
        const Row rows[] = {
            {"announces 250 MB, sends 100 bytes", Script::announce_and_close, "request or response body error"},
            {"sends 600 MB", Script::endless, "request or response body error"},
            {"60 MB of JSON, a tree of 500 MB", Script::zeros, "error decoding response body"},
        };
        // The limit is set once the program runs, its threads and the pool beside the loop started: one
        // malloc arena, as a limit set at the start gives (each further arena reserves 64 MiB).
        auto mcp = start_mcp(proxy.url(), "tok", "L1", {{"MALLOC_ARENA_MAX", "1"}});
        auto& lines = mcp->lines();
        ASSERT_TRUE(lists_devices(call_devices(lines)));
        const rlimit limit{400ul << 20, 400ul << 20};
        ASSERT_EQ(::prlimit(mcp->pid(), RLIMIT_AS, &limit, nullptr), 0);
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            script = row.script;
            EXPECT_EQ(answer_text(call_devices(lines).line), row.error);
            script = Script::devices;
            auto listed = call_devices(lines);
            ASSERT_TRUE(lists_devices(listed)) << listed.line.substr(0, 300) << mcp->stderr_text();
        }
        lines.close_input();
        EXPECT_EQ(mcp->wait_exit(), 0) << mcp->stderr_text();
    }

    {
        SCOPED_TRACE("20 replies at once, each announcing 250 MB");
        // One malloc arena: each further one reserves 64 MiB when a thread of the loop first allocates,
        // which is not what this counts.
        auto mcp = start_mcp(proxy.url(), "tok", "L1", {{"MALLOC_ARENA_MAX", "1"}});
        auto& lines = mcp->lines();
        ASSERT_TRUE(lists_devices(call_devices(lines)));
        const long before = status_kib(mcp->pid(), "VmPeak");
        script = Script::announce_and_hold;
        constexpr int replies = 20;
        for (int i = 0; i < replies; ++i) lines.send(tw::test::tool_call(quoted("held" + std::to_string(i)), "devices"));
        const auto deadline = Clock::now() + 30s;
        while (holding.load() < replies && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
        ASSERT_EQ(holding.load(), replies);
        release = true;
        for (int i = 0; i < replies; ++i) {
            auto answer = lines.next(30s);
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer_text(*answer), "request or response body error");
        }
        // The peak since the start, so also while every reply had its first piece read and was held.
        const long grown_kib = status_kib(mcp->pid(), "VmPeak") - before;
        EXPECT_LT(grown_kib, 512 << 10);
        script = Script::devices;
        EXPECT_TRUE(lists_devices(call_devices(lines)));
        lines.close_input();
        EXPECT_EQ(mcp->wait_exit(), 0);
        EXPECT_EQ(mcp->stderr_text().find("Sanitizer"), std::string::npos) << mcp->stderr_text();
    }
}

namespace {

// 40 MB of JSON: one array of a million small objects, whose tree takes several times that.
std::string million_small_objects() {
    std::string array = "[";
    array.reserve(40'000'000);
    char object[64];
    for (int i = 0; i < 1'000'000; ++i) {
        const int n = std::snprintf(object, sizeof object, R"(%s{"name":"d%07d","udid":"%08d"})", i ? "," : "", i, i);
        array.append(object, static_cast<std::size_t>(n));
    }
    return array + "]";
}

// The descriptors the process has open now.
std::size_t open_descriptors(pid_t pid) {
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(fds), {}));
}

// Sets the soft limit of `resource` in `pid`; the hard limit stays, so the test can raise it again.
// The limit it had.
rlimit lower_soft_limit(pid_t pid, int resource, rlim_t soft) {
    rlimit before{};
    if (::prlimit(pid, static_cast<__rlimit_resource>(resource), nullptr, &before) != 0) throw std::runtime_error("prlimit");
    const rlimit lowered{soft, before.rlim_max};
    if (::prlimit(pid, static_cast<__rlimit_resource>(resource), &lowered, nullptr) != 0) throw std::runtime_error("prlimit");
    return before;
}

}  // namespace

// A fault met while serving fails only the call or the line it belongs to, and serving goes on (the
// call is answered, then a ping); or it ends the program with status 1 and its "Error:" line. Never
// status 0 with the call unanswered, never an abort. Rows: descriptor limits at which the first call
// cannot build its HTTP client (none, 4 and 12 spare beyond those open); 700 MB request lines under a
// 600 MB address-space limit, read to their end without being held and answered to the id read as
// they went by (first, or last as the MCP SDK writes it; -32700 for one that is no JSON); a 50 MB
// request of small nested arrays under 1,000 MB, held but too large to build, answered to its id; a
// 40 MB reply of a million small objects under 700, 800, 900 and 1,000 MB, where building or freeing
// its tree runs out of memory. Each row in a program of its own, the limit set once it runs. The
// address-space rows run only without a sanitizer, whose runtime holds terabytes of address space; the
// descriptor rows not under AddressSanitizer, whose companion checks need descriptors of their own.
TEST(McpTransport, FaultsFailTheirCallOrEndWithStatusOne) {
    std::signal(SIGPIPE, SIG_IGN);  // a program that ends early fails the row, not the test program
    const std::string objects = million_small_objects();
    std::atomic<bool> large{false};
    ScriptedServer proxy([&](int fd, const std::string&) {
        const std::string body = large.load() ? objects : std::string(R"({"ok":true})");
        send_all(fd, ScriptedServer::json_head(body.size()) + body);
    });
    enum class Trigger { descriptors, long_line, large_request, large_reply };
    enum class Request { call, id_first, id_last, id_first_cut_short };
    const std::string head_of_call = R"({"jsonrpc":"2.0","id":"c",)";
    const std::string no_memory =
        R"({"jsonrpc":"2.0","id":"c","error":{"code":-32603,"message":"not enough memory for the request"}})";
    const std::string not_json = R"({"jsonrpc":"2.0","id":"c","error":{"code":-32700,"message":"Parse error"}})";
    struct Row {
        const char* name;
        Trigger trigger;
        rlim_t limit;  // descriptors spare beyond those open, or MiB of address space
        Request request;
        std::string answer_head;  // of the answer to the call
    };
    const Row rows[] = {
        {"no descriptor to spare", Trigger::descriptors, 0, Request::call, head_of_call},
        {"4 descriptors to spare", Trigger::descriptors, 4, Request::call, head_of_call},
        {"12 descriptors to spare", Trigger::descriptors, 12, Request::call, head_of_call},
        {"700 MB line under 600 MB, its id first", Trigger::long_line, 600, Request::id_first, no_memory},
        {"700 MB line under 600 MB, its id last", Trigger::long_line, 600, Request::id_last, no_memory},
        {"700 MB line under 600 MB, no JSON", Trigger::long_line, 600, Request::id_first_cut_short, not_json},
        {"50 MB request under 1,000 MB", Trigger::large_request, 1000, Request::id_last, no_memory},
        {"40 MB reply under 700 MB", Trigger::large_reply, 700, Request::call, head_of_call},
        {"40 MB reply under 800 MB", Trigger::large_reply, 800, Request::call, head_of_call},
        {"40 MB reply under 900 MB", Trigger::large_reply, 900, Request::call, head_of_call},
        {"40 MB reply under 1,000 MB", Trigger::large_reply, 1000, Request::call, head_of_call},
    };
    // A tool call whose one argument is 700 MB of text, or 50 MB of small nested arrays.
    const std::string call_head = R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"press","arguments":{"target":)";
    const std::string nested_arrays = [] {
        std::string arrays = "[[0]";
        arrays.reserve(50'000'000);
        while (arrays.size() < 50'000'000 - 5) arrays += ",[0]";
        return arrays + "]";
    }();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.trigger == Trigger::descriptors ? tw::test::needs_spare_descriptors() : tw::test::under_sanitizer()) continue;
        large = row.trigger == Trigger::large_reply;
        auto mcp = start_mcp(proxy.url(), "tok", "L1");
        auto& lines = mcp->lines();
        const bool descriptors = row.trigger == Trigger::descriptors;
        const int resource = descriptors ? RLIMIT_NOFILE : RLIMIT_AS;
        const rlim_t limit = descriptors ? open_descriptors(mcp->pid()) + row.limit : row.limit << 20;
        const rlimit before = lower_soft_limit(mcp->pid(), resource, limit);

        try {
            if (row.request == Request::call) {
                lines.send(tw::test::tool_call(quoted("c"), "devices"));
            } else {
                const bool id_first = row.request != Request::id_last;
                lines.send_part(id_first ? R"({"id":"c",)" + call_head.substr(1) : call_head);
                if (row.trigger == Trigger::long_line) {
                    const std::string piece(1 << 20, 'x');
                    lines.send_part("\"");
                    for (int i = 0; i < 700; ++i) lines.send_part(piece);
                    lines.send_part("\"");
                } else {
                    lines.send_part(nested_arrays);
                }
                lines.send(row.request == Request::id_first_cut_short ? "}}" : id_first ? "}}}" : R"(}},"id":"c"})");
            }
        } catch (const std::runtime_error&) {
            // The program ended before it took the whole line.
        }
        auto answer = lines.next(120s);
        const bool answered = answer && answer->starts_with(row.answer_head);
        bool pinged = false;
        if (answered) {
            try {
                pinged = ask(lines, ping, 30s).line == pong;
            } catch (const std::runtime_error&) {
            }
        }
        if (answered && pinged) {
            lower_soft_limit(mcp->pid(), resource, before.rlim_cur);
            lines.close_input();
            EXPECT_EQ(mcp->wait_exit(60s), 0) << mcp->stderr_text();
        } else {
            EXPECT_EQ(mcp->wait_exit(60s), 1) << (answer ? answer->substr(0, 300) : "(no answer)");
            const std::string err = mcp->stderr_text();
            EXPECT_TRUE(err.starts_with("Error: ") || err.find("\nError: ") != std::string::npos) << err;
        }
        EXPECT_EQ(mcp->stderr_text().find("terminate called"), std::string::npos) << mcp->stderr_text();
        EXPECT_EQ(mcp->stderr_text().find("Sanitizer"), std::string::npos) << mcp->stderr_text();
    }
}

// An upload of what is not a regular file is refused at once and holds up no other call: four FIFOs
// whose writer stays open, /dev/zero and /dev/null, sent together with two device lists of 100 KiB,
// are all answered within the prompt bound, the uploads refused by their path and nothing sent, and
// the program's peak memory stays under 128 MiB. A regular file sent afterwards arrives whole.
TEST(McpTransport, UploadsOfWhatIsNotARegularFileHoldUpNothing) {
    const std::string devices = large_device_list();
    std::mutex mutex;
    std::vector<std::string> uploads;  // the upload bodies received
    tw::test::fake_http::FakeHttpServer proxy([&](const tw::test::fake_http::HttpRequest& request) {
        if (request.target == "/api/upload") {
            std::lock_guard lock(mutex);
            uploads.push_back(request.body);
            return tw::test::fake_http::HttpReply{200, R"({"ok":true})"};
        }
        return tw::test::fake_http::HttpReply{200, devices};
    });
    char pattern[] = "/tmp/tw-transport-fifo-XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    std::vector<std::string> paths;
    std::vector<int> writers;
    for (int i = 0; i < 4; ++i) {
        paths.push_back(dir + "/fifo" + std::to_string(i));
        ASSERT_EQ(::mkfifo(paths.back().c_str(), 0600), 0);
        writers.push_back(::open(paths.back().c_str(), O_RDWR | O_CLOEXEC));  // a writer that stays
        ASSERT_GE(writers.back(), 0);
        ASSERT_EQ(::write(writers.back(), "abc", 3), 3);
    }
    paths.push_back("/dev/zero");
    paths.push_back("/dev/null");

    auto mcp = start_mcp(proxy.url(), "tok", "L1");
    auto& lines = mcp->lines();
    const auto sent = Clock::now();
    for (std::size_t i = 0; i < paths.size(); ++i) {
        lines.send(tw::test::tool_call(quoted("u" + std::to_string(i)), "upload_and_install",
                                       nlohmann::json{{"path", paths[i]}}.dump()));
    }
    lines.send(tw::test::tool_call(quoted("d0"), "devices"));
    lines.send(tw::test::tool_call(quoted("d1"), "devices"));
    std::map<std::string, std::string> answers;
    for (std::size_t i = 0; i < paths.size() + 2; ++i) {
        auto answer = lines.next(10s);
        ASSERT_TRUE(answer) << i << " answers";
        answers[id_of(*answer)] = answer_text(*answer);
    }
    EXPECT_LT(Clock::now() - sent, 2 * prompt_answer());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(answers["u" + std::to_string(i)], paths[i] + " is not a regular file");
    }
    for (const char* id : {"d0", "d1"}) EXPECT_EQ(nlohmann::json::parse(answers[id]), nlohmann::json::parse(devices)) << id;
    EXPECT_LT(status_kib(mcp->pid(), "VmHWM"), 128 << 10);
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(uploads.empty());
    }

    TempFile file("regular");
    const std::string content(5 << 20, 'r');
    std::ofstream(file.path, std::ios::binary) << content;
    auto answer = ask(lines, tw::test::tool_call(quoted("regular"), "upload_and_install",
                                                 nlohmann::json{{"path", file.path}}.dump()));
    EXPECT_EQ(answer_text(answer.line), ok_text);
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(uploads.size(), 1u);
        EXPECT_NE(uploads[0].find("Content-Type: application/octet-stream\r\n\r\n" + content + "\r\n--"), std::string::npos);
    }
    lines.close_input();
    EXPECT_EQ(mcp->wait_exit(), 0);
    for (int fd : writers) ::close(fd);
    for (std::size_t i = 0; i < 4; ++i) ::unlink(paths[i].c_str());
    ::rmdir(dir.c_str());
    EXPECT_EQ(mcp->stderr_text().find("Sanitizer"), std::string::npos) << mcp->stderr_text();
}

// A thread that cannot start (no room for its stack) fails only the call whose work needed it, with
// its reason, and serving goes on; once threads can start again, the same call starts the pool and is
// answered. Rows: a device list of 100 KB, decoded and rendered on the pool beside the loop, and an
// upload, whose file is read on a pool of its own. While the seam's file exists, no thread that the
// program starts on demand can start: the pools' and the memory trim's (which then fails nothing).
TEST(McpTransport, AThreadThatCannotStartFailsOnlyItsCall) {
    const std::string devices = large_device_list();
    tw::test::fake_http::FakeHttpServer proxy([&](const tw::test::fake_http::HttpRequest& request) {
        return tw::test::fake_http::HttpReply{200, request.target == "/api/upload" ? R"({"ok":true})" : devices};
    });
    TempFile refusal("no-thread");
    TempFile upload("pool-upload");
    std::ofstream(upload.path, std::ios::binary) << std::string(100 << 10, 'u');
    struct Row {
        const char* name;
        std::string call;
        std::string answered;  // the text once threads start
    };
    const Row rows[] = {
        {"a device list of 100 KB", tw::test::tool_call(quoted("devices"), "devices"),
         nlohmann::json::parse(devices).dump(2)},
        {"an upload", tw::test::tool_call(quoted("upload"), "upload_and_install", nlohmann::json{{"path", upload.path}}.dump()),
         ok_text},
    };
    auto mcp = start_mcp(proxy.url(), "tok", "L1", {{"TW_REMOTE_TEST_NO_THREAD", refusal.path}});
    auto& lines = mcp->lines();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(answer_text(ask(lines, row.call, 30s).line), "cannot start a worker thread: Resource temporarily unavailable");
        EXPECT_EQ(ask(lines, ping, 30s).line, pong);
    }
    ::unlink(refusal.path.c_str());
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name) + ", threads back");
        EXPECT_EQ(answer_text(ask(lines, row.call, 30s).line), row.answered);
    }
    lines.close_input();
    EXPECT_EQ(mcp->wait_exit(), 0);
    EXPECT_EQ(mcp->stderr_text().find("terminate called"), std::string::npos) << mcp->stderr_text();
}

// Calls cancelled all at once, storm after storm, while their requests wait for a proxy that never
// answers: no socket is closed while it is still in the epoll set that every thread of the event loop
// shares, and no removal from any epoll set fails (either would mean that a later removal could meet
// a number curl had closed, perhaps already another lane's new socket). strace watches the sockets;
// the sanitizer builds watch the threads. Device commands open connections of their own on every
// lane, device lists share the pool.
TEST(McpTransport, CancelStormsCloseNoSocketStillWatched) {
    struct Storm {
        const char* name;
        bool connected;  // cancelled once every connection is up, else while they are being made
    };
    const Storm storms[] = {{"while connecting", false},
                            {"while waiting for the replies", true},
                            {"while connecting, again", false},
                            {"while connecting, once more", false}};
    constexpr int calls = 150;
    auto storm_id = [](int i) { return "\"s" + std::to_string(i) + "\""; };
    SilentServer proxy;
    auto mcp = start_mcp(proxy.url(), "tok", "L1");
    auto trace = SocketTrace::attach(mcp->pid());
    if (!trace) GTEST_SKIP() << "strace cannot attach here";
    auto& lines = mcp->lines();
    for (const auto& storm : storms) {
        SCOPED_TRACE(storm.name);
        const std::size_t before = proxy.connections();
        for (int i = 0; i < calls; ++i) lines.send(tw::test::tool_call(storm_id(i), i % 2 ? "devices" : "home"));
        if (storm.connected) {
            const auto deadline = Clock::now() + 60s;
            while (proxy.connections() < before + calls && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
            ASSERT_GE(proxy.connections(), before + calls);  // with late ones of the storms before
        }
        for (int i = 0; i < calls; ++i) lines.send(tw::test::cancel_call(storm_id(i)));
        auto pinged = ask(lines, ping);
        EXPECT_EQ(pinged.line, pong) << "a cancelled call was answered";
    }
    std::this_thread::sleep_for(500ms);  // the last cancellations reach their lanes
    const SocketAudit audit = trace->finish();
    lines.close_input();
    EXPECT_FALSE(lines.next(5s)) << "a cancelled call was answered";
    EXPECT_EQ(mcp->wait_exit(), 0);
    EXPECT_EQ(mcp->stderr_text().find("Sanitizer"), std::string::npos) << mcp->stderr_text();
    EXPECT_GE(audit.sockets_registered, calls);
    EXPECT_EQ(audit.closed_while_registered, 0);
    EXPECT_EQ(audit.failed_removals, 0);
}

// Sends `text` to the server from a thread of its own, so that a server that stops reading its input
// holds up no test. When the value goes before join(), the server is killed first, which ends the send.
class BackgroundSend {
public:
    BackgroundSend(McpProcess& mcp, std::string text)
        : mcp_(mcp), thread_([this, text = std::move(text)] {
              try {
                  mcp_.lines().send(text);
              } catch (const std::exception&) {  // the server has gone
              }
          }) {}
    ~BackgroundSend() {
        if (!thread_.joinable()) return;
        ::kill(mcp_.pid(), SIGKILL);
        thread_.join();
    }
    // Once the server has answered everything, it has taken it all.
    void join() { thread_.join(); }

private:
    McpProcess& mcp_;
    std::thread thread_;
};

// A host may leave the server's standard error unread (MCP's stdio transport lets it). Once that
// output is full, calls that log are still answered at once, and the end of input still ends the
// program: no thread of the loop, nor the exit, waits for standard error.
TEST(McpTransport, StandardErrorLeftUnreadHoldsUpNothing) {
    struct Case {
        const char* name;
        tw::test::ErrorOutput output;
    };
    const Case cases[] = {{"a pipe", tw::test::ErrorOutput::unread_pipe},
                          {"a socket, as hosts on Node give", tw::test::ErrorOutput::unread_socket}};
    // Each answered "tool not found" and logged as a WARN line: several times what the output holds.
    constexpr int calls = 3000;
    std::signal(SIGPIPE, SIG_IGN);  // a server that dies fails the test, not the test program
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto mcp = McpProcess::start({{"TW_REMOTE_URL", "http://127.0.0.1:9"}, {"TW_REMOTE_TOKEN", "tok"},
                                      {"NO_COLOR", "1"}},
                                     {.error_output = c.output});
        auto& lines = mcp->lines();
        lines.handshake();
        std::string all;
        for (int i = 0; i < calls; ++i) {
            std::string id = "\"u";
            id.append(std::to_string(i)).append("\"");
            all.append(tw::test::tool_call(id, "no_such_tool")).append("\n");
        }
        BackgroundSend sending(*mcp, all + ping);
        // They take 0.2 s here, a few seconds under a sanitizer beside a build; a program whose loop waits
        // on its log answers a few hundred and then nothing.
        const auto deadline = Clock::now() + (sanitizer_runtime().empty() ? 20s : 60s);
        std::set<std::string> not_found;
        bool ponged = false;
        while (not_found.size() < calls || !ponged) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            auto line = lines.next(std::max(left, 1ms));
            ASSERT_TRUE(line) << not_found.size() << " of " << calls << " calls answered, ping " << ponged;
            if (*line == pong) {
                ponged = true;
                continue;
            }
            EXPECT_EQ(answer_text(*line), "tool not found");
            not_found.insert(id_of(*line));
        }
        sending.join();
        lines.close_input();
        EXPECT_EQ(mcp->wait_exit(20s), 0);
        // The output was full from then on: it holds the first lines, whole, and not the last ones.
        const std::string held = mcp->stderr_text();
        EXPECT_NE(held.find("starting tw-remote-mcp"), std::string::npos) << held.substr(0, 300);
        EXPECT_EQ(held.find("input stream terminated"), std::string::npos) << "standard error was never full";
    }
}

// The start-up error is written like the log lines: with standard error a pipe or socket that nobody
// reads and that is full already, a program without the proxy's address still ends at once, status 1.
TEST(McpTransport, StartUpErrorNeverWaitsForStandardError) {
    struct Case {
        const char* name;
        tw::test::ErrorOutput output;
    };
    const Case cases[] = {{"a full pipe", tw::test::ErrorOutput::unread_pipe},
                          {"a full socket", tw::test::ErrorOutput::unread_socket}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto mcp = McpProcess::start({{"TW_REMOTE_TOKEN", "tok"}, {"NO_COLOR", "1"}},
                                     {.error_output = c.output, .error_output_full = true});
        EXPECT_EQ(mcp->wait_exit(20s), 1);  // a program that waits for standard error never ends
        EXPECT_EQ(mcp->stderr_text().find("Sanitizer"), std::string::npos) << mcp->stderr_text();
    }
}
