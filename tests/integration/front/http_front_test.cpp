// The HTTP front of the real tw_proxy: health, the bearer rule on the wire, 404/405, HEAD, body limits,
// the room an announced body takes.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <vector>

#include "http_client.hpp"
#include "proxy_process.hpp"

using namespace tw::test;

namespace {

const std::string unauthorized_body = R"({"ok":false,"error":{"code":"unauthorized","message":"unauthorized"}})";

class Front : public testing::Test {
protected:
    static void SetUpTestSuite() {
        mode_file_ = "/tmp/tw-front-mode-" + std::to_string(getpid());
        std::remove(mode_file_.c_str());
        ProxyOptions options;
        options.args = {"--max-upload-bytes", "1000"};
        options.env = {{"TW_FAKE_TAPWELL_MODE_FILE", mode_file_}};
        proxy_ = ProxyProcess::start(options).release();
    }
    static void TearDownTestSuite() {
        delete proxy_;
        std::remove(mode_file_.c_str());
    }
    static void set_tool_mode(const std::string& mode) { std::ofstream(mode_file_) << mode; }
    static int port() { return proxy_->port(); }
    static std::string bearer() { return proxy_->auth_header(); }

    static inline ProxyProcess* proxy_ = nullptr;
    static inline std::string mode_file_;
};

}  // namespace

TEST_F(Front, HealthRunsTheToolEachTime) {
    auto up = http_request(port(), "GET", "/health");
    EXPECT_EQ(up.status, 200);
    EXPECT_EQ(up.body, R"({"daemon":"up","ok":true,"proxy":"up"})");
    EXPECT_EQ(up.header("content-type"), "application/json");

    set_tool_mode("broken");
    auto down = http_request(port(), "GET", "/health", {{"Authorization", bearer()}});
    set_tool_mode("ok");
    EXPECT_EQ(down.status, 200);
    EXPECT_EQ(down.body, R"({"daemon":"down","ok":false,"proxy":"up"})");

    auto head = http_request(port(), "HEAD", "/health");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), std::to_string(up.body.size()));
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.raw.find("daemon"), std::string::npos);
}

TEST_F(Front, BearerHeaderIsCheckedByteForByte) {
    const std::string token = proxy_->token();
    struct Case {
        std::string headers;  // raw header lines
        int status;
    } cases[] = {
        {"", 401},
        {"Authorization: Bearer " + token + "\r\n", 404},
        {"authorization: Bearer " + token + "\r\n", 404},
        {"Authorization: bearer " + token + "\r\n", 401},
        {"Authorization: Bearer  " + token + "\r\n", 401},
        {"Authorization: Bearer " + token + "x\r\n", 401},
        {"Authorization: Bearer \r\n", 401},
        // A control byte makes the request malformed HTTP: the parser refuses it before any check.
        {"Authorization: Bearer " + token + "\x7f\r\n", 400},
        {"Authorization: Bearer " + token + "\xc3\xa9\r\n", 401},
        {"Authorization: Bearer wrong\r\nAuthorization: Bearer " + token + "\r\n", 401},
        {"Authorization: Bearer " + token + "\r\nAuthorization: Bearer wrong\r\n", 404},
    };
    for (const auto& c : cases) {
        auto reply = http_raw(port(), "GET /api/unknown HTTP/1.1\r\nHost: x\r\n" + c.headers + "Connection: close\r\n\r\n");
        EXPECT_EQ(reply.status, c.status) << c.headers;
        if (c.status == 401) {
            EXPECT_EQ(reply.body, unauthorized_body);
            EXPECT_EQ(reply.header("content-type"), "application/json");
            EXPECT_FALSE(reply.header("www-authenticate"));
        }
    }
}

