// ProxyClient against a local HTTP server.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "fake_http_server.hpp"
#include "run_async.hpp"
#include "tw/client/client_testing.hpp"
#include "tw/client/off_loop.hpp"
#include "tw/client/proxy_client.hpp"
#include "tw/runtime.hpp"

using tw::client::Json;
using tw::client::ProxyClient;
using tw::test::fake_http::FakeHttpServer;
using tw::test::fake_http::HttpReply;
using tw::test::fake_http::HttpRequest;
using tw::test::run_to_end;
using namespace std::string_literals;

namespace {

// Creates a fresh directory under /tmp, with mkdtemp filling in the X characters, and returns its
// path.
std::string temp_dir() {
    char pattern[] = "/tmp/tw-mcp-client-test-XXXXXX";
    return ::mkdtemp(pattern);
}

}  // namespace

// status_line gives the code with its standard reason phrase; a code without one, like 599, gets
// the placeholder text shown.
TEST(McpClientHelpers, StatusLines) {
    EXPECT_EQ(tw::client::status_line(404), "404 Not Found");
    EXPECT_EQ(tw::client::status_line(409), "409 Conflict");
    EXPECT_EQ(tw::client::status_line(413), "413 Payload Too Large");
    EXPECT_EQ(tw::client::status_line(422), "422 Unprocessable Entity");
    EXPECT_EQ(tw::client::status_line(425), "425 Too Early");
    EXPECT_EQ(tw::client::status_line(103), "103 Early Hints");
    EXPECT_EQ(tw::client::status_line(502), "502 Bad Gateway");
    EXPECT_EQ(tw::client::status_line(503), "503 Service Unavailable");
    EXPECT_EQ(tw::client::status_line(599), "599 <unknown status code>");
}

// A reply body is one JSON text, white space around it allowed; a NUL byte anywhere or a leading byte
// order mark makes it undecodable.
TEST(McpClientHelpers, ReplyBodiesAreOneJsonText) {
    struct Row {
        std::string body;
        bool decoded;
    };
    // White space around the text is allowed. A NUL after a complete text, with or without
    // trailing bytes, and a leading byte order mark all fail with the same decode message.
    const Row rows[] = {
        {" {\"a\":1}\r\n", true},
        {"{\"a\":1}\0garbage"s, false},
        {"{\"a\":1}\0"s, false},
        {"\xEF\xBB\xBF{\"a\":1}", false},
    };
    for (const auto& row : rows) {
        auto value = tw::client::decode_reply_body(row.body);
        EXPECT_EQ(value.ok(), row.decoded) << testing::PrintToString(row.body);
        if (row.decoded && value.ok()) {
            EXPECT_EQ(*value, Json({{"a", 1}}));
        } else if (!row.decoded && !value.ok()) {
            EXPECT_EQ(value.error().message, "error decoding response body");
        }
    }
}

TEST(McpClientHelpers, BodiesAndNames) {
    // An empty platform drops the field. A flags value that is not an object, null or an array
    // here, is sent as an empty object, and session is null in each shown body.
    EXPECT_EQ(tw::client::encode_lease_request("mcp-server", ""), R"({"agent_id":"mcp-server"})");
    EXPECT_EQ(tw::client::encode_lease_request("mcp-server", "ios"), R"({"agent_id":"mcp-server","platform":"ios"})");
    EXPECT_EQ(tw::client::encode_command_request("home", {}, Json(nullptr)),
              R"({"command":"home","positionals":[],"flags":{},"session":null})");
    EXPECT_EQ(tw::client::encode_command_request("wait", {"@e1"}, Json{{"timeout", 10}}),
              R"({"command":"wait","positionals":["@e1"],"flags":{"timeout":10},"session":null})");
    EXPECT_EQ(tw::client::encode_command_request("x", {"é"}, Json::array()),
              "{\"command\":\"x\",\"positionals\":[\"é\"],\"flags\":{},\"session\":null}");
    EXPECT_EQ(tw::client::percent_encode_segment("ab-12_.~"), "ab-12_.~");
    // Only unreserved characters pass; slash, space, ? and % are encoded. redact_url drops
    // credentials, query and fragment but keeps host and port.
    EXPECT_EQ(tw::client::percent_encode_segment("a/b c?%"), "a%2Fb%20c%3F%25");
    EXPECT_EQ(tw::client::redact_url("https://user:pw@host:8/x?token=1#f"), "https://host:8/x");
    EXPECT_EQ(tw::client::redact_url("http://host:9124"), "http://host:9124");
    // upload_file_name takes the last path component, ignoring a trailing slash. It falls back to
    // app when there is none, when it is .., or when the name is not valid UTF-8.
    EXPECT_EQ(tw::client::upload_file_name("/tmp/a/App.ipa"), "App.ipa");
    EXPECT_EQ(tw::client::upload_file_name("App.apk"), "App.apk");
    EXPECT_EQ(tw::client::upload_file_name("/tmp/a/"), "a");
    EXPECT_EQ(tw::client::upload_file_name("/"), "app");
    EXPECT_EQ(tw::client::upload_file_name("a/.."), "app");
    EXPECT_EQ(tw::client::upload_file_name("/tmp/\xff.ipa"), "app");
    // Tab and non-ASCII bytes are allowed in header values; line breaks and DEL are not.
    EXPECT_TRUE(tw::client::is_valid_header_value("a\tb é"));
    EXPECT_FALSE(tw::client::is_valid_header_value("a\nb"));
    EXPECT_FALSE(tw::client::is_valid_header_value("a\x7f"));
}

