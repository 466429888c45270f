// The HTTP front of the real tw_proxy: health, the bearer rule on the wire, 404/405, HEAD, body limits
// and framing, the room an announced body takes, framing that never ends, the header field bound, the
// sockets of clients that leave while the tool hangs, and the memory a burst or a crowd of live viewers
// leaves behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "build_kind.hpp"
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

namespace {

const std::string health_up = R"({"daemon":"up","ok":true,"proxy":"up"})";

// One entry per run of the stand-in so far (its TW_FAKE_NPX_RUNNING_DIR's "started" file): how many runs
// were going at its start.
std::vector<int> runs_going(const std::string& started_file) {
    std::vector<int> going;
    std::ifstream in(started_file);
    for (int count = 0; in >> count;) going.push_back(count);
    return going;
}

}  // namespace

// Health requests that come while a version query runs share it; one that comes after it ended starts the
// next. The stand-in's version query takes 3 s, and each run notes how many runs were going at its start.
TEST(FrontHealth, RequestsShareTheVersionQueryInFlight) {
    const std::string runs_dir = "/tmp/tw-front-health-runs-" + std::to_string(getpid());
    const std::string started_file = runs_dir + "/started";
    std::remove(started_file.c_str());
    ProxyOptions options;
    options.env = {{"TW_FAKE_TAPWELL_VERSION_DELAY", "3"}, {"TW_FAKE_NPX_RUNNING_DIR", runs_dir}};
    auto proxy = ProxyProcess::start(options);
    auto runs_going = [&] { return ::runs_going(started_file); };
    struct Case {
        const char* name;
        int at_once;  // requests sent together
        int rounds;   // how many times, one after the other
        std::size_t min_runs, max_runs;
    } cases[] = {
        {"100 at once", 100, 1, 1, 10},
        {"one after the other", 1, 2, 2, 2},
    };
    for (const auto& c : cases) {
        const std::size_t runs_before = runs_going().size();
        for (int round = 0; round < c.rounds; ++round) {
            // The proxy is stopped while the round's requests are sent, so they reach it together however
            // slowly this side connects: a request joins a query only within a second of its start.
            proxy->process().kill(SIGSTOP);
            std::vector<std::unique_ptr<OpenConnection>> clients;
            for (int i = 0; i < c.at_once; ++i) {
                clients.push_back(std::make_unique<OpenConnection>(proxy->port()));
                clients.back()->send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
            }
            proxy->process().kill(SIGCONT);
            for (auto& client : clients) {
                auto reply = client->read_reply(std::chrono::seconds(30));
                EXPECT_EQ(reply.status, 200) << c.name;
                EXPECT_EQ(reply.body, health_up) << c.name;
            }
        }
        const auto going = runs_going();
        for (std::size_t run = runs_before; run < going.size(); ++run)
            EXPECT_EQ(going[run], 1) << c.name << ": version queries ran side by side";
        const std::size_t runs = going.size() - runs_before;
        EXPECT_GE(runs, c.min_runs) << c.name;
        EXPECT_LE(runs, c.max_runs) << c.name;
    }
    std::remove(started_file.c_str());
    std::remove(runs_dir.c_str());
}