TEST_F(Front, NotFoundAndMethodOrder) {
    struct Case {
        std::string method, target;
        bool token;
        int status;
        std::string allow;
    } cases[] = {
        {"GET", "/api/command", false, 401, ""},
        {"GET", "/api/command", true, 405, "POST"},
        {"GET", "/nothing", false, 401, ""},
        {"GET", "/nothing", true, 404, ""},
        {"GET", "/", false, 401, ""},
        {"GET", "/", true, 404, ""},
        {"POST", "/health", false, 405, "GET,HEAD"},
        {"GET", "/api/lease/", false, 401, ""},
        {"GET", "/api/lease/", true, 404, ""},
        {"GET", "/health?x=1", false, 200, ""},
        {"GET", "http://127.0.0.1/health?x=1", false, 200, ""},
        {"GET", "http://x/api/command", false, 401, ""},
        {"GET", "http://x/api/command", true, 405, "POST"},
        {"GET", "http://x", true, 404, ""},
    };
    for (const auto& c : cases) {
        Headers headers;
        if (c.token) headers.emplace_back("Authorization", bearer());
        auto reply = http_request(port(), c.method, c.target, headers);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
        if (c.status == 404 || c.status == 405) {
            EXPECT_EQ(reply.body, "") << c.target;
        }
        EXPECT_EQ(reply.header("allow").value_or(""), c.allow) << c.method << " " << c.target;
    }
}

TEST_F(Front, BearerIsCheckedBeforeAnyBodyByte) {
    // Announces a body far over the limit and never sends it: the 401 must come anyway.
    auto reply = http_raw(port(),
                          "POST /api/lease HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                          "Content-Length: 10000000000\r\n\r\n",
                          std::chrono::seconds(5));
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.body, unauthorized_body);
}

TEST_F(Front, JsonBodyOverTheLimitIsRefusedWith413) {
    std::string body = R"({"agent_id":")" + std::string(2000, 'a') + R"("})";
    auto reply = http_request(port(), "POST", "/api/lease",
                              {{"Authorization", bearer()}, {"Content-Type", "application/json"}}, body);
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(reply.body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
}

TEST_F(Front, ConnectionServesSeveralRequests) {
    std::string one = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
    auto reply = http_raw(port(), one + one + "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::size_t count = 0;
    for (auto at = reply.raw.find("HTTP/1.1 200"); at != std::string::npos; at = reply.raw.find("HTTP/1.1 200", at + 1)) ++count;
    EXPECT_EQ(count, 3u);
}

TEST_F(Front, GarbageNeverCrashesTheProxy) {
    for (std::string junk : {std::string("\x00\x01\x02\r\n\r\n", 7), std::string("GET\r\n\r\n"),
                             std::string("GET / HTTP/9.9\r\n\r\n"), std::string(70000, 'A') + "\r\n\r\n",
                             std::string("POST /api/lease HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n")}) {
        http_raw(port(), junk, std::chrono::seconds(3));
    }
    EXPECT_EQ(http_request(port(), "GET", "/health").status, 200);
}

// Sanitizers reserve terabytes of shadow memory: no address-space limit leaves them room to run.
constexpr bool under_sanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#else
    return false;
#endif
}

TEST(FrontMemory, AnnouncedBodiesTakeRoomOnlyAsTheirBytesArrive) {
    if (under_sanitizer()) GTEST_SKIP() << "no address-space limit under a sanitizer";
    // 2 GiB of address space, and 8 connections that each announce 1 GiB and send three bytes.
    ProxyOptions options;
    options.args = {"--max-upload-bytes", std::to_string(std::uint64_t{64} << 30)};
    options.address_space_limit = std::uint64_t{2} << 30;
    auto proxy = ProxyProcess::start(options);
    const std::string head = "POST /api/lease HTTP/1.1\r\nHost: x\r\nAuthorization: " + proxy->auth_header() +
                             "\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(std::uint64_t{1} << 30) + "\r\n\r\n";
    std::vector<std::unique_ptr<OpenConnection>> connections;
    for (int i = 0; i < 8; ++i) {
        connections.push_back(std::make_unique<OpenConnection>(proxy->port()));
        connections.back()->send(head + "{\"a");
    }
    EXPECT_EQ(http_request(proxy->port(), "GET", "/health").status, 200);
    for (auto& connection : connections) {
        EXPECT_FALSE(connection->server_acted(std::chrono::milliseconds(100))) << "the proxy waits for the body";
        connection->end_sending();
        auto reply = connection->read_reply(std::chrono::seconds(10));
        EXPECT_EQ(reply.status, 400) << reply.raw;
        EXPECT_EQ(reply.body.rfind("Failed to buffer the request body: ", 0), 0u) << reply.body;
    }
    EXPECT_TRUE(proxy->process().running());
}