TEST(McpClient, RequestsCarryTheirHeadersAndBodies) {
    // Every request gets the same JSON reply; list_leases returns it parsed, and dump writes keys
    // sorted.
    FakeHttpServer server([](const HttpRequest&) { return HttpReply{200, R"({"b":1,"a":2})"}; });
    // Trailing slashes are trimmed from the base URL, so paths join without a doubled slash.
    ProxyClient shared(server.url() + "//", "tok", "mcp-server", std::nullopt);
    EXPECT_EQ(shared.base_url(), server.url());

    auto listed = run_to_end(shared.list_leases());
    ASSERT_TRUE(listed.ok()) << listed.error().message;
    EXPECT_EQ(listed->dump(), R"({"a":2,"b":1})");
    ASSERT_TRUE(run_to_end(shared.allocate_lease("")).ok());
    ASSERT_TRUE(run_to_end(shared.allocate_lease("android")).ok());
    // The lease id is one path segment, so its slash is percent-encoded in request 3.
    ASSERT_TRUE(run_to_end(shared.release_lease("abc/def")).ok());
    ASSERT_TRUE(run_to_end(shared.get_devices()).ok());

    ProxyClient bound(server.url(), "tok", "mcp-server", std::string("L1"));
    ASSERT_TRUE(run_to_end(bound.send_command("press", {"@e5"}, Json::object())).ok());

    auto requests = server.requests();
    // Six requests in call order: list, two allocations, release, devices, command.
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/lease");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer tok");
    EXPECT_EQ(requests[0].header("x-agent-id"), "mcp-server");
    EXPECT_FALSE(requests[0].has_header("user-agent"));
    {
        const auto& names = requests[0].header_names;
        auto auth = std::find(names.begin(), names.end(), "authorization");
        auto agent = std::find(names.begin(), names.end(), "x-agent-id");
        // std::find returns positions in header_names, so comparing them checks the order in which
        // headers were sent.
        EXPECT_LT(auth, agent);  // lower-case names, authorization first
    }

    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].target, "/api/lease");
    EXPECT_EQ(requests[1].body, R"({"agent_id":"mcp-server"})");
    EXPECT_EQ(requests[1].header("content-type"), "application/json");
    // x-agent-id goes with listing and releasing leases, but not with allocation, whose body
    // carries agent_id, nor with devices. x-lease-id comes only from a client bound to a lease.
    EXPECT_FALSE(requests[1].has_header("x-agent-id"));
    EXPECT_EQ(requests[2].body, R"({"agent_id":"mcp-server","platform":"android"})");

    EXPECT_EQ(requests[3].method, "DELETE");
    EXPECT_EQ(requests[3].target, "/api/lease/abc%2Fdef");
    EXPECT_EQ(requests[3].header("x-agent-id"), "mcp-server");

    EXPECT_EQ(requests[4].target, "/api/devices");
    EXPECT_FALSE(requests[4].has_header("x-agent-id"));
    EXPECT_FALSE(requests[4].has_header("x-lease-id"));

    EXPECT_EQ(requests[5].target, "/api/command");
    EXPECT_EQ(requests[5].header("x-lease-id"), "L1");
    EXPECT_EQ(requests[5].body, R"({"command":"press","positionals":["@e5"],"flags":{},"session":null})");
}

