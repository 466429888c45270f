// The 52 tools against a local stand-in of tw_proxy: what each tool sends,
// the result forms and the current lease.
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "fake_http_server.hpp"
#include "run_async.hpp"
#include "tools/remote_server.hpp"
#include "tw/base64.hpp"
#include "tw/json.hpp"

using tw::remote::Json;
using tw::test::fake_http::FakeHttpServer;
using tw::test::fake_http::HttpReply;
using tw::test::fake_http::HttpRequest;

namespace {

// A stand-in proxy: leases of agent "mcp-server", command replies, screenshot bytes.
struct FakeProxy {
    // The mutex guards every field below. handle holds it throughout, except while sleeping out
    // allocate_delay and while waiting on allocated.
    std::mutex mutex;
    std::vector<std::string> leases;      // ids listed by GET /api/lease
    // Counts allocations and names them: the nth allocation gets id "L" followed by n, so the
    // first is L1 and the second L2.
    int allocations = 0;
    std::condition_variable allocated;    // allocations grew
    std::string allocate_reply;           // when not empty, the reply to POST /api/lease
    HttpReply command_reply{200, R"({"ok":true})"};
    // These are the raw bytes served on /api/screenshot with type image/png. Tests compare their
    // base64 form, never the bytes themselves.
    std::string screenshot = std::string("\x89PNG", 4);
    // The POST /api/lease branch sleeps this long with the mutex released, so concurrent callers
    // overlap while an allocation is in flight.
    std::chrono::milliseconds allocate_delay{0};
    int release_waits_for_allocations = 0;  // a release is answered once this many allocations were made

    // Dispatches on method and target. Listing, allocation and release read and change leases. The
    // command, screenshot, devices and upload routes return canned replies whatever the method,
    // and anything else gets 404.
    HttpReply handle(const HttpRequest& request) {
        std::unique_lock lock(mutex);
        if (request.method == "GET" && request.target == "/api/lease") {
            Json list = Json::array();
            // Every listed lease is tagged with agent "mcp-server", so a client that filters by
            // agent keeps them all.
            for (const auto& id : leases) list.push_back({{"lease_id", id}, {"agent_id", "mcp-server"}});
            return {200, Json{{"leases", list}}.dump()};
        }
        if (request.method == "POST" && request.target == "/api/lease") {
            // Unlocking around the sleep lets other requests, including another allocation or a
            // waiting release, be served meanwhile. State is only touched again after relocking.
            lock.unlock();
            std::this_thread::sleep_for(allocate_delay);
            lock.lock();
            // A non-empty allocate_reply short-circuits the branch: no id is counted, nothing is
            // notified and no lease is stored. This lets tests return a reply that lacks or
            // mistypes lease_id.
            if (!allocate_reply.empty()) return {200, allocate_reply};
            std::string id = "L" + std::to_string(++allocations);
            allocated.notify_all();
            leases.push_back(id);
            return {200, Json{{"lease_id", id}, {"session", "lease-" + id}}.dump()};
        }
        if (request.method == "DELETE") {
            // Holds a release back, for at most 30 seconds, until allocations reaches
            // release_waits_for_allocations. wait_for drops the mutex while waiting so the awaited
            // allocation can proceed. With the default of 0 the predicate is already true and
            // nothing waits.
            allocated.wait_for(lock, std::chrono::seconds(30), [this] { return allocations >= release_waits_for_allocations; });
            // Any DELETE counts as a lease release. The id is whatever follows "/api/lease/"; for
            // example, "/api/lease/old-1" gives "old-1".
            std::string id = request.target.substr(std::string("/api/lease/").size());
            auto found = std::find(leases.begin(), leases.end(), id);
            if (found == leases.end()) {
                // The 404 with code lease_not_found is what the lapsed-lease test expects the
                // release tool to report and react to.
                return {404, R"({"ok":false,"error":{"code":"lease_not_found","message":"lease not found"}})"};
            }
            leases.erase(found);
            return {200, Json{{"ok", true}, {"lease_id", id}}.dump()};
        }
        if (request.target == "/api/command") return command_reply;
        if (request.target == "/api/screenshot") return {200, screenshot, "image/png"};
        if (request.target == "/api/devices") return {200, R"({"devices":[]})"};
        if (request.target == "/api/upload") return {200, R"({"installed":true})"};
        return {404, R"({"ok":false})"};
    }
};

// Owns the proxy, an HTTP server that routes every request to it, the remote app built against
// that server's URL with token "tok", and a map from tool name to handler. proxy is declared
// before http, so it is constructed first and destroyed last.
struct Harness {
    FakeProxy proxy;
    FakeHttpServer http{[this](const HttpRequest& request) { return proxy.handle(request); }};
    tw::remote::RemoteApp app;
    std::map<std::string, mcp::ToolHandler> tools;

