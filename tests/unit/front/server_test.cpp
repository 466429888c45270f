// The HTTP front on a loopback port with routes of its own: a handler or a WebSocket session that
// ends by an exception is logged, and the client gets 500 unless something was written already;
// clients that keep a connection waiting are cut off after the connection's time limits; a client that
// goes away while its handler waits drops its request; a waiting request holds little besides its bytes.
#include <gtest/gtest.h>

#include <malloc.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "build_kind.hpp"
#include "http_client.hpp"
#include "proxy_process.hpp"   // poll_until
#include "server/server.hpp"
#include "server/upgrade.hpp"
#include "tw/log.hpp"

namespace asio = boost::asio;
namespace http = tw::proxy::http;
using asio::awaitable;

namespace {

const std::string internal_body = R"({"ok":false,"error":{"code":"internal","message":"an internal error occurred"}})";

http::Handler answers(std::string text) {
    return [text](http::Request&) -> awaitable<http::HandlerResult> { co_return http::Response::text(200, text); };
}

http::Handler throws_runtime_error() {
    return [](http::Request&) -> awaitable<http::HandlerResult> {
        throw std::runtime_error("disk on fire");
        co_return http::Response::empty(200);
    };
}

http::Handler throws_after_the_body() {
    return [](http::Request& request) -> awaitable<http::HandlerResult> {
        auto body = co_await request.read_body();
        throw std::length_error("body of " + std::to_string(body ? body->size() : 0) + " bytes");
        co_return http::Response::empty(200);
    };
}

http::Handler throws_no_exception_type() {
    return [](http::Request&) -> awaitable<http::HandlerResult> {
        throw 42;
        co_return http::Response::empty(200);
    };
}

// Accepts the upgrade, writes the 101 itself and then fails.
http::Handler upgrade_that_throws() {
    return [](http::Request&) -> awaitable<http::HandlerResult> {
        http::Response response = http::Response::empty(101);
        response.upgrade = [](http::UpgradeContext& context) -> awaitable<void> {
            static constexpr std::string_view switching = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
            co_await asio::async_write(context.stream, asio::buffer(switching), asio::use_awaitable);
            throw std::runtime_error("session broke");
        };
        co_return response;
    };
}

awaitable<void> pause_for(std::chrono::milliseconds time) {
    asio::steady_timer timer(co_await asio::this_coro::executor, time);
    co_await timer.async_wait(asio::use_awaitable);
}

// Answers the size of the body it read.
http::Handler body_size() {
    return [](http::Request& request) -> awaitable<http::HandlerResult> {
        auto body = co_await request.read_body();
        if (!body) co_return std::move(body.error());
        co_return http::Response::text(200, std::to_string(body->size()));
    };
}

// A handler that works for a while before it answers, as a long device command does.
http::Handler answers_after(std::chrono::milliseconds time) {
    return [time](http::Request&) -> awaitable<http::HandlerResult> {
        co_await pause_for(time);
        co_return http::Response::text(200, "late");
    };
}

http::Handler answers_bytes(std::size_t count) {
    return [count](http::Request&) -> awaitable<http::HandlerResult> {
        co_return http::Response::text(200, std::string(count, 'a'));
    };
}

// Takes the connection over, waits for the client's next bytes however long they take, sends them
// back and ends.
http::Handler session_that_echoes() {
    return [](http::Request&) -> awaitable<http::HandlerResult> {
        http::Response response = http::Response::empty(101);
        response.upgrade = [](http::UpgradeContext& context) -> awaitable<void> {
            static constexpr std::string_view switching = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
            co_await asio::async_write(context.stream, asio::buffer(switching), asio::use_awaitable);
            std::array<char, 64> received;
            std::size_t count = co_await context.stream.async_read_some(asio::buffer(received), asio::use_awaitable);
            co_await asio::async_write(context.stream, asio::buffer(received.data(), count), asio::use_awaitable);
        };
        co_return response;
    };
}

// A handler held at a gate that the test opens; it counts the handlers that began, the waits that began
// and those that were dropped.
struct Gate {
    std::atomic<bool> open = false;
    std::atomic<int> started = 0;
    std::atomic<int> arrived = 0;
    std::atomic<int> dropped = 0;
};

http::Handler waits_at(Gate& gate, bool read_body_first) {
    return [&gate, read_body_first](http::Request& request) -> awaitable<http::HandlerResult> {
        ++gate.started;
        if (read_body_first) co_await request.read_body();
        ++gate.arrived;
        try {
            while (!gate.open) co_await pause_for(std::chrono::milliseconds(10));
        } catch (...) {
            ++gate.dropped;
            throw;
        }
        co_return http::Response::text(200, "gated");
    };
}

// Sanitizers slow everything down: the limits of the tests grow with them.
constexpr std::chrono::milliseconds test_limit = std::chrono::seconds(tw::test::under_sanitizer() ? 4 : 2);
constexpr std::size_t unread_answer_size = std::size_t{64} << 20;

// serve() with these routes on a free loopback port, on a thread of its own.
class Front {
public:
    explicit Front(http::ConnectionLimits limits = {}, Gate* gate = nullptr)
        : acceptor_(runtime_, {asio::ip::make_address("127.0.0.1"), 0}) {
        http::RouteGroup group;
        group.route("GET", "/fine", answers("fine"));
        group.route("GET", "/throws", throws_runtime_error());
        group.route("POST", "/throws-after-body", throws_after_the_body());
        group.route("GET", "/throws-int", throws_no_exception_type());
        group.route("GET", "/ws", upgrade_that_throws());
        group.route("POST", "/size", body_size());
        group.route("GET", "/slow", answers_after(test_limit * 5 / 2));
        group.route("GET", "/big", answers_bytes(unread_answer_size));
        group.route("GET", "/echo-session", session_that_echoes());
        if (gate) {
            group.route("GET", "/gated", waits_at(*gate, false));
            group.route("POST", "/gated", waits_at(*gate, true));
        }
        auto router = std::make_shared<http::Router>();
        router->merge(std::move(group));
        port_ = acceptor_.local_endpoint().port();
        asio::co_spawn(runtime_, http::serve(std::move(acceptor_), router, limits), asio::detached);
        thread_ = std::thread([this] { runtime_.run(); });
    }
    ~Front() {
        runtime_.stop();
        thread_.join();
    }
    int port() const { return port_; }

private:
    asio::io_context runtime_;
    asio::ip::tcp::acceptor acceptor_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace

TEST(Server, AnExceptionIsLoggedAndAnsweredWith500UnlessTheAnswerHasBegun) {
    tw::log::init_with("info", false);
    Front front;
    struct Case {
        std::string request;
        int status;
        std::string body;
        std::string logged;  // after the level and target
    } cases[] = {
        {"GET /throws?x=1 HTTP/1.1\r\nHost: x\r\n\r\n", 500, internal_body,
         R"(request failed method=GET path="/throws" error="disk on fire")"},
        {"POST /throws-after-body HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 500, internal_body,
         R"(request failed method=POST path="/throws-after-body" error="body of 5 bytes")"},
        {"GET /throws-int HTTP/1.1\r\nHost: x\r\n\r\n", 500, internal_body,
         R"(request failed method=GET path="/throws-int" error="unknown exception")"},
        {"GET /ws HTTP/1.1\r\nHost: x\r\n\r\n", 101, "",
         R"(request failed method=GET path="/ws" error="session broke")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        testing::internal::CaptureStderr();
        auto reply = tw::test::http_raw(front.port(), c.request, std::chrono::seconds(5));
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(reply.status, c.status) << reply.raw;
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(reply.raw.find("HTTP/1.1", 1), std::string::npos) << "one answer only";
        EXPECT_NE(log.find(" ERROR tw_proxy::server: " + c.logged + "\n"), std::string::npos) << log;
    }
    EXPECT_EQ(tw::test::http_raw(front.port(), "GET /fine HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").body,
              "fine");
}

// Each client keeps the front waiting in its own way, all at once on their own connections, against
// limits of a few seconds. A header is bound as a whole, however its bytes keep coming; a body and an
// answer only by the pauses between their bytes; the handler's own work and a session not at all.
TEST(Server, ClientsThatKeepTheFrontWaitingAreCutOffAtTheLimits) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    Front front({.header = test_limit, .body_idle = test_limit, .send_idle = test_limit});
    const milliseconds gap = test_limit / 5;   // between two bytes of a client that keeps moving
    const std::string moving_body(12, 'b');     // 12 gaps: longer than the limit
    const milliseconds no_pause(0);
    const std::string endless(static_cast<std::size_t>(5 * test_limit / gap), 'h');
    struct Case {
        std::string name;
        std::string sent;                 // at once
        std::string dripped;              // then one byte after each gap, until the server acts
        milliseconds pause;               // then a pause
        std::string sent_after_pause;
        int status;                       // 0: no answer
        std::string body;
        bool ends_at_the_limit;           // the server ends the connection, no sooner than the limit
    } cases[] = {
        {"a silent connection", "", "", no_pause, "", 0, "", true},
        {"a header without end, a byte every gap", "GET /fine HTTP/1.1\r\nHost: x\r\nX-Slow: ", endless, no_pause,
         "", 0, "", true},
        {"an idle kept-alive connection", "GET /fine HTTP/1.1\r\nHost: x\r\n\r\n", "", no_pause, "", 200, "fine",
         true},
        {"a body that stops", "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", "", no_pause, "",
         0, "", true},
        {"a body that keeps moving",
         "POST /size HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 12\r\n\r\n", moving_body,
         no_pause, "", 200, "12", false},
        // Its reads keep moving the deadline past the limit; the pause after them still counts.
        {"a body that moves past the limit, then stops",
         "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n", moving_body, no_pause, "", 0, "",
         true},
        {"a handler that works longer than every limit", "GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         "", no_pause, "", 200, "late", false},
        {"a session whose client is silent longer than every limit",
         "GET /echo-session HTTP/1.1\r\nHost: x\r\n\r\n", "", test_limit * 5 / 2, "ping", 101, "ping", false},
        // The answer stays in the socket buffers; the rest of it is never sent.
        {"an answer the client does not read", "GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "",
         test_limit * 3, "", 200, "(cut short)", true},
    };
    struct Outcome {
        tw::test::HttpReply reply;
        Clock::duration took;
    };
    std::vector<std::future<Outcome>> outcomes;
    for (const auto& c : cases) {
        outcomes.push_back(std::async(std::launch::async, [&front, &c, gap] {
            tw::test::OpenConnection connection(front.port());
            const auto start = Clock::now();
            connection.send(c.sent);
            for (char byte : c.dripped) {
                if (connection.server_acted(gap)) break;
                connection.send(std::string_view(&byte, 1));
            }
            std::this_thread::sleep_for(c.pause);
            connection.send(c.sent_after_pause);
            auto reply = connection.read_reply(test_limit * 5);
            return Outcome{std::move(reply), Clock::now() - start};
        }));
    }
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        auto [reply, took] = outcomes[i].get();
        EXPECT_EQ(reply.status, c.status) << reply.raw.substr(0, 200);
        if (c.body == "(cut short)") {
            EXPECT_LT(reply.body.size(), unread_answer_size) << "the whole answer was sent";
        } else {
            EXPECT_EQ(reply.body, c.body);
        }
        EXPECT_NE(reply.end, tw::test::HttpReply::End::timed_out) << "the connection is still open";
        if (c.ends_at_the_limit) {
            EXPECT_GE(took, test_limit * 9 / 10);
        }
    }
}

// A client that goes away while its handler waits drops the request: the handler's wait is cancelled
// and the connection closes at once, long before the gate opens. A half-closed client counts as gone.
// Bytes of a next request that arrive while the handler waits are kept for it.
TEST(Server, AClientThatLeavesDropsItsRequestAndPipelinedBytesWaitTheirTurn) {
    Gate gate;
    Front front({}, &gate);
    const std::string held = "GET /gated HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string held_after_body = "POST /gated HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc";
    const std::string next = "GET /fine HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    struct Case {
        std::string name;
        std::string sent;
        bool leaves;                        // half-closes after sending
        std::vector<std::string> answers;   // the bodies, in order
    } cases[] = {
        {"leaves while a request without a body waits", held, true, {}},
        {"leaves while a request whose body was read waits", held_after_body, true, {}},
        {"leaves after pipelining a second request", held + next, true, {}},
        {"pipelines a second request while the first waits", held + next, false, {"gated", "fine"}},
        {"pipelines after a body while the first waits", held_after_body + next, false, {"gated", "fine"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gate.open = false;
        const int dropped_before = gate.dropped;
        tw::test::OpenConnection connection(front.port());
        ASSERT_TRUE(connection.send(c.sent));
        if (c.leaves) {
            connection.end_sending();
            auto reply = connection.read_reply(test_limit * 5);
            EXPECT_EQ(reply.end, tw::test::HttpReply::End::closed) << "the connection is still open";
            EXPECT_EQ(reply.raw, "");
            EXPECT_EQ(gate.dropped, dropped_before + 1);
            gate.open = true;
            continue;
        }
        // The second request is on its way or read already while the first waits.
        EXPECT_FALSE(connection.server_acted(test_limit / 4));
        gate.open = true;
        auto reply = connection.read_reply(test_limit * 5);
        std::size_t at = 0;
        for (const auto& answer : c.answers) {
            at = reply.raw.find("\r\n\r\n" + answer, at);
            EXPECT_NE(at, std::string::npos) << answer << " missing or out of order in: " << reply.raw;
        }
        EXPECT_EQ(gate.dropped, dropped_before);
    }
}

// Requests that wait hold little besides their own bytes: a small body takes no more room than it
// announced, also while it is still on its way, and a chunked body's trailer is given back once it has
// been read (one of more than 100 fields then gets the header's bare 431). Counted in bytes held
// (allocated and not freed) while 400 clients wait at once. A body once took 64 KiB of room however
// small it was, and a trailer of 12,000 tiny fields 1 MB.
TEST(Server, WaitingRequestsHoldLittleBesidesTheirBytes) {
    // A sanitizer's allocator keeps its own books: the figures mean nothing there.
    if (tw::test::under_sanitizer()) GTEST_SKIP() << "memory figures under a sanitizer";
    Gate gate;
    Front front({}, &gate);
    constexpr int clients = 400;
    // The departure watch's 16 KiB (once it reads) and the connection's own state, with room to spare.
    constexpr std::size_t most_held = 40 * 1024;
    const std::string head = "POST /gated HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    const std::string body(52, 'b');
    auto with_trailer = [&](std::size_t fields, std::size_t field_size) {
        std::string request = head + "Transfer-Encoding: chunked\r\n\r\n34\r\n" + body + "\r\n0\r\n";
        const std::string field = "a:" + std::string(field_size - 4, 'v') + "\r\n";
        for (std::size_t i = 0; i < fields; ++i) request += field;
        return request + "\r\n";
    };
    struct Case {
        std::string name, request;
        std::string rest;   // the end of the body, sent once the bytes held have been counted
        int status;
    } cases[] = {
        {"no body", "GET /gated HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "", 200},
        {"a body of 52 bytes", head + "Content-Length: 52\r\n\r\n" + body, "", 200},
        {"a body of 52 bytes, half of it on its way", head + "Content-Length: 52\r\n\r\n" + body.substr(26),
         body.substr(26), 200},
        {"a trailer of 100 fields of 640 bytes", with_trailer(100, 640), "", 200},
        {"a trailer of 12,000 tiny fields", with_trailer(12000, 5), "", 431},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gate.open = false;
        // Counted once every handler waits at the gate, or for the rest of its body.
        auto& waiting = c.rest.empty() ? gate.arrived : gate.started;
        const int waiting_before = waiting;
        const std::size_t held_before = mallinfo2().uordblks;
        std::vector<std::unique_ptr<tw::test::OpenConnection>> connections;
        for (int i = 0; i < clients; ++i) {
            connections.push_back(std::make_unique<tw::test::OpenConnection>(front.port()));
            ASSERT_TRUE(connections.back()->send(c.request)) << "client " << i;
        }
        // A bound that only catches a hang.
        ASSERT_TRUE(tw::test::poll_until([&] { return waiting == waiting_before + clients; }, test_limit * 30));
        const std::size_t held = mallinfo2().uordblks;
        for (auto& connection : connections) connection->send(c.rest);
        gate.open = true;
        int answered = 0;
        for (auto& connection : connections) answered += connection->read_reply(test_limit * 5).status == c.status;
        EXPECT_EQ(answered, clients);
        const std::size_t per_request = held > held_before ? (held - held_before) / clients : 0;
        EXPECT_LE(per_request, most_held);
    }
}