// A lease id that is present but empty still sends the header, with an empty value.
TEST(McpClient, EmptyLeaseIdIsSentAsEmptyHeader) {
    FakeHttpServer server([](const HttpRequest&) { return HttpReply{}; });
    ProxyClient bound(server.url(), "tok", "mcp-server", std::string(""));
    ASSERT_TRUE(run_to_end(bound.send_command("home", {}, Json::object())).ok());
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].has_header("x-lease-id"));
    EXPECT_EQ(requests[0].header("x-lease-id"), "");
}

TEST(McpClient, StatusErrorsShowStatusAndRewrittenBody) {
    // Each route gets its own reply: a JSON 404, an HTML 502, an empty 200 body, and JSON 409s for
    // screenshot and the rest.
    FakeHttpServer server([](const HttpRequest& request) {
        if (request.target == "/api/command")
            return HttpReply{404, R"({"ok":false,"error":{"message":"lease x not found","code":"lease_not_found"}})"};
        if (request.target == "/api/devices") return HttpReply{502, "<html>bad</html>", "text/html"};
        if (request.target == "/api/lease") return HttpReply{200, ""};
        if (request.target == "/api/screenshot") return HttpReply{409, R"({"ok":false,"error":{"code":"c","message":"m"}})"};
        return HttpReply{409, R"({"ok":false})"};
    });
    ProxyClient bound(server.url(), "tok", "mcp-server", std::string("L1"));
    auto command = run_to_end(bound.send_command("press", {"x"}, Json::object()));
    ASSERT_FALSE(command.ok());
    // For commands the error body is parsed and written back with keys sorted, and its error.code
    // becomes proxy_code.
    EXPECT_EQ(command.error().message,
              R"(command failed (HTTP 404 Not Found): {"error":{"code":"lease_not_found","message":"lease x not found"},"ok":false})");
    EXPECT_EQ(command.error().status, 404);
    EXPECT_EQ(command.error().proxy_code, "lease_not_found");

    auto devices = run_to_end(bound.get_devices());
    ASSERT_FALSE(devices.ok());
    // A body that is not JSON gives the decode error instead of the status message, even for the
    // 502. The empty 200 body for leases fails the same way.
    EXPECT_EQ(devices.error().message, "error decoding response body");
    auto leases = run_to_end(bound.list_leases());
    ASSERT_FALSE(leases.ok());
    EXPECT_EQ(leases.error().message, "error decoding response body");

    auto screenshot = run_to_end(bound.fetch_screenshot());
    ASSERT_FALSE(screenshot.ok());
    // Screenshot and release errors keep the body as received, key order included, unlike the
    // command error.
    EXPECT_EQ(screenshot.error().message,
              R"(screenshot failed (HTTP 409 Conflict): {"ok":false,"error":{"code":"c","message":"m"}})");
    auto release = run_to_end(bound.release_lease("L1"));
    ASSERT_FALSE(release.ok());
    EXPECT_EQ(release.error().message, R"(release lease failed (HTTP 409 Conflict): {"ok":false})");
}

// Replies nested deeper than the reader's bound fail like any body that is not JSON, whatever the status.
TEST(McpClient, DeeplyNestedRepliesAreUndecodable) {
    // Builds n opening then n closing brackets, so deep(127) nests 127 levels.
    auto deep = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    // The over-deep array sits inside an otherwise well-formed object, so decoding the 500 reply's
    // error body must also fail.
    const std::string error_body = R"({"ok":false,"error":)" + deep(100000) + "}";
    const std::string success_body = deep(20000);
    const std::string deepest_accepted = deep(127);
    FakeHttpServer server([&](const HttpRequest& request) {
        if (request.target == "/api/command") return HttpReply{500, error_body};
        if (request.target == "/api/devices") return HttpReply{200, success_body};
        return HttpReply{200, deepest_accepted};
    });
    ProxyClient bound(server.url(), "tok", "mcp-server", std::string("L1"));
    auto command = run_to_end(bound.send_command("press", {"x"}, Json::object()));
    ASSERT_FALSE(command.ok());
    EXPECT_EQ(command.error().message, "error decoding response body");
    auto devices = run_to_end(bound.get_devices());
    ASSERT_FALSE(devices.ok());
    EXPECT_EQ(devices.error().message, "error decoding response body");
    auto leases = run_to_end(bound.list_leases());
    ASSERT_TRUE(leases.ok());
    // 127 levels decode and one more fails, which places the bound exactly.
    EXPECT_EQ(tw::client::decode_reply_body(deepest_accepted).ok(), true);
    EXPECT_EQ(tw::client::decode_reply_body("[" + deepest_accepted + "]").ok(), false);
}