    // The lease goes straight to build_remote_server. nullopt means no lease, "auto" turns on
    // automatic mode, and any other text, including "" and "AUTO", is used as a fixed lease id.
    explicit Harness(std::optional<std::string> lease) {
        app = tw::remote::build_remote_server(http.url(), "tok", std::move(lease));
        for (auto& tool : app.tools) tools[tool.name] = tool.handler;
    }

    // Runs one call to its end on a loop of its own.
    mcp::ToolOutcome call(const std::string& name, std::optional<Json> arguments = std::nullopt) {
        // tools.at throws std::out_of_range for an unknown name, so a misspelled tool in a case
        // fails loudly instead of being skipped.
        return tw::test::run_to_end(tools.at(name)(std::move(arguments)));
    }

    // Reads the current lease id from the server's shared lease slot. try_write must succeed,
    // which also checks that no finished call is still holding the slot's lock.
    std::optional<std::string> slot() {
        auto lock = app.server->lease_slot->lock.try_write();
        EXPECT_TRUE(lock.owns_lock());
        return app.server->lease_slot->lease_id;
    }

    // Matches the target exactly, so "/api/lease" does not catch "/api/lease/L1" and a differing
    // id or query string never matches.
    std::vector<HttpRequest> requests_to(const std::string& target) {
        std::vector<HttpRequest> out;
        for (auto& request : http.requests()) {
            if (request.target == target) out.push_back(request);
        }
        return out;
    }
};

// Returns the first content item's text for a result. For an error it returns a marker carrying
// the message, so text comparisons fail readably instead of throwing.
std::string text_of(const mcp::ToolOutcome& outcome) {
    auto* result = std::get_if<mcp::ToolResult>(&outcome);
    if (!result) return "<error " + std::get<mcp::Error>(outcome).message + ">";
    // Converting the element to std::string throws if the first content item has no text string,
    // as with an image result.
    return Json::parse(result->json)["content"][0]["text"];
}

// Returns an Error with code 0 and "<no error>" when the call succeeded, so code and message
// checks then fail instead of throwing.
mcp::Error error_of(const mcp::ToolOutcome& outcome) {
    auto* error = std::get_if<mcp::Error>(&outcome);
    return error ? *error : mcp::Error{0, "<no error>"};
}

}  // namespace

// No tool is called here, so nothing is sent to the given address. There are 52 uniquely named
// tools from lease_allocate to replay, install_app and reinstall_app share one schema object, and
// 23 tools use the empty object schema.
TEST(McpCatalogue, FiftyTwoToolsInRegistrationOrder) {
    auto app = tw::remote::build_remote_server("http://127.0.0.1:9", "tok", std::nullopt);
    ASSERT_EQ(app.tools.size(), 52u);
    EXPECT_EQ(app.tools.front().name, "lease_allocate");
    EXPECT_EQ(app.tools.back().name, "replay");
    std::map<std::string, const mcp::Tool*> by_name;
    for (const auto& tool : app.tools) by_name[tool.name] = &tool;
    EXPECT_EQ(by_name.size(), 52u);
    EXPECT_EQ(by_name["install_app"]->input_schema.get(), by_name["reinstall_app"]->input_schema.get());
    // The description's length is pinned at 212 bytes, so any edit to that text must update this
    // count.
    EXPECT_EQ(by_name["upload_and_install"]->description.size(), 212u);
    int without = 0;
    for (const auto& tool : app.tools) {
        if (tool.input_schema->dump() == R"({"properties":{},"type":"object"})") ++without;
    }
    EXPECT_EQ(without, 23);
}

struct MappingCase {
    const char* tool;
    const char* arguments;  // JSON, or nullptr for none
    const char* body;       // the CommandRequest expected on the wire
};

