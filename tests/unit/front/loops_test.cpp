// The front over several loops: connections go to the loops in turn and each lives on its loop (one
// thread) from accept to close; a loop whose thread cannot start is left out and the others serve; the
// loops stop with requests waiting on every one of them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http_client.hpp"
#include "proxy_process.hpp"   // poll_until
#include "server/loops.hpp"
#include "server/server.hpp"

namespace asio = boost::asio;
namespace http = tw::proxy::http;
using asio::awaitable;

namespace {

std::string this_thread_text() {
    std::ostringstream text;
    text << std::this_thread::get_id();
    return text.str();
}

// Answers the thread its request began on, or "moved" when a wait resumed it on another.
http::Handler answers_its_thread() {
    return [](http::Request&) -> awaitable<http::HandlerResult> {
        const auto before = this_thread_text();
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        co_await pause.async_wait(asio::use_awaitable);
        co_return http::Response::text(200, this_thread_text() == before ? before : "moved");
    };
}

// Holds every request until the test ends.
http::Handler waits_for_ever(std::atomic<int>& arrived) {
    return [&arrived](http::Request&) -> awaitable<http::HandlerResult> {
        ++arrived;
        asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        co_await never.async_wait(asio::use_awaitable);
        co_return http::Response::empty(200);
    };
}

// serve() over `count` loops on a free loopback port; the first loop runs on a thread of the test's.
class LoopFront {
public:
    LoopFront(unsigned count, http::Loops::StartThread start_thread, std::atomic<int>* arrived = nullptr) {
        auto& runtime = runtime_.emplace(1);
        loops_.emplace(runtime, count, std::move(start_thread));
        asio::ip::tcp::acceptor acceptor(runtime, {asio::ip::make_address("127.0.0.1"), 0});
        port_ = acceptor.local_endpoint().port();
        http::RouteGroup group;
        group.route("GET", "/thread", answers_its_thread());
        if (arrived) group.route("GET", "/held", waits_for_ever(*arrived));
        auto router = std::make_shared<http::Router>();
        router->merge(std::move(group));
        asio::co_spawn(runtime, http::serve(std::move(acceptor), router, loops_->executors()), asio::detached);
        thread_ = std::thread([this] { runtime_->run(); });
    }
    // The accepting thread ends with the first loop's runtime (it is one of its services), before the
    // other loops go.
    ~LoopFront() {
        loops_->stop();
        runtime_->stop();
        thread_.join();
        runtime_.reset();
    }
    int port() const { return port_; }
    std::size_t loop_count() const { return loops_->executors().size(); }

private:
    std::optional<http::Loops> loops_;
    std::optional<asio::io_context> runtime_;
    std::thread thread_;
    int port_ = 0;
};

// The thread each of `count` connections in a row was served on.
std::vector<std::string> threads_of(int port, int count) {
    std::vector<std::string> threads;
    for (int i = 0; i < count; ++i) {
        auto reply = tw::test::http_request(port, "GET", "/thread");
        EXPECT_EQ(reply.status, 200);
        threads.push_back(reply.body);
    }
    return threads;
}

}  // namespace

// Connections go to the loops in turn, each served on one thread throughout; with a loop that could not
// start, the loops that did take every connection.
TEST(Loops, ConnectionsGoToTheLoopsInTurnAndStayOnTheirLoop) {
    struct Case {
        const char* name;
        unsigned count;
        int refused_start;   // which start of a thread fails (1-based), 0 for none
        std::size_t running;
    };
    const Case cases[] = {
        {"three loops", 3, 0, 3},
        {"the second loop cannot start", 3, 1, 2},
        {"no loop of its own starts", 3, -1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int starts = 0;
        http::Loops::StartThread start = [&](std::function<void()> body) {
            ++starts;
            if (c.refused_start < 0 || starts == c.refused_start) throw std::system_error(EAGAIN, std::generic_category());
            return std::thread(std::move(body));
        };
        LoopFront front(c.count, start);
        ASSERT_EQ(front.loop_count(), c.running);
        const auto threads = threads_of(front.port(), static_cast<int>(2 * c.running));
        const std::set<std::string> distinct(threads.begin(), threads.end());
        EXPECT_EQ(distinct.size(), c.running) << testing::PrintToString(threads);
        EXPECT_EQ(distinct.count("moved"), 0u);
        for (std::size_t i = 0; i + c.running < threads.size(); ++i) EXPECT_EQ(threads[i], threads[i + c.running]);
    }
}

// Requests held on every loop when the loops stop: everything ends, nothing is left behind (the
// sanitizer builds look at that).
TEST(Loops, StopWithRequestsWaitingOnEveryLoop) {
    std::atomic<int> arrived = 0;
    std::vector<std::unique_ptr<tw::test::OpenConnection>> clients;
    {
        LoopFront front(3, {}, &arrived);
        for (int i = 0; i < 6; ++i) {
            clients.push_back(std::make_unique<tw::test::OpenConnection>(front.port()));
            ASSERT_TRUE(clients.back()->send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n"));
        }
        ASSERT_TRUE(tw::test::poll_until([&] { return arrived.load() == 6; }, std::chrono::seconds(10)));
    }
    for (auto& client : clients) {
        auto reply = client->read_reply(std::chrono::seconds(5));
        EXPECT_EQ(reply.status, 0);
        EXPECT_NE(reply.end, tw::test::HttpReply::End::timed_out);
    }
}