// A large reply whose tree cannot fit in the memory there is fails at once, with the error of a decode
// that ran out of memory: not queued behind the work pool's jobs (here every thread of the pool is held
// by a job at a gate, opened only once the reply has its answer). With the memory there, it decodes.
TEST(McpClient, ALargeReplyWithoutRoomForItsTreeFailsWithoutWaitingForThePool) {
    std::string body = R"({"devices":[)";
    // 2000 small objects make the body at least off_loop_bytes long, as the assertion below
    // checks.
    for (int i = 0; i < 2000; ++i) body += (i ? ","s : ""s) + R"({"name":"d)" + std::to_string(i) + R"("})";
    body += "]}";
    ASSERT_GE(body.size(), tw::client::off_loop_bytes);
    FakeHttpServer server([&](const HttpRequest&) { return HttpReply{200, body}; });
    ProxyClient bound(server.url(), "tok", "mcp-server", std::string("L1"));

    // Makes the client act as if no memory is left for the parsed tree; it is turned back off
    // before the second request.
    tw::client::testing::refuse_tree_room(true);
    boost::asio::io_context runtime;
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    std::atomic<bool> opened{false};
    auto open_once = [&] {
        if (!opened.exchange(true)) open.set_value();
    };
    // Starts as many off_loop jobs as this count gives. Each blocks on the shared gate, so they
    // stay busy until the request has its answer.
    const unsigned pool_threads = std::max(1u, tw::runtime_thread_count() / 2);
    for (unsigned i = 0; i < pool_threads; ++i) {
        boost::asio::co_spawn(runtime, tw::client::off_loop([gate] { gate.wait(); }), boost::asio::detached);
    }
    std::optional<tw::client::ClientResult<Json>> devices;
    // Once get_devices returns, the result is stored and the gate opened, which frees the jobs and
    // lets run return.
    auto ask = [&]() -> boost::asio::awaitable<void> {
        devices.emplace(co_await bound.get_devices());
        open_once();
    };
    boost::asio::co_spawn(runtime, ask(), tw::test::rethrow_if_failed);
    bool watchdog_opened = false;
    // If the gate is still closed after 60 s, the watchdog opens it itself, so the run ends with a
    // failure rather than hanging.
    std::thread watchdog([&] {  // catches a reply queued behind the pool: it would wait for ever
        if (gate.wait_for(std::chrono::seconds(60)) == std::future_status::timeout) {
            watchdog_opened = true;
            open_once();
        }
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { runtime.run(); });
    for (auto& thread : threads) thread.join();
    watchdog.join();
    tw::client::testing::refuse_tree_room(false);
    // The watchdog must not have fired: the failure must come before the gate opened, not after a
    // wait.
    EXPECT_FALSE(watchdog_opened);
    ASSERT_TRUE(devices);
    ASSERT_FALSE(devices->ok());
    EXPECT_EQ(devices->error().message, "error decoding response body");

    // With room for the tree restored, the same body decodes fully.
    auto decoded = run_to_end(bound.get_devices());
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ((*decoded)["devices"].size(), 2000u);
}

TEST(McpClient, ScreenshotBytesUnchanged) {
    // Includes a NUL and a byte above 0x7F, so any text handling would alter them. The screenshot
    // request is a POST with an empty body and no content type.
    std::string png("\x89PNG\r\n\x1a\n\0\xff", 10);
    FakeHttpServer server([&](const HttpRequest&) { return HttpReply{200, png, "image/png"}; });
    ProxyClient bound(server.url(), "tok", "mcp-server", std::string("L1"));
    auto bytes = run_to_end(bound.fetch_screenshot());
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(*bytes, png);
    auto requests = server.requests();
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].header("content-length"), "0");
    EXPECT_FALSE(requests[0].has_header("content-type"));
}