// Each case calls one tool under a fixed lease and expects exactly one POST to /api/command
// carrying the lease header, the bearer token and a byte-exact body. Flags come out in key byte
// order, false booleans and absent or null optionals are dropped, and empty strings are kept.
// Unsigned numbers travel as decimal text in positionals but as JSON integers in flags.
TEST(McpMapping, EveryCommandToolSendsItsCommand) {
    const MappingCase cases[] = {
        {"boot", nullptr, R"({"command":"boot","positionals":[],"flags":{"platform":"ios"},"session":null})"},
        {"boot", R"({"device":null})", R"({"command":"boot","positionals":[],"flags":{"platform":"ios"},"session":null})"},
        {"boot", R"({"device":"","headless":true,"platform":"android"})",
         R"({"command":"boot","positionals":[],"flags":{"device":"","headless":true,"platform":"android"},"session":null})"},
        {"boot", R"({"headless":false})", R"({"command":"boot","positionals":[],"flags":{"platform":"ios"},"session":null})"},
        {"ensure_simulator", R"({"device":"iPhone 16"})",
         R"({"command":"ensure-simulator","positionals":[],"flags":{"boot":true,"device":"iPhone 16"},"session":null})"},
        {"ensure_simulator", R"({"device":"iPhone 16","runtime":"18.0"})",
         R"({"command":"ensure-simulator","positionals":[],"flags":{"boot":true,"device":"iPhone 16","runtime":"18.0"},"session":null})"},
        {"apps", nullptr, R"({"command":"apps","positionals":[],"flags":{},"session":null})"},
        {"appstate", nullptr, R"({"command":"appstate","positionals":[],"flags":{},"session":null})"},
        {"session_list", nullptr, R"({"command":"session","positionals":["list"],"flags":{},"session":null})"},
        {"open_app", R"({"app":"com.a"})", R"({"command":"open","positionals":["com.a"],"flags":{"platform":"ios"},"session":null})"},
        {"open_app", R"({"app":"com.a","relaunch":true})",
         R"({"command":"open","positionals":["com.a"],"flags":{"platform":"ios","relaunch":true},"session":null})"},
        {"close_app", nullptr, R"({"command":"close","positionals":[],"flags":{},"session":null})"},
        {"close_app", R"({"app":null})", R"({"command":"close","positionals":[],"flags":{},"session":null})"},
        {"close_app", R"({"app":""})", R"({"command":"close","positionals":[""],"flags":{},"session":null})"},
        {"install_app", R"({"app":"com.a","path":"/x.ipa"})",
         R"({"command":"install","positionals":["com.a","/x.ipa"],"flags":{},"session":null})"},
        {"reinstall_app", R"({"app":"com.a","path":"/x.ipa"})",
         R"({"command":"reinstall","positionals":["com.a","/x.ipa"],"flags":{},"session":null})"},
        {"home", R"({"unrelated":1})", R"({"command":"home","positionals":[],"flags":{},"session":null})"},
        {"back", nullptr, R"({"command":"back","positionals":[],"flags":{},"session":null})"},
        {"app_switcher", nullptr, R"({"command":"app-switcher","positionals":[],"flags":{},"session":null})"},
        {"press", R"({"target":"@e5"})", R"({"command":"press","positionals":["@e5"],"flags":{},"session":null})"},
        {"press", R"({"target":""})", R"({"command":"press","positionals":[""],"flags":{},"session":null})"},
        {"long_press", R"({"target":"@e5"})", R"({"command":"long-press","positionals":["@e5"],"flags":{},"session":null})"},
        {"focus", R"({"target":"@e5"})", R"({"command":"focus","positionals":["@e5"],"flags":{},"session":null})"},
        {"fill", R"({"target":"@e5","text":"hi"})", R"({"command":"fill","positionals":["@e5","hi"],"flags":{},"session":null})"},
        {"type_text", R"({"text":"hi"})", R"({"command":"type","positionals":["hi"],"flags":{},"session":null})"},
        {"swipe", R"({"direction":"up"})", R"({"command":"swipe","positionals":["up"],"flags":{},"session":null})"},
        {"scroll", R"({"direction":"down"})", R"({"command":"scroll","positionals":["down"],"flags":{},"session":null})"},
        {"scroll_into_view", R"({"target":"@e9"})",
         R"({"command":"scrollintoview","positionals":["@e9"],"flags":{},"session":null})"},
        {"pinch", R"({"direction":"in"})", R"({"command":"pinch","positionals":["in"],"flags":{},"session":null})"},
        {"snapshot", nullptr, R"({"command":"snapshot","positionals":[],"flags":{"i":true},"session":null})"},
        {"diff_snapshot", nullptr, R"({"command":"diff","positionals":["snapshot"],"flags":{},"session":null})"},
        {"find", R"({"query":"OK"})", R"({"command":"find","positionals":["OK"],"flags":{},"session":null})"},
        {"get", R"({"property":"text","target":"@e1"})",
         R"({"command":"get","positionals":["text","@e1"],"flags":{},"session":null})"},
        {"is_element", R"({"condition":"visible","target":"@e1"})",
         R"({"command":"is","positionals":["visible","@e1"],"flags":{},"session":null})"},
        {"wait", R"({"target":"@e1"})", R"({"command":"wait","positionals":["@e1"],"flags":{"timeout":10},"session":null})"},
        {"wait", R"({"target":"@e1","timeout":0})", R"({"command":"wait","positionals":["@e1"],"flags":{"timeout":0},"session":null})"},
        {"alert", R"({"action":"accept"})", R"({"command":"alert","positionals":["accept"],"flags":{},"session":null})"},
        {"clipboard_read", nullptr, R"({"command":"clipboard","positionals":["read"],"flags":{},"session":null})"},
        {"clipboard_write", R"({"text":"x"})", R"({"command":"clipboard","positionals":["write","x"],"flags":{},"session":null})"},
        {"settings", R"({"setting":"wifi","value":"on"})",
         R"({"command":"settings","positionals":["wifi","on"],"flags":{},"session":null})"},
        {"settings", R"({"setting":"permission","value":"grant","permission":"camera"})",
         R"({"command":"settings","positionals":["permission","grant","camera"],"flags":{},"session":null})"},
        {"logs_path", nullptr, R"({"command":"logs","positionals":["path"],"flags":{},"session":null})"},
        {"logs_start", nullptr, R"({"command":"logs","positionals":["start"],"flags":{},"session":null})"},
        {"logs_stop", nullptr, R"({"command":"logs","positionals":["stop"],"flags":{},"session":null})"},
        {"logs_clear", nullptr, R"({"command":"logs","positionals":["clear"],"flags":{},"session":null})"},
        {"logs_mark", nullptr, R"({"command":"logs","positionals":["mark"],"flags":{},"session":null})"},
        {"logs_doctor", nullptr, R"({"command":"logs","positionals":["doctor"],"flags":{},"session":null})"},
        {"network_dump", nullptr, R"({"command":"network","positionals":["dump","50","summary"],"flags":{},"session":null})"},
        {"network_dump", R"({"limit":0,"detail":"all"})",
         R"({"command":"network","positionals":["dump","0","all"],"flags":{},"session":null})"},
        {"network_dump", R"({"limit":18446744073709551615})",
         R"({"command":"network","positionals":["dump","18446744073709551615","summary"],"flags":{},"session":null})"},
        {"network_log", nullptr, R"({"command":"network","positionals":["log"],"flags":{},"session":null})"},
        {"perf", nullptr, R"({"command":"perf","positionals":[],"flags":{},"session":null})"},
        {"trace_start", nullptr, R"({"command":"trace","positionals":["start"],"flags":{},"session":null})"},
        {"trace_stop", nullptr, R"({"command":"trace","positionals":["stop"],"flags":{},"session":null})"},
        {"push_file", R"({"source":"/a","destination":"/b"})",
         R"({"command":"push","positionals":["/a","/b"],"flags":{},"session":null})"},
        {"trigger_app_event", R"({"event":"open"})",
         R"({"command":"trigger-app-event","positionals":["open"],"flags":{},"session":null})"},
        {"trigger_app_event", R"({"event":"open","payload":"{\"a\":1}"})",
         R"({"command":"trigger-app-event","positionals":["open","{\"a\":1}"],"flags":{},"session":null})"},
        {"batch", R"({"steps":"[]"})", R"({"command":"batch","positionals":[],"flags":{"steps-file":"[]"},"session":null})"},
        {"replay", R"({"path":"a.tw"})", R"({"command":"replay","positionals":["a.tw"],"flags":{},"session":null})"},
        {"replay", R"({"path":"a.tw","update":true})",
         R"({"command":"replay","positionals":["a.tw"],"flags":{"u":true},"session":null})"},
    };
    Harness harness(std::string("LEASE-1"));
    std::set<std::string> covered;
    for (const auto& c : cases) {
        // The recorded requests are cleared before each case, so requests() holds only this call's
        // traffic.
        harness.http.clear();
        std::optional<Json> arguments;
        if (c.arguments) arguments = Json::parse(c.arguments);
        auto outcome = harness.call(c.tool, arguments);
        // The canned {"ok":true} reply comes back pretty-printed with a two-space indent and a
        // newline after each bracket.
        ASSERT_EQ(text_of(outcome), "{\n  \"ok\": true\n}") << c.tool;
        auto requests = harness.http.requests();
        ASSERT_EQ(requests.size(), 1u) << c.tool;
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].target, "/api/command");
        EXPECT_EQ(requests[0].header("x-lease-id"), "LEASE-1");
        EXPECT_EQ(requests[0].header("authorization"), "Bearer tok");
        EXPECT_EQ(requests[0].body, c.body) << c.tool << " " << (c.arguments ? c.arguments : "");
        covered.insert(c.tool);
    }
    // There are 46 distinct tool names among the cases. The other six of the 52 (the three lease
    // tools, screenshot, devices and upload_and_install) are exercised by the tests below.
    EXPECT_EQ(covered.size(), 46u);
}

