// The HTTP front on a loopback port with routes of its own: a handler or a WebSocket session that
// ends by an exception is logged, and the client gets 500 unless something was written already.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http_client.hpp"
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

// serve() with these routes on a free loopback port, on a thread of its own.
class Front {
public:
    Front() : acceptor_(runtime_, {asio::ip::make_address("127.0.0.1"), 0}) {
        http::RouteGroup group;
        group.route("GET", "/fine", answers("fine"));
        group.route("GET", "/throws", throws_runtime_error());
        group.route("POST", "/throws-after-body", throws_after_the_body());
        group.route("GET", "/throws-int", throws_no_exception_type());
        group.route("GET", "/ws", upgrade_that_throws());
        auto router = std::make_shared<http::Router>();
        router->merge(std::move(group));
        port_ = acceptor_.local_endpoint().port();
        asio::co_spawn(runtime_, http::serve(std::move(acceptor_), router), asio::detached);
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