// Each bad value fails with its own message before any connection, so the server sees no request.
// A tab and non-ASCII bytes pass and go out unchanged.
TEST(McpClient, HeaderValuesAreCheckedBeforeSending) {
    FakeHttpServer server([](const HttpRequest&) { return HttpReply{}; });
    ProxyClient bad_token(server.url(), "t\nk", "mcp-server", std::string("L1"));
    EXPECT_EQ(run_to_end(bad_token.list_leases()).error().message, "invalid token characters");
    EXPECT_EQ(run_to_end(bad_token.send_command("home", {}, Json::object())).error().message, "invalid token characters");
    EXPECT_EQ(run_to_end(bad_token.get_devices()).error().message, "invalid token characters");
    ProxyClient bad_agent(server.url(), "tok", "a\rb", std::nullopt);
    EXPECT_EQ(run_to_end(bad_agent.list_leases()).error().message, "invalid agent_id characters");
    EXPECT_EQ(run_to_end(bad_agent.release_lease("x")).error().message, "invalid agent_id characters");
    // A control byte in the lease id gives a message worded unlike the token and agent checks.
    // upload_file fails on it before looking at its nonexistent path.
    ProxyClient bad_lease(server.url(), "tok", "mcp-server", std::string("L\x01"));
    EXPECT_EQ(run_to_end(bad_lease.send_command("home", {}, Json::object())).error().message,
              "invalid lease id: failed to parse header value");
    EXPECT_EQ(run_to_end(bad_lease.fetch_screenshot()).error().message, "invalid lease id: failed to parse header value");
    EXPECT_EQ(run_to_end(bad_lease.upload_file("/nonexistent")).error().message, "invalid lease id: failed to parse header value");
    ProxyClient no_lease(server.url(), "tok", "mcp-server", std::nullopt);
    // A client with no lease cannot send commands; only the failure is checked.
    EXPECT_FALSE(run_to_end(no_lease.send_command("home", {}, Json::object())).ok());
    EXPECT_TRUE(server.requests().empty());

    ProxyClient fine(server.url(), "t\tk é", "mcp-server", std::string("L1"));
    EXPECT_TRUE(run_to_end(fine.list_leases()).ok());
    EXPECT_EQ(server.requests().at(0).header("authorization"), "Bearer t\tk é");
}

TEST(McpClient, AddressErrors) {
    // Address messages pinned: an empty base after trimming slashes, and a scheme-less host:port
    // starting with an IP address, give builder error alone. A scheme-less name or an unsupported
    // scheme gives builder error with the full URL.
    ProxyClient empty("///", "tok", "mcp-server", std::nullopt);
    EXPECT_EQ(empty.base_url(), "");
    EXPECT_EQ(run_to_end(empty.list_leases()).error().message, "builder error");
    ProxyClient no_scheme("localhost:9", "tok", "mcp-server", std::nullopt);
    EXPECT_EQ(run_to_end(no_scheme.get_devices()).error().message, "builder error for url (localhost:9/api/devices)");
    ProxyClient ip_only("127.0.0.1:9", "tok", "mcp-server", std::nullopt);
    EXPECT_EQ(run_to_end(ip_only.get_devices()).error().message, "builder error");
    ProxyClient ftp("ftp://example.com", "tok", "mcp-server", std::nullopt);
    EXPECT_EQ(run_to_end(ftp.get_devices()).error().message, "builder error for url (ftp://example.com/api/devices)");

    // A port where nothing listens.
    int port;
    {
        // The server exists only to learn a free port and is closed at the end of the block, so
        // the later connection is refused.
        FakeHttpServer server([](const HttpRequest&) { return HttpReply{}; });
        port = server.port();
    }
    std::string url = "http://127.0.0.1:" + std::to_string(port);
    ProxyClient refused(url, "tok", "mcp-server", std::nullopt);
    // A refused connection reports the full request URL.
    EXPECT_EQ(run_to_end(refused.get_devices()).error().message, "error sending request for url (" + url + "/api/devices)");
}