// A decode failure yields code -32602, the JSON-RPC invalid-params code, and no HTTP request is
// sent. upload_and_install with a non-string path fails the same way before any file is read.
TEST(McpMapping, BadArgumentsSendNothing) {
    Harness harness(std::string("LEASE-1"));
    auto error = error_of(harness.call("press"));
    EXPECT_EQ(error.code, -32602);
    EXPECT_EQ(error.message, "failed to deserialize parameters: missing field `target`");
    EXPECT_EQ(error_of(harness.call("upload_and_install", Json{{"path", 1}})).code, -32602);
    EXPECT_TRUE(harness.http.requests().empty());
}

// pretty_reply uses a two-space indent, sorted keys, escapes for control characters, raw UTF-8 for
// other text, and {} or [] for empty containers.
TEST(McpResultForms, PrettyReplies) {
    EXPECT_EQ(tw::remote::pretty_reply(Json::object()), "{}");
    EXPECT_EQ(tw::remote::pretty_reply(Json("text")), "\"text\"");
    EXPECT_EQ(tw::remote::pretty_reply(Json::parse(R"({"b":[1,[2,{}],[]],"a":"é\n"})")),
              "{\n  \"a\": \"é\\n\",\n  \"b\": [\n    1,\n    [\n      2,\n      {}\n    ],\n    []\n  ]\n}");
    EXPECT_EQ(tw::remote::pretty_reply(Json::parse("1.5")), "1.5");
    // Other numbers in the shortest form that reads back, the exponent without sign or padding.
    EXPECT_EQ(tw::remote::pretty_reply(Json::parse(R"({"big":1e300,"small":1E-7,"whole":10.0,"neg":-2.5e-6})")),
              "{\n  \"big\": 1e300,\n  \"neg\": -2.5e-6,\n  \"small\": 1e-7,\n  \"whole\": 10.0\n}");
    // The result built straight from the value is the text result of its pretty reply, byte for byte.
    for (const Json& value : {Json::parse(R"({"b":[1,[2,{}],[]],"a":"é\n\"q\" \\ \u0001\t"})"), Json("text"), Json::array(),
                              Json(std::string("bad \xff utf-8")), Json::parse("[-0.0,1e300,18446744073709551615]")}) {
        // pretty_result must match text_result of pretty_reply for awkward values: control
        // characters, invalid UTF-8, -0.0, a large exponent and the largest u64. The failure
        // message dumps with replace, so invalid UTF-8 does not throw there.
        EXPECT_EQ(tw::remote::pretty_result(value).json, mcp::text_result(tw::remote::pretty_reply(value)).json)
            << value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

// Large replies and screenshots are decoded, rendered and encoded off the loop: the same results as in
// place. A small reply whose pretty text is large (deep nesting) is rendered off the loop too.
TEST(McpResultForms, LargeRepliesGiveTheSameResultsOffTheLoop) {
    Json flat = Json::array();
    // 5000 objects of three fields each make a reply large enough to be handled off the loop.
    for (int i = 0; i < 5000; ++i) flat.push_back({{"id", i}, {"name", "Button é " + std::to_string(i)}, {"on", i % 2 == 0}});
    Json deep(Json::array_t(1000, Json(0)));  // 2 KB of JSON, 200 KB of pretty text
    // Each pass wraps the previous value in a new two-element array, adding 100 levels of nesting
    // that make the pretty text far larger than the JSON.
    for (int level = 0; level < 100; ++level) deep = Json::array({deep, level});
    Harness harness(std::string("LEASE-1"));
    for (const Json& reply : {Json{{"data", flat}}, deep}) {
        harness.proxy.command_reply = {200, reply.dump()};
        EXPECT_EQ(text_of(harness.call("home")), tw::remote::pretty_reply(reply));
    }
    // A failed command's message carries the status line and the whole body re-serialized
    // compactly by tw::json::write, even when that body is large.
    harness.proxy.command_reply = {500, Json{{"data", flat}}.dump()};
    EXPECT_EQ(error_of(harness.call("home")).message,
              "command failed (HTTP 500 Internal Server Error): " + tw::json::write(Json{{"data", flat}}));
    // 300000 bytes are served; the image result must equal one built in place from their base64
    // encoding.
    harness.proxy.screenshot = std::string(300000, '\x89');
    EXPECT_EQ(std::get<mcp::ToolResult>(harness.call("screenshot")).json,
              mcp::image_result(tw::base64_encode(harness.proxy.screenshot), "image/png").json);
}

// screenshot returns an image result holding the base64 of the served bytes. devices is sent
// without a lease header. upload_and_install reads the local file first, so a missing path fails
// with the OS error and sends no upload.
TEST(McpDeviceTools, ScreenshotDevicesAndUpload) {
    Harness harness(std::string("LEASE-1"));
    auto shot = harness.call("screenshot");
    EXPECT_EQ(std::get<mcp::ToolResult>(shot).json, R"({"content":[{"type":"image","data":"iVBORw==","mimeType":"image/png"}],"isError":false})");
    EXPECT_EQ(text_of(harness.call("devices")), "{\n  \"devices\": []\n}");
    EXPECT_FALSE(harness.requests_to("/api/devices").at(0).has_header("x-lease-id"));

    EXPECT_EQ(error_of(harness.call("upload_and_install", Json{{"path", "/nonexistent/App.ipa"}})).message,
              "No such file or directory (os error 2)");
    EXPECT_TRUE(harness.requests_to("/api/upload").empty());
    std::string path = "/tmp/tw-mcp-tools-test-upload.apk";
    // The temporary ofstream is flushed and closed at the end of this statement, so the file
    // already holds "apk" when the tool reads it.
    std::ofstream(path) << "apk";
    EXPECT_EQ(text_of(harness.call("upload_and_install", Json{{"path", path}})), "{\n  \"installed\": true\n}");
    std::remove(path.c_str());
}

// A non-2xx command reply becomes code -32603 with status, reason phrase and the body
// re-serialized with sorted keys. A 422 with code daemon_error leaves the lease in place.
TEST(McpDeviceTools, CommandErrorsCarryStatusAndBody) {
    Harness harness(std::string("LEASE-1"));
    harness.proxy.command_reply = {422, R"({"ok":false,"error":{"message":"bad","code":"daemon_error"}})"};
    auto error = error_of(harness.call("home"));
    EXPECT_EQ(error.code, -32603);
    EXPECT_EQ(error.message,
              R"(command failed (HTTP 422 Unprocessable Entity): {"error":{"code":"daemon_error","message":"bad"},"ok":false})");
    EXPECT_EQ(harness.slot(), std::optional<std::string>("LEASE-1"));
}

// With no lease and no automatic mode, lease-bound tools fail before any request, and
// lease_release reports "no active lease". devices still works because it needs no lease.
TEST(McpLease, NoLeaseWithoutAutomaticMode) {
    Harness harness(std::nullopt);
    auto error = error_of(harness.call("home"));
    EXPECT_EQ(error.code, -32603);
    EXPECT_EQ(error.message, "No lease. Set TW_REMOTE_LEASE or call lease_allocate first.");
    EXPECT_EQ(error_of(harness.call("screenshot")).message, error.message);
    EXPECT_EQ(error_of(harness.call("lease_release")).message, "no active lease");
    EXPECT_TRUE(harness.http.requests().empty());
    EXPECT_EQ(text_of(harness.call("devices")), "{\n  \"devices\": []\n}");
}

TEST(McpLease, FixedLeaseNeverTouchesLeaseRoutes) {
    // Only the lowercase "auto" turns on automatic mode, so "AUTO" is used as a fixed id and no
    // lease route is ever called.
    Harness harness(std::string("AUTO"));  // another letter case: a lease id
    EXPECT_FALSE(harness.app.server->auto_lease);
    harness.call("home");
    harness.call("snapshot");
    for (const auto& request : harness.http.requests()) {
        EXPECT_EQ(request.target, "/api/command");
        EXPECT_EQ(request.header("x-lease-id"), "AUTO");
    }
    Harness empty(std::string(""));
    // An empty string is stored as a lease id; it is not treated as no lease.
    EXPECT_EQ(empty.slot(), std::optional<std::string>(""));
}

// In automatic mode the slot starts empty. The first lease-bound call lists leases, deletes each
// listed one in order, allocates with agent "mcp-server" and no platform, then sends the command
// with the new id. The next call reuses that id with a single request.
TEST(McpLease, AutomaticAllocationReleasesStaleLeasesFirst) {
    Harness harness(std::string("auto"));
    EXPECT_TRUE(harness.app.server->auto_lease);
    EXPECT_FALSE(harness.slot());
    harness.proxy.leases = {"old-1", "old-2"};
    text_of(harness.call("home"));
    auto requests = harness.http.requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].method + " " + requests[0].target, "GET /api/lease");
    EXPECT_EQ(requests[1].method + " " + requests[1].target, "DELETE /api/lease/old-1");
    EXPECT_EQ(requests[2].method + " " + requests[2].target, "DELETE /api/lease/old-2");
    EXPECT_EQ(requests[3].method + " " + requests[3].target, "POST /api/lease");
    EXPECT_EQ(requests[3].body, R"({"agent_id":"mcp-server"})");
    EXPECT_EQ(requests[4].target, "/api/command");
    EXPECT_EQ(requests[4].header("x-lease-id"), "L1");
    EXPECT_EQ(harness.slot(), std::optional<std::string>("L1"));
    harness.http.clear();
    harness.call("home");
    EXPECT_EQ(harness.http.requests().size(), 1u);
}