// A version query that hangs holds only the requests that came within a second of its start: once the
// tool answers again, the next request gets "up" in the tool's own time, and the hung query's own
// request gets its answer when that query ends. The stand-in's hung query waits on a FIFO.
TEST(FrontHealth, AHungVersionQueryHoldsOnlyTheRequestsOfItsFirstSecond) {
    using namespace std::chrono_literals;
    const std::string base = "/tmp/tw-front-health-hang-" + std::to_string(getpid());
    const std::string runs_dir = base + "-runs", mode_file = base + "-mode", gate = base + "-gate";
    std::filesystem::remove_all(runs_dir);
    std::remove(mode_file.c_str());
    std::remove(gate.c_str());
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    ProxyOptions options;
    options.env = {{"TW_FAKE_TAPWELL_MODE_FILE", mode_file}, {"TW_FAKE_TAPWELL_VERSION_FIFO", gate},
                   {"TW_FAKE_NPX_RUNNING_DIR", runs_dir}};
    auto proxy = ProxyProcess::start(options);
    const std::size_t runs_at_start = runs_going(runs_dir + "/started").size();  // the start-up check

    std::ofstream(mode_file) << "hang-version";
    std::atomic<bool> first_answered = false;
    HttpReply first;
    std::thread first_client([&] {
        first = http_raw(proxy->port(), "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 120s);
        first_answered = true;
    });
    const auto hung_seen = std::chrono::steady_clock::now();
    while (runs_going(runs_dir + "/started").size() == runs_at_start && std::chrono::steady_clock::now() < hung_seen + 30s)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(runs_going(runs_dir + "/started").size(), runs_at_start + 1) << "the hung query did not start";

    std::ofstream(mode_file) << "ok";  // the tool answers again
    std::this_thread::sleep_for(1100ms);  // more than a second after the hung query started
    auto next = http_raw(proxy->port(), "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 30s);
    EXPECT_EQ(next.status, 200) << "the request joined the hung query";
    EXPECT_EQ(next.body, health_up);
    EXPECT_FALSE(first_answered) << "the hung query ended early: " << first.raw;

    // Ends the hung query: its stand-in waits for a writer to come and go (it may not have opened the FIFO yet).
    const auto release_start = std::chrono::steady_clock::now();
    int writer = -1;
    while ((writer = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK)) < 0 &&
           std::chrono::steady_clock::now() < release_start + 30s)
        std::this_thread::sleep_for(10ms);
    EXPECT_GE(writer, 0) << "the hung query never waited on the gate";
    if (writer >= 0) ::close(writer);
    first_client.join();
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, health_up);
    std::filesystem::remove_all(runs_dir);
    std::remove(mode_file.c_str());
    std::remove(gate.c_str());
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

// An answer given before the request was read to its end is followed by an orderly close: the client,
// still sending, reads the whole answer and then the end of the stream, and the proxy goes on taking
// its bytes for a while instead of resetting the connection (a client that meets the reset on its next
// send loses the answer); a client that never stops is cut off within the bound (2 s).
TEST_F(Front, EarlyAnswerIsFollowedByAnOrderlyClose) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    const std::string announced = "Content-Length: " + std::to_string(1 << 30) + "\r\n\r\n";
    struct Case {
        std::string name, head;
        int status;
        std::string body;
    } cases[] = {
        {"wrong token on an upload",
         "POST /api/upload HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer wrong\r\nX-Lease-Id: L1\r\n"
         "Content-Type: multipart/form-data; boundary=b\r\n" + announced,
         401, unauthorized_body},
        {"announced body over the limit",
         "POST /api/lease HTTP/1.1\r\nHost: x\r\nAuthorization: " + bearer() +
             "\r\nContent-Type: application/json\r\n" + announced,
         413, "Failed to buffer the request body: length limit exceeded"},
        {"a header line without end", "POST /api/lease HTTP/1.1\r\nHost: x\r\nX-Long: ", 400, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenConnection connection(port());
        connection.send(c.head);
        // The client sends on, as an upload does, until the proxy takes no more (or 20 s have passed).
        Clock::time_point refused;
        std::thread sender([&] {
            const std::string piece(64 * 1024, 'a');
            const auto give_up = Clock::now() + 20s;
            while (Clock::now() < give_up && connection.send(piece)) std::this_thread::sleep_for(10ms);
            refused = Clock::now();
        });
        auto reply = connection.read_reply(10s);
        const auto answered = Clock::now();
        sender.join();
        EXPECT_EQ(reply.status, c.status) << reply.raw.substr(0, 200);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(reply.end, HttpReply::End::closed);
        EXPECT_GT(refused - answered, 1s) << "the proxy took no bytes after its answer";
        EXPECT_LT(refused - answered, 5s) << "the proxy took bytes past its bound";
    }
}

TEST_F(Front, JsonBodyOverTheLimitIsRefusedWith413) {
    std::string body = R"({"agent_id":")" + std::string(2000, 'a') + R"("})";
    auto reply = http_request(port(), "POST", "/api/lease",
                              {{"Authorization", bearer()}, {"Content-Type", "application/json"}}, body);
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(reply.body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
}

TEST_F(Front, BodiesUpToTheLimitPassInEveryFraming) {
    // A JSON body of exactly the limit (1000 bytes) that lacks agent_id: 422 shows it was read whole.
    const std::string body = R"({"x":")" + std::string(1000 - 8, 'a') + R"("})";
    const std::string missing = "Failed to deserialize the JSON body into the target type: missing field `agent_id`";
    const std::string too_large = "Failed to buffer the request body: length limit exceeded";
    auto head = [&](const std::string& version, const std::string& fields) {
        return "POST /api/lease " + version + "\r\nHost: x\r\nAuthorization: " + bearer() +
               "\r\nContent-Type: application/json\r\nConnection: close\r\n" + fields + "\r\n";
    };
    auto chunked = [](const std::string& text, const std::string& size_prefix) {
        const std::size_t third = text.size() / 3;
        std::string out;
        for (std::string_view piece : {std::string_view(text).substr(0, third), std::string_view(text).substr(third)}) {
            char size[32];
            std::snprintf(size, sizeof size, "%zx", piece.size());
            out += size_prefix + size + ";name=\"v\"\r\n" + std::string(piece) + "\r\n";
        }
        return out + "0\r\nX-Trailer: yes\r\n\r\n";
    };
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    struct Case {
        std::string name, head, body;
        bool interim;   // "100 Continue" before the body
        int status;
        std::string reply;
    } cases[] = {
        {"Content-Length", head("HTTP/1.1", length), body, false, 422, missing},
        {"chunked, extensions and a trailer", head("HTTP/1.1", "Transfer-Encoding: chunked\r\n"), chunked(body, ""),
         false, 422, missing},
        {"chunk sizes with leading zeros", head("HTTP/1.1", "Transfer-Encoding: chunked\r\n"),
         chunked(body, std::string(100, '0')), false, 422, missing},
        {"chunked, one byte over", head("HTTP/1.1", "Transfer-Encoding: chunked\r\n"), chunked(body + " ", ""),
         false, 413, too_large},
        {"HTTP/1.1 with 100-continue", head("HTTP/1.1", length + "Expect: 100-continue\r\n"), body, true, 422,
         missing},
        // An HTTP/1.0 client knows no interim reply: the expectation is ignored.
        {"HTTP/1.0 with 100-continue", head("HTTP/1.0", length + "Expect: 100-continue\r\n"), body, false, 422,
         missing},
    };
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenConnection connection(port());
        connection.send(c.head);
        // The interim reply comes at once; a silence is looked for a little while.
        EXPECT_EQ(connection.server_acted(c.interim ? std::chrono::milliseconds(5000) : std::chrono::milliseconds(200)),
                  c.interim);
        connection.send(c.body);
        auto raw = connection.read_reply(std::chrono::seconds(10)).raw;
        if (c.interim) {
            ASSERT_EQ(raw.rfind(interim, 0), 0u) << raw;
            raw.erase(0, interim.size());
        }
        auto reply = parse_reply(raw);
        EXPECT_EQ(reply.status, c.status) << raw;
        EXPECT_EQ(reply.body.rfind(c.reply, 0), 0u) << reply.body;
        EXPECT_EQ(raw.find("100 Continue"), std::string::npos) << raw;
    }
}

// A Transfer-Encoding whose body the front cannot delimit is refused with a bare status before any
// route runs, and the connection closes: the body, here a DELETE of a lease, never runs as the next
// request. Only a final `chunked`, once and alone, frames a body.
TEST_F(Front, TransferCodingsThatCannotBeFramedAreRefusedAndCloseTheConnection) {
    auto lease = http_request(port(), "POST", "/api/lease",
                              {{"Authorization", bearer()}, {"Content-Type", "application/json"}},
                              R"({"agent_id":"codings"})");
    ASSERT_EQ(lease.status, 200) << lease.body;
    const std::string lease_id = lease.body.substr(lease.body.find("\"lease_id\":\"") + 12, 36);
    const std::string smuggled = "DELETE /api/lease/" + lease_id + " HTTP/1.1\r\nHost: x\r\nAuthorization: " +
                                 bearer() + "\r\nX-Agent-Id: codings\r\n\r\n";
    auto lease_is_held = [&] {
        auto list = http_request(port(), "GET", "/api/lease", {{"Authorization", bearer()}, {"X-Agent-Id", "codings"}});
        return list.body.find(lease_id) != std::string::npos;
    };
    struct Case {
        std::string version, fields;
        int status;
    } cases[] = {
        {"HTTP/1.1", "Transfer-Encoding: gzip\r\n", 400},
        {"HTTP/1.1", "Transfer-Encoding: identity\r\n", 400},
        {"HTTP/1.1", "Transfer-Encoding: chunked, gzip\r\n", 400},
        {"HTTP/1.1", "Transfer-Encoding: xchunked\r\n", 400},
        {"HTTP/1.1", "Transfer-Encoding: chunked, chunked\r\n", 400},
        {"HTTP/1.1", "Transfer-Encoding: gzip\r\nContent-Length: 0\r\n", 400},
        {"HTTP/1.1", "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n", 400},
        {"HTTP/1.0", "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n", 400},
        {"HTTP/1.1", "Transfer-Encoding: gzip, chunked\r\n", 501},
        {"HTTP/1.1", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version + " " + c.fields);
        auto reply = http_raw(port(),
                              "POST /api/command " + c.version + "\r\nHost: x\r\nAuthorization: " + bearer() +
                                  "\r\nContent-Type: application/json\r\nX-Lease-Id: " + lease_id + "\r\n" +
                                  c.fields + "\r\n" + smuggled,
                              std::chrono::seconds(10));
        EXPECT_EQ(reply.status, c.status) << reply.raw;
        EXPECT_EQ(reply.body, "");
        EXPECT_EQ(reply.end, HttpReply::End::closed);
        EXPECT_EQ(reply.raw.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << reply.raw;
        EXPECT_TRUE(lease_is_held());
    }
    EXPECT_EQ(http_request(port(), "DELETE", "/api/lease/" + lease_id,
                           {{"Authorization", bearer()}, {"X-Agent-Id", "codings"}}).status,
              200);
}

TEST_F(Front, ConnectionServesSeveralRequests) {
    std::string one = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
    auto reply = http_raw(port(), one + one + "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::size_t count = 0;
    for (auto at = reply.raw.find("HTTP/1.1 200"); at != std::string::npos; at = reply.raw.find("HTTP/1.1 200", at + 1)) ++count;
    EXPECT_EQ(count, 3u);
}

// Empty lines (CRLF) before a request line are skipped, up to ten, at a connection's start and between
// requests: a client that ends a body with an extra CRLF keeps its next request. They were once answered
// with a bare 400 and a close. The parser takes no bare LF as a line's end, so none is skipped either.
TEST_F(Front, EmptyLinesBeforeARequestLineAreSkipped) {
    const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    const std::string lease_head = "POST /api/lease HTTP/1.1\r\nHost: x\r\nAuthorization: " + bearer() +
                                   "\r\nContent-Type: application/json\r\n";
    // Bodies without an agent: 422 once they have been read.
    const std::string lease = lease_head + "Content-Length: 2\r\n\r\n{}";
    const std::string chunked_lease = lease_head + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n";
    auto lines = [](int count) {
        std::string text;
        for (int i = 0; i < count; ++i) text += "\r\n";
        return text;
    };
    struct Case {
        std::string name;
        std::vector<std::string> pieces;   // sent one after the other
        std::vector<int> statuses;
    } cases[] = {
        {"a CRLF before the first request", {"\r\n" + health}, {200}},
        {"ten of them", {lines(10) + health}, {200}},
        {"eleven of them", {lines(11) + health}, {400}},
        {"a bare LF", {"\n" + health}, {400}},
        {"CR and LF apart", {"\r", "\n" + health}, {200}},
        {"a CRLF after a body", {lease + "\r\n" + health}, {422, 200}},
        {"a CRLF after a chunked body", {chunked_lease + "\r\n" + health}, {422, 200}},
        {"a CRLF after a body, the next request later", {lease + "\r\n", health}, {422, 200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenConnection connection(port());
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            // A pause, so that the pieces most likely arrive apart (the outcome is the same either way).
            if (i > 0) connection.server_acted(std::chrono::milliseconds(100));
            connection.send(c.pieces[i]);
        }
        auto reply = connection.read_reply(std::chrono::seconds(10));
        std::vector<int> statuses;
        for (auto at = reply.raw.find("HTTP/1.1 "); at != std::string::npos; at = reply.raw.find("HTTP/1.1 ", at + 1))
            statuses.push_back(std::atoi(reply.raw.c_str() + at + 9));
        EXPECT_EQ(statuses, c.statuses) << reply.raw;
        EXPECT_EQ(reply.end, HttpReply::End::closed);
    }
}

TEST_F(Front, GarbageNeverCrashesTheProxy) {
    for (std::string junk : {std::string("\x00\x01\x02\r\n\r\n", 7), std::string("GET\r\n\r\n"),
                             std::string("GET / HTTP/9.9\r\n\r\n"), std::string(70000, 'A') + "\r\n\r\n",
                             std::string("POST /api/lease HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n")}) {
        http_raw(port(), junk, std::chrono::seconds(3));
    }
    EXPECT_EQ(http_request(port(), "GET", "/health").status, 200);
}

TEST(FrontMemory, AnnouncedBodiesTakeRoomOnlyAsTheirBytesArrive) {
    if (tw::test::under_sanitizer()) GTEST_SKIP() << "no address-space limit under a sanitizer";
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

// With a soft descriptor limit of 256, 300 connections that send nothing took every descriptor and no
// one else was served. The proxy raises its soft limit to the hard one at start.
TEST(FrontDescriptors, IdleConnectionsPastTheSoftLimitLeaveTheServiceAnswering) {
    constexpr std::uint64_t soft = 256, hard = 4096;
    constexpr int idle_count = 300;
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max < hard) GTEST_SKIP() << "the hard descriptor limit here is below " << hard;
    if (own.rlim_cur < 2 * idle_count) {   // this test's own connections
        own.rlim_cur = std::min<rlim_t>(own.rlim_max, 4 * idle_count);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
    }
    ProxyOptions options;
    options.descriptor_limits = {soft, hard};
    options.env = {{"TW_LOG", "tw_proxy=debug"}};
    auto proxy = ProxyProcess::start(options);
    EXPECT_TRUE(proxy->process().wait_for_stderr(" DEBUG tw_proxy: descriptor limit soft=4096 hard=4096\n",
                                                 std::chrono::seconds(5)))
        << proxy->process().stderr_text();

    std::vector<std::unique_ptr<OpenConnection>> idle;
    for (int i = 0; i < idle_count; ++i) {
        idle.push_back(std::make_unique<OpenConnection>(proxy->port()));
        ASSERT_TRUE(idle.back()->connected()) << "connection " << i;
    }
    auto health = http_raw(proxy->port(), "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                           std::chrono::seconds(20));
    EXPECT_EQ(health.status, 200) << health.raw;
    auto leases = http_raw(proxy->port(),
                           "GET /api/lease HTTP/1.1\r\nHost: x\r\nAuthorization: " + proxy->auth_header() +
                               "\r\nX-Agent-Id: a\r\nConnection: close\r\n\r\n",
                           std::chrono::seconds(20));
    EXPECT_EQ(leases.status, 200) << leases.raw;
    EXPECT_EQ(proxy->process().stderr_text().find("accept failed"), std::string::npos);
}

// 3,000 clients that sent GET /health while the version run hung and then went away once held 3,000
// sockets in CLOSE_WAIT until the run ended. Their requests are dropped and their sockets closed now.
namespace {

// Whether this process may open `clients` connections and their proxy's ends: raises its own soft
// descriptor limit to the hard one.
bool room_for_connections(std::size_t clients) {
    rlimit own{};
    if (::getrlimit(RLIMIT_NOFILE, &own) != 0 || own.rlim_max < 2 * clients) return false;
    own.rlim_cur = own.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &own) == 0;
}

// A tw_proxy whose tool runs (the version query of /health too) wait while `gate` does not exist; the
// gate is closed once it has started (its start-up check runs the tool).
std::unique_ptr<ProxyProcess> start_with_closed_gate(const std::string& gate) {
    std::ofstream{gate};
    ProxyOptions options;
    options.env = {{"TW_FAKE_TAPWELL_GATE", gate}};
    auto proxy = ProxyProcess::start(options);
    std::remove(gate.c_str());
    return proxy;
}

// `clients` connections that have each sent GET /health; empty when one could not send.
std::vector<std::unique_ptr<OpenConnection>> health_requests(int port, std::size_t clients) {
    std::vector<std::unique_ptr<OpenConnection>> connections;
    for (std::size_t i = 0; i < clients; ++i) {
        connections.push_back(std::make_unique<OpenConnection>(port));
        if (!connections.back()->send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n")) return {};
    }
    return connections;
}

}  // namespace

TEST(FrontDescriptors, ClientsThatLeaveWhileTheToolHangsGiveTheirSocketsBack) {
    constexpr std::size_t clients = 1000;
    if (!room_for_connections(clients)) GTEST_SKIP() << "the hard descriptor limit here is below " << 2 * clients;
    const std::string gate = "/tmp/tw-front-gate-" + std::to_string(getpid());
    auto proxy = start_with_closed_gate(gate);
    const pid_t pid = proxy->process().pid();
    const std::size_t before = open_sockets(pid);

    auto connections = health_requests(proxy->port(), clients);
    ASSERT_EQ(connections.size(), clients);
    ASSERT_TRUE(poll_until([&] { return open_sockets(pid) >= before + clients; }, std::chrono::seconds(60)))
        << open_sockets(pid) << " sockets";
    connections.clear();
    // A bound that only catches a hang: the version run stays held all along.
    EXPECT_TRUE(poll_until([&] { return open_sockets(pid) <= before; }, std::chrono::seconds(30)))
        << open_sockets(pid) << " sockets against " << before << " before";

    std::ofstream{gate};
    auto health = http_request(proxy->port(), "GET", "/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, R"({"daemon":"up","ok":true,"proxy":"up"})");
    std::remove(gate.c_str());
}

namespace {

// A line of /proc/<pid>/status in bytes ("VmRSS", "VmHWM").
std::uint64_t status_bytes(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1)) * 1024;
    }
    return 0;
}

// Makes the peak resident size start again from the current one.
bool reset_resident_peak(pid_t pid) { return bool(std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"); }

// Sends `head`, `lead` and then `count` bytes of `fill` from a thread, while this one reads the reply;
// the sending stops when the reply is complete or the server no longer takes bytes.
HttpReply send_without_end(int port, const std::string& head, const std::string& lead, char fill, std::uint64_t count) {
    OpenConnection connection(port);
    std::atomic<bool> stop = false;
    std::thread sender([&] {
        connection.send(head + lead);
        const std::string piece(1 << 20, fill);
        for (std::uint64_t sent = 0; sent < count && !stop; sent += piece.size()) connection.send(piece);
    });
    auto reply = connection.read_reply(std::chrono::seconds(20));
    stop = true;
    connection.end_sending();   // wakes the sender if it waits for room
    sender.join();
    return reply;
}

}  // namespace

TEST(FrontMemory, FramingThatNeverEndsIsRefusedWithoutBeingHeld) {
    // The default body limit (500 MB): the framing has a bound of its own.
    auto proxy = ProxyProcess::start();
    const pid_t pid = proxy->process().pid();
    const std::string auth = "Authorization: " + proxy->auth_header() + "\r\n";
    auto lease = http_request(proxy->port(), "POST", "/api/lease",
                              {{"Authorization", proxy->auth_header()}, {"Content-Type", "application/json"}},
                              R"({"agent_id":"framing"})");
    ASSERT_EQ(lease.status, 200) << lease.body;
    const std::string lease_id = lease.body.substr(lease.body.find("\"lease_id\":\"") + 12, 36);

    const std::string json_head = "POST /api/command HTTP/1.1\r\nHost: x\r\n" + auth +
                                  "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string upload_head = "POST /api/upload HTTP/1.1\r\nHost: x\r\n" + auth + "X-Lease-Id: " + lease_id +
                                    "\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                                    "Transfer-Encoding: chunked\r\n\r\n";
    const std::string upload_start = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.ipa\"\r\n\r\n";
    char upload_chunk[32];
    std::snprintf(upload_chunk, sizeof upload_chunk, "%zx\r\n", upload_start.size());
    const std::string upload_lead = upload_chunk + upload_start + "\r\n";

    const std::string buffer_failure = "Failed to buffer the request body: ";
    const std::string multipart_failure = R"({"ok":false,"error":{"code":"bad_request","message":"bad request: )";
    constexpr std::uint64_t MiB = 1 << 20;
    struct Case {
        std::string name, head, lead;
        char fill;
        std::uint64_t count;
        std::string reply;   // the start of the 400's body
    } cases[] = {
        {"JSON: one chunk extension", json_head, "1;ext=", 'a', 200 * MiB, buffer_failure},
        {"JSON: a trailer without end", json_head, "1\r\n{\r\n0\r\nX-Trailer: ", 'a', 200 * MiB, buffer_failure},
        {"JSON: zeros in a chunk size", json_head, "", '0', 100 * MiB, buffer_failure},
        {"upload: one chunk extension", upload_head, upload_lead + "1;ext=", 'a', 200 * MiB, multipart_failure},
        {"upload: a trailer without end", upload_head, upload_lead + "0\r\nX-Trailer: ", 'a', 200 * MiB,
         multipart_failure},
        {"upload: zeros in a chunk size", upload_head, upload_lead, '0', 100 * MiB, multipart_failure},
        {"a header line without end", "POST /api/command HTTP/1.1\r\nHost: x\r\n" + auth, "X-Long: ", 'a',
         200 * MiB, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(reset_resident_peak(pid));
        const std::uint64_t before = status_bytes(pid, "VmRSS");
        auto reply = send_without_end(proxy->port(), c.head, c.lead, c.fill, c.count);
        const std::uint64_t peak = status_bytes(pid, "VmHWM");
        EXPECT_EQ(reply.status, 400) << reply.raw.substr(0, 200);
        EXPECT_EQ(reply.body.rfind(c.reply, 0), 0u) << reply.body;
        EXPECT_LT(peak, before + 8 * MiB) << "from " << before / 1024 << " KiB to " << peak / 1024 << " KiB";
    }
    EXPECT_EQ(http_request(proxy->port(), "GET", "/health").status, 200);
}

// The health route's version query reads the tool's output to its end and drops it as it arrives: a tool
// that prints 1 GiB on each stream leaves the proxy's size as it was and the answer "up".
TEST(FrontMemory, HealthDropsTheToolsVersionOutputAsItArrives) {
    const std::string mode_file = "/tmp/tw-front-health-huge-" + std::to_string(getpid());
    std::remove(mode_file.c_str());
    ProxyOptions options;
    options.env = {{"TW_FAKE_TAPWELL_MODE_FILE", mode_file}};
    auto proxy = ProxyProcess::start(options);  // the start-up check keeps its short version text
    const pid_t pid = proxy->process().pid();
    std::ofstream(mode_file) << "huge-version";
    constexpr std::uint64_t MiB = 1 << 20;
    ASSERT_TRUE(reset_resident_peak(pid));
    const std::uint64_t before = status_bytes(pid, "VmRSS");
    auto reply = http_raw(proxy->port(), "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                          std::chrono::seconds(120));
    const std::uint64_t peak = status_bytes(pid, "VmHWM");
    EXPECT_EQ(reply.status, 200) << reply.raw;
    EXPECT_EQ(reply.body, health_up);
    EXPECT_LE(peak, before + 64 * MiB) << "from " << before / 1024 << " KiB to " << peak / 1024 << " KiB";
    std::remove(mode_file.c_str());
}

namespace {

// `fields` fields "a:vvv..." of `size` bytes in all, as a header or a trailer holds them.
std::string fields_of(std::size_t fields, std::size_t size) {
    const std::string field = "a:" + std::string(size / fields - 4, 'v') + "\r\n";
    std::string text;
    for (std::size_t i = 0; i < fields; ++i) text += field;
    return text;
}

// A /health request whose header holds `fields` more fields and is about `size` bytes long.
std::string health_request_of(std::size_t fields, std::size_t size) {
    const std::string head = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    return head + fields_of(fields, size - head.size() - 2) + "\r\n";
}

// A lease request whose chunked body ("{}", no agent: 422 once it has been read) ends with a trailer of
// `fields` fields in about `size` bytes.
std::string lease_request_with_trailer(const std::string& auth_header, std::size_t fields, std::size_t size) {
    return "POST /api/lease HTTP/1.1\r\nHost: x\r\nAuthorization: " + auth_header +
           "\r\nContent-Type: application/json\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
           "2\r\n{}\r\n0\r\n" + fields_of(fields, size) + "\r\n";
}

}  // namespace

// 1,000 requests of 63 KiB headers wait on a version run of 3 s. Thousands of tiny fields once cost
// 1.8 MB a request (the parsed fields and the request's copy); they are refused now, and a header
// within the field bound costs about twice its bytes while it waits. A chunked body's trailer has the
// same bound (its requests wait on nothing: their lease body lacks the agent and gets 422 once read);
// 12,000 tiny trailer fields were once taken.
TEST(FrontMemory, WaitingRequestsCostAboutTheirHeadersBytes) {
    // A sanitizer's own bookkeeping makes memory figures meaningless there: the answers still count.
    const bool measured = !under_sanitizer();
    const rlim_t clients = measured ? 1000 : 200;
    constexpr std::uint64_t MiB = 1 << 20;
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max < 2 * clients) GTEST_SKIP() << "the hard descriptor limit here is below " << 2 * clients;
    own.rlim_cur = own.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
    ProxyOptions options;
    options.env = {{"TW_FAKE_TAPWELL_VERSION_DELAY", "3"}};
    auto proxy = ProxyProcess::start(options);
    const pid_t pid = proxy->process().pid();
    const std::string auth = proxy->auth_header();
    struct Case {
        std::string name;
        std::string request;
        int status;
    } cases[] = {
        // Besides Host and Connection.
        {"12,900 tiny fields", health_request_of(12900, 63 * 1024), 431},
        {"100 fields of about 640 bytes", health_request_of(98, 63 * 1024), 200},
        {"101 fields of about 640 bytes", health_request_of(99, 63 * 1024), 431},
        {"12,000 tiny trailer fields", lease_request_with_trailer(auth, 12000, 60 * 1024), 431},
        {"100 trailer fields of about 600 bytes", lease_request_with_trailer(auth, 100, 60 * 1024), 422},
        {"101 trailer fields of about 600 bytes", lease_request_with_trailer(auth, 101, 60 * 1024), 431},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& request = c.request;
        ASSERT_TRUE(reset_resident_peak(pid));
        const std::uint64_t before = status_bytes(pid, "VmRSS");
        std::vector<std::unique_ptr<OpenConnection>> connections;
        for (rlim_t i = 0; i < clients; ++i) {
            connections.push_back(std::make_unique<OpenConnection>(proxy->port()));
            ASSERT_TRUE(connections.back()->send(request)) << "client " << i;
        }
        rlim_t answered = 0;
        for (auto& connection : connections) {
            auto reply = connection->read_reply(std::chrono::seconds(60));
            if (reply.status == c.status) ++answered;
        }
        EXPECT_EQ(answered, clients);
        const std::uint64_t peak = status_bytes(pid, "VmHWM");
        if (measured) {
            EXPECT_LT(peak, before + 192 * MiB) << "from " << before / MiB << " MiB to " << peak / MiB << " MiB";
        }
    }
}

// 3,000 GET /health requests wait on a hung version run; then their clients leave and the run ends.
// Once no request has been in flight for a moment, what the burst took goes back to the system: the
// buffers and frames of the waiting requests stayed in the malloc arenas of every thread (about 80 MB,
// for good). Resident sizes mean nothing under a sanitizer, so Release builds only.
TEST(FrontMemory, WhatABurstTookGoesBackOnceItHasGone) {
    if (under_sanitizer()) GTEST_SKIP() << "a sanitizer's allocator and shadow memory decide resident sizes";
    constexpr std::size_t clients = 3000;
    constexpr std::uint64_t MiB = 1 << 20;
    if (!room_for_connections(clients)) GTEST_SKIP() << "the hard descriptor limit here is below " << 2 * clients;
    const std::string gate = "/tmp/tw-front-burst-gate-" + std::to_string(getpid());
    auto proxy = start_with_closed_gate(gate);
    const pid_t pid = proxy->process().pid();
    const std::uint64_t before = status_bytes(pid, "VmRSS");
    const std::size_t sockets = open_sockets(pid);

    auto connections = health_requests(proxy->port(), clients);
    ASSERT_EQ(connections.size(), clients);
    ASSERT_TRUE(poll_until([&] { return open_sockets(pid) >= sockets + clients; }, std::chrono::seconds(60)))
        << open_sockets(pid) << " sockets";
    // The requests are read as the loop gets to them: the burst holds its memory once they are.
    std::uint64_t held = before;
    EXPECT_TRUE(poll_until([&] { return (held = status_bytes(pid, "VmRSS")) > before + 32 * MiB; },
                           std::chrono::seconds(60)))
        << "the burst took less than the bound: it shows nothing";
    connections.clear();
    std::ofstream{gate};
    // A bound that only catches memory kept: it is expected back a second or two after the burst.
    std::uint64_t after = held;
    EXPECT_TRUE(poll_until([&] { return (after = status_bytes(pid, "VmRSS")) < before + 32 * MiB; },
                           std::chrono::seconds(60)))
        << "from " << before / 1024 << " KiB before to " << held / 1024 << " KiB held, " << after / 1024 << " KiB after";
    EXPECT_EQ(http_request(proxy->port(), "GET", "/health").status, 200);
    std::remove(gate.c_str());
}

namespace {

// How many screenshots the stand-in has taken, from its log of runs.
std::size_t screenshots_taken(const std::string& npx_log) {
    std::ifstream log(npx_log);
    std::size_t count = 0;
    for (std::string line; std::getline(log, line);) count += line.find("\"screenshot\"") != std::string::npos;
    return count;
}

}  // namespace

// 1,000 viewers of every lease's frames that never read, while the tool's screenshots are 300 KB, stay
// for six captures: past the quiet second after their handshakes, their stalled writes and sessions hold
// memory that the malloc arenas keep. Once they have all left and nothing else comes, it goes back to the
// system: a session counts as work for the trim until it ends. Resident sizes mean nothing under a
// sanitizer, so Release builds only.
TEST(FrontMemory, WhatViewersTookGoesBackOnceTheLastHasLeft) {
    if (under_sanitizer()) GTEST_SKIP() << "a sanitizer's allocator and shadow memory decide resident sizes";
    constexpr std::size_t viewers = 1000, captures = 6;
    constexpr std::uint64_t MiB = 1 << 20;
    if (!room_for_connections(viewers)) GTEST_SKIP() << "the hard descriptor limit here is below " << 2 * viewers;
    const std::string npx_log = "/tmp/tw-front-viewers-npx-" + std::to_string(getpid());
    std::remove(npx_log.c_str());
    ProxyOptions options;
    options.env = {{"TW_FAKE_TAPWELL_SCREENSHOT_BYTES", "300000"}, {"TW_FAKE_NPX_LOG", npx_log}};
    auto proxy = ProxyProcess::start(options);
    const pid_t pid = proxy->process().pid();
    const std::size_t sockets = open_sockets(pid);   // before the lease's connection, which may linger
    auto lease = http_request(proxy->port(), "POST", "/api/lease",
                              {{"Authorization", proxy->auth_header()}, {"Content-Type", "application/json"}},
                              R"({"agent_id":"viewers"})");
    ASSERT_EQ(lease.status, 200) << lease.body;
    const std::uint64_t idle = status_bytes(pid, "VmRSS");

    const std::string handshake = "GET /ws/live/all?token=" + proxy->token() +
                                  " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                  "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    std::vector<std::unique_ptr<OpenConnection>> connections;
    for (std::size_t i = 0; i < viewers; ++i) {
        connections.push_back(std::make_unique<OpenConnection>(proxy->port()));
        ASSERT_TRUE(connections.back()->send(handshake)) << "viewer " << i;
    }
    ASSERT_TRUE(poll_until([&] { return open_sockets(pid) >= sockets + viewers; }, std::chrono::seconds(60)))
        << open_sockets(pid) << " sockets";
    const std::size_t taken_before = screenshots_taken(npx_log);
    ASSERT_TRUE(poll_until([&] { return screenshots_taken(npx_log) >= taken_before + captures; },
                           std::chrono::seconds(60)));
    const std::uint64_t held = status_bytes(pid, "VmRSS");
    EXPECT_GT(held, idle + 12 * MiB) << "the viewers took less than the bound: it shows nothing";
    connections.clear();
    // A bound that only catches memory kept: it is expected back a second or two after the last viewer.
    std::uint64_t after = held;
    EXPECT_TRUE(poll_until([&] { return (after = status_bytes(pid, "VmRSS")) < idle + 12 * MiB; },
                           std::chrono::seconds(60)))
        << "from " << idle / 1024 << " KiB idle to " << held / 1024 << " KiB held, " << after / 1024 << " KiB after";
    std::remove(npx_log.c_str());
}