// The file goes out byte for byte as the one part "file", also when it is larger than one of curl's
// reads of the body.
TEST(McpClient, UploadSendsOneFilePart) {
    FakeHttpServer server([](const HttpRequest&) { return HttpReply{200, R"({"installed":true})"}; });
    ProxyClient bound(server.url(), "tok", "mcp-server", std::string("L1"));
    std::string dir = temp_dir();
    // The file name has a space, which must reach the part's filename unchanged.
    std::string path = dir + "/My App.ipa";
    // The large content is over 3 MiB, so it is read in several pieces.
    std::string large(3 * 1024 * 1024 + 7, '\0');
    // A varying byte pattern, so a lost, repeated or reordered piece changes the body.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7919) >> 3);
    // The small content holds a NUL, CR LF and a -- sequence, bytes that look like multipart
    // framing, which the part must carry unchanged.
    for (const std::string& content : {std::string("PK\x03\x04\0binary\r\n--x", 16), large}) {
        SCOPED_TRACE(content.size());
        server.clear();
        // trunc rewrites the same path each time, so the second run sees none of the first
        // content.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;

        auto reply = run_to_end(bound.upload_file(path));
        ASSERT_TRUE(reply.ok()) << reply.error().message;
        auto request = server.requests().at(0);
        EXPECT_EQ(request.target, "/api/upload");
        EXPECT_EQ(request.header("x-lease-id"), "L1");
        std::string type = request.header("content-type");
        ASSERT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u) << type;
        std::string boundary = type.substr(std::string("multipart/form-data; boundary=").size());
        // content-length must match the received body, so the length is set before sending rather
        // than streamed open-ended.
        EXPECT_EQ(request.header("content-length"), std::to_string(request.body.size()));
        EXPECT_NE(request.body.find("Content-Disposition: form-data; name=\"file\"; filename=\"My App.ipa\""),
                  std::string::npos);
        // The content is followed directly by CR LF and the closing boundary, so nothing was added
        // to or cut from the file bytes.
        EXPECT_NE(request.body.find("Content-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + boundary +
                                    "--"),
                  std::string::npos);
        // The body starts with the first boundary, with no preamble.
        EXPECT_EQ(request.body.find("--" + boundary), 0u);
    }

    std::remove(path.c_str());
    ::rmdir(dir.c_str());
}