// Three threads call at once while allocation takes 100 ms. They share one listing and one
// allocation, and every command carries L1.
TEST(McpLease, ConcurrentCallsCauseOneAllocation) {
    Harness harness(std::string("auto"));
    harness.proxy.allocate_delay = std::chrono::milliseconds(100);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&] { harness.call("home"); });
    for (auto& thread : threads) thread.join();
    // The exact-target match counts GET and POST on /api/lease. No DELETE appears, because the
    // proxy starts with no leases to release.
    EXPECT_EQ(harness.requests_to("/api/lease").size(), 2u);  // one list, one allocation
    auto commands = harness.requests_to("/api/command");
    ASSERT_EQ(commands.size(), 3u);
    for (const auto& command : commands) EXPECT_EQ(command.header("x-lease-id"), "L1");
}

// A lease_id that is not a string fails the allocation and stores nothing, so automatic mode sends
// no command. A failed manual lease_allocate keeps the lease already in the slot.
TEST(McpLease, AllocationWithoutLeaseIdFails) {
    Harness harness(std::string("auto"));
    harness.proxy.allocate_reply = R"({"lease_id":5})";
    auto error = error_of(harness.call("home"));
    EXPECT_EQ(error.message, "allocate response missing lease_id");
    EXPECT_FALSE(harness.slot());
    EXPECT_TRUE(harness.requests_to("/api/command").empty());

    Harness manual(std::string("KEEP"));
    manual.proxy.allocate_reply = R"({"ok":true})";
    EXPECT_EQ(error_of(manual.call("lease_allocate")).message, "allocate response missing lease_id");
    EXPECT_EQ(manual.slot(), std::optional<std::string>("KEEP"));
}

TEST(McpLease, AllocateReleaseAndList) {
    Harness harness(std::nullopt);
    auto allocated = text_of(harness.call("lease_allocate"));
    EXPECT_EQ(allocated, "{\n  \"lease_id\": \"L1\",\n  \"session\": \"lease-L1\"\n}");
    // With no platform argument, lease_allocate sends platform "ios". An empty platform is left
    // out of the body entirely.
    EXPECT_EQ(harness.requests_to("/api/lease").at(0).body, R"({"agent_id":"mcp-server","platform":"ios"})");
    harness.call("lease_allocate", Json{{"platform", ""}});
    EXPECT_EQ(harness.requests_to("/api/lease").at(1).body, R"({"agent_id":"mcp-server"})");
    // Each allocation replaces the slot, so the second one, L2, is current while the proxy still
    // lists L1.
    EXPECT_EQ(harness.slot(), std::optional<std::string>("L2"));

    EXPECT_NE(text_of(harness.call("lease_list")).find("\"L1\""), std::string::npos);
    // lease_release releases the slot's lease, prefixes the proxy's pretty reply with a "Lease ...
    // released." line, then empties the slot.
    EXPECT_EQ(text_of(harness.call("lease_release")),
              "Lease L2 released.\n{\n  \"lease_id\": \"L2\",\n  \"ok\": true\n}");
    EXPECT_FALSE(harness.slot());
    EXPECT_EQ(error_of(harness.call("home")).message, "No lease. Set TW_REMOTE_LEASE or call lease_allocate first.");
}