// Only a regular file is read and sent: what cannot be opened fails with the system's text, a folder
// with "Is a directory", and a FIFO, a device or a socket is refused at once by its path, since reading
// it may never end or give nothing. Nothing is sent for any of them. A FIFO is refused also while a
// writer holds it open with bytes in it.
TEST(McpClient, UploadReadsOnlyRegularFiles) {
    FakeHttpServer server([](const HttpRequest&) { return HttpReply{}; });
    ProxyClient bound(server.url(), "tok", "mcp-server", std::string("L1"));
    std::string dir = temp_dir();
    std::string app = dir + "/My.app";
    ASSERT_EQ(::mkdir(app.c_str(), 0700), 0);
    std::string idle_fifo = dir + "/idle";
    ASSERT_EQ(::mkfifo(idle_fifo.c_str(), 0600), 0);
    std::string fed_fifo = dir + "/fed";
    ASSERT_EQ(::mkfifo(fed_fifo.c_str(), 0600), 0);
    // Opened for reading and writing, so that opening does not wait; held open through the row.
    int fed_writer = ::open(fed_fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fed_writer, 0);
    // Bytes sit in the FIFO, so a read would return data; the refusal must come from the file
    // type, not from an empty read.
    ASSERT_EQ(::write(fed_writer, "abc", 3), 3);
    std::string socket_path = dir + "/sock";
    // A listening Unix socket gives a path whose type is socket.
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    std::string empty_file = dir + "/empty.ipa";
    std::ofstream(empty_file).close();

    struct Row {
        std::string path;
        std::string error;  // empty: the upload is sent, its part empty
    };
    // Missing paths and folders fail with the system's message and code, and a trailing slash on
    // the folder changes nothing. Devices, FIFOs and sockets get the not-a-regular-file message
    // naming the path.
    const Row rows[] = {
        {dir + "/missing.ipa", "No such file or directory (os error 2)"},
        {dir, "Is a directory (os error 21)"},
        {app, "Is a directory (os error 21)"},
        {app + "/", "Is a directory (os error 21)"},
        {"/dev/null", "/dev/null is not a regular file"},
        {"/dev/zero", "/dev/zero is not a regular file"},
        {idle_fifo, idle_fifo + " is not a regular file"},
        {fed_fifo, fed_fifo + " is not a regular file"},
        {socket_path, socket_path + " is not a regular file"},
        {empty_file, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        // Clearing the log lets each row see only its own requests.
        server.clear();
        auto reply = run_to_end(bound.upload_file(row.path));
        auto requests = server.requests();
        if (!row.error.empty()) {
            ASSERT_FALSE(reply.ok());
            EXPECT_EQ(reply.error().message, row.error);
            EXPECT_TRUE(requests.empty());
            continue;
        }
        ASSERT_TRUE(reply.ok()) << reply.error().message;
        ASSERT_EQ(requests.size(), 1u);
        // An empty file still makes one request: its part header's blank line is directly followed
        // by the closing CR LF and boundary.
        EXPECT_NE(requests[0].body.find("Content-Type: application/octet-stream\r\n\r\n\r\n--"), std::string::npos)
            << requests[0].body;
    }
    ::close(fed_writer);
    ::close(listener);
    for (const auto& path : {idle_fifo, fed_fifo, socket_path, empty_file}) ::unlink(path.c_str());
    ::rmdir(app.c_str());
    ::rmdir(dir.c_str());
}

namespace {

// The bytes this process has read so far (all its threads, every kind of file).
long long bytes_read() {
    // Returns the number after the rchar: prefix, or -1 when the file has no such line.
    std::ifstream io("/proc/self/io");
    std::string line;
    while (std::getline(io, line)) {
        if (line.rfind("rchar:", 0) == 0) return std::stoll(line.substr(6));
    }
    return -1;
}

}  // namespace

// A cancelled upload stops reading its file at the next piece: of a 2 GiB file (sparse, so read at
// memory speed) it reads far less than the whole, and sends nothing.
TEST(McpClient, CancelledUploadStopsReading) {
    FakeHttpServer server([](const HttpRequest&) { return HttpReply{}; });
    ProxyClient bound(server.url(), "tok", "mcp-server", std::string("L1"));
    std::string dir = temp_dir();
    std::string path = dir + "/large.ipa";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // ftruncate extends the file to 2 GiB without writing, so it is sparse and reads return zeros
    // quickly.
    ASSERT_EQ(::ftruncate(fd, off_t{2} << 30), 0);
    ::close(fd);

    const long long before = bytes_read();
    boost::asio::io_context runtime;
    boost::asio::cancellation_signal cancel;
    std::optional<tw::client::ClientResult<Json>> reply;
    auto upload = [&]() -> boost::asio::awaitable<void> { reply.emplace(co_await bound.upload_file(path)); };
    // Binds the spawned coroutine's cancellation slot to the signal. The completion handler
    // ignores any exception, since the outcome is read from reply.
    boost::asio::co_spawn(runtime, upload(), boost::asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr) {}));
    // Runs once the upload waits for its read.
    boost::asio::post(runtime, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
    runtime.run();

    // Fewer than 512 MiB read in all shows the upload stopped long before the 2 GiB end.
    EXPECT_LT(bytes_read() - before, 512ll << 20);
    ASSERT_TRUE(reply);
    ASSERT_FALSE(reply->ok());
    // The cancelled upload still completes with a result carrying "request cancelled", not with an
    // exception.
    EXPECT_EQ(reply->error().message, "request cancelled");
    EXPECT_TRUE(server.requests().empty());
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
}

// Eight threads each make five requests through one client, each on its own run_to_end runtime;
// all 40 must succeed.
TEST(McpClient, ConcurrentUseOfOneClient) {
    FakeHttpServer server([](const HttpRequest&) { return HttpReply{200, R"({"ok":true})"}; });
    ProxyClient shared(server.url(), "tok", "mcp-server", std::nullopt);
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 5; ++k) ok += run_to_end(shared.get_devices()).ok() ? 1 : 0;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(ok.load(), 40);
}