TEST(McpLease, LapsedLeaseIsForgotten) {
    // A release the proxy refuses because it no longer knows the lease clears the slot.
    Harness harness(std::string("gone"));
    // The proxy answers 404 lease_not_found for the unknown id "gone". The tool still returns the
    // error, with status, reason and compact body.
    auto error = error_of(harness.call("lease_release"));
    EXPECT_EQ(error.message,
              R"(release lease failed (HTTP 404 Not Found): {"error":{"code":"lease_not_found","message":"lease not found"},"ok":false})");
    EXPECT_FALSE(harness.slot());

    // A command that finds the lease gone clears it too, and automatic mode then allocates afresh.
    Harness automatic(std::string("auto"));
    automatic.call("home");
    EXPECT_EQ(automatic.slot(), std::optional<std::string>("L1"));
    // A command refused with 409 lease_expired returns code -32603 and clears the slot. The next
    // call in automatic mode goes through listing and allocation again and ends up holding L2.
    automatic.proxy.command_reply = {409, R"({"ok":false,"error":{"code":"lease_expired","message":"expired"}})"};
    EXPECT_EQ(error_of(automatic.call("home")).code, -32603);
    EXPECT_FALSE(automatic.slot());
    automatic.proxy.command_reply = {200, R"({"ok":true})"};
    automatic.call("home");
    EXPECT_EQ(automatic.slot(), std::optional<std::string>("L2"));

    // Other refusals leave the slot alone.
    Harness other(std::string("L9"));
    // A 403 forbidden refusal leaves the slot as it was.
    other.proxy.command_reply = {403, R"({"ok":false,"error":{"code":"forbidden","message":"no"}})"};
    other.call("home");
    EXPECT_EQ(other.slot(), std::optional<std::string>("L9"));
}

// The release of L1 is held at the proxy until a second allocation has been made. When the release
// completes it must not clear the slot, which by then holds L2.
TEST(McpLease, ReleaseKeepsANewerLease) {
    Harness harness(std::nullopt);
    harness.call("lease_allocate");  // L1
    harness.proxy.release_waits_for_allocations = 2;
    std::thread release([&] { EXPECT_EQ(text_of(harness.call("lease_release")).rfind("Lease L1 released.", 0), 0u); });
    // Wait until the release of L1 has reached the proxy, then let L2 land while it waits there (its
    // answer waits for that allocation).
    while (harness.requests_to("/api/lease/L1").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    harness.call("lease_allocate");
    release.join();
    EXPECT_EQ(harness.slot(), std::optional<std::string>("L2"));
}

// Keeps only string lease_id values of object elements, in order. A numeric lease_id, an object
// without lease_id, a bare string element and a non-array input contribute nothing.
TEST(McpLease, CollectLeaseIds) {
    auto ids = tw::remote::collect_lease_ids(
        Json::parse(R"([{"lease_id":"a"},{"lease_id":5},{"x":1},"s",{"lease_id":"b"}])"));
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(tw::remote::collect_lease_ids(Json::object()).empty());
}
