// The command, devices and screenshot routes of the real tw_proxy against the npx stand-in, and what a
// dropped request of theirs (or of the upload route) leaves behind.
#include <signal.h>

#include <thread>

#include "lease_fixture.hpp"

namespace tw::test {
namespace {

using nlohmann::json;
using Argv = std::vector<std::string>;

// One proxy and one lease are shared by every test in the suite; take_runs drains the recorded
// tool runs so each test sees only its own, and TearDown puts the tool mode back to "ok" so a
// failure mode never reaches the next test.
class CommandRoutes : public testing::Test {
protected:
    static void SetUpTestSuite() {
        proxy_ = new LeaseProxy();
        lease_ = proxy_->allocate("owner");
        // Drains the runs made while allocating, so the record starts empty.
        proxy_->take_runs();
    }
    static void TearDownTestSuite() { delete proxy_; }
    void SetUp() override { proxy_->take_runs(); }
    void TearDown() override { proxy_->set_tool_mode("ok"); }

    // The arguments the proxy appends to every leased run: JSON output, a state directory named
    // after the lease inside the proxy's temporary directory, and a session named "lease-" plus
    // the id.
    static Argv tail(const std::string& lease_id) {
        return {"--json", "--state-dir", (proxy_->tmp() / ("tw-lease-" + lease_id)).string(), "--session",
                "lease-" + lease_id};
    }
    // Builds a whole recorded argv: "tapwell", the given words, then the fixture lease's tail, so
    // {"tap"} ends with "--session", "lease-<id>".
    static Argv expected_argv(Argv head) {
        head.insert(head.begin(), "tapwell");
        for (auto& arg : tail(lease_)) head.push_back(arg);
        return head;
    }

    static inline LeaseProxy* proxy_ = nullptr;
    static inline std::string lease_;
};

TEST_F(CommandRoutes, ArgumentsReachTheToolInOrderWithTheLeasesStateAndSession) {
    auto other = proxy_->allocate("other-agent");
    proxy_->take_runs();
    // The body names the other lease's session, yet the run must carry the header's lease, so a
    // body cannot pick another lease's session.
    json body = {{"command", "swipe"},
                 {"positionals", {"-5", "two words"}},
                 {"flags", {{"b", true}, {"a", 1.5}, {"aa", "-x"}, {"off", false}, {"n", nullptr}, {"list", {1, "x"}}}},
                 {"session", "lease-" + other}};
    auto reply = proxy_->command(lease_, body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto runs = proxy_->take_runs();
    ASSERT_EQ(runs.size(), 1u);
    // Positionals keep their order; flags follow by key (a, aa, b, list, n), one dash for
    // one-letter names and two otherwise; true gives a bare flag, false is dropped, null becomes
    // the word null and an array its compact JSON.
    EXPECT_EQ(runs[0], expected_argv({"swipe", "-5", "two words", "-a", "1.5", "--aa", "-x", "-b", "--list",
                                      R"([1,"x"])", "-n", "null"}));
    // The reply's args list starts at the command word, without the program name.
    EXPECT_EQ(json::parse(reply.body)["args"][0], "swipe");
}

TEST_F(CommandRoutes, ToolOutputBecomesReplyOrError) {
    struct Case {
        const char* mode;
        int status;
        std::string body_or_message;
    };
    const Case cases[] = {
        {"messy-json", 200, R"({"alpha":{"b":[1,2.5],"y":2},"zeta":1})"},
        {"array", 200, "[1,2,3]"},
        {"fail-json", 502, "daemon error: device busy"},
        {"fail-text", 502, "daemon error: no such app"},
        {"not-json", 502, "daemon error: invalid JSON output from tapwell"},
        {"exit-error", 502, "daemon error: Error: device busy"},
    };
    // A 200 body is the tool's JSON in compact form with sorted keys; each failure mode becomes
    // 502 with code daemon_error and the tool's message after "daemon error: ".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        proxy_->set_tool_mode(c.mode);
        auto reply = proxy_->command(lease_, {{"command", "tap"}, {"positionals", {"ok"}}, {"flags", json::object()}});
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(reply.body, c.body_or_message);
        } else {
            EXPECT_EQ(error_of(reply), std::make_pair(std::string("daemon_error"), c.body_or_message));
        }
    }
}

TEST_F(CommandRoutes, RefusalsComeInOrderAndRunNothing) {
    // flags_of and positional build otherwise valid tap bodies, so each case trips a single check.
    auto flags_of = [](json flags) { return json{{"command", "tap"}, {"positionals", json::array()}, {"flags", flags}}; };
    auto positional = [](std::string arg) {
        return json{{"command", "tap"}, {"positionals", {arg}}, {"flags", json::object()}};
    };
    struct Case {
        const char* name;
        json body;
        std::optional<std::string> lease_header;
        int status;
        std::string code, message;
    };
    // The first case shows the command word is checked before the lease header; names match
    // exactly, so case or a trailing space still refuse; a non-ASCII header counts as missing
    // while an empty one is looked up and not found; reserved words are refused inside arrays too.
    const std::vector<Case> cases = {
        {"forbidden word before a missing header", {{"command", "rm"}, {"positionals", json::array()}, {"flags", json::object()}},
         std::nullopt, 403, "forbidden_command", "command not allowed: rm"},
        {"case matters", {{"command", "Boot"}, {"positionals", json::array()}, {"flags", json::object()}}, lease_, 403,
         "forbidden_command", "command not allowed: Boot"},
        {"trailing space", {{"command", "boot "}, {"positionals", json::array()}, {"flags", json::object()}}, lease_,
         403, "forbidden_command", "command not allowed: boot "},
        {"missing lease header", flags_of(json::object()), std::nullopt, 400, "lease_required",
         "lease required: X-Lease-Id header missing"},
        {"non-ASCII lease header", flags_of(json::object()), "\xc3\xa9", 400, "lease_required",
         "lease required: X-Lease-Id header missing"},
        {"empty lease id", flags_of(json::object()), "", 404, "lease_not_found", "lease_not_found: "},
        {"unknown lease", flags_of(json::object()), "abc", 404, "lease_not_found", "lease_not_found: abc"},
        {"flag json", flags_of({{"json", false}}), lease_, 400, "bad_request", "bad request: flag not allowed"},
        {"flag state-dir", flags_of({{"state-dir", "/"}}), lease_, 400, "bad_request", "bad request: flag not allowed"},
        {"flag session", flags_of({{"session", "x"}}), lease_, 400, "bad_request", "bad request: flag not allowed"},
        {"flag with dash", flags_of({{"-x", 1}}), lease_, 400, "bad_request", "bad request: flag not allowed"},
        {"flag with equals", flags_of({{"a=b", 1}}), lease_, 400, "bad_request", "bad request: flag not allowed"},
        {"flag with space", flags_of({{"a b", 1}}), lease_, 400, "bad_request", "bad request: flag not allowed"},
        {"empty flag", flags_of({{"", 1}}), lease_, 400, "bad_request", "bad request: flag not allowed"},
        {"positional --", positional("--"), lease_, 400, "bad_request", "bad request: positional argument not allowed"},
        {"positional --session=x", positional("--session=x"), lease_, 400, "bad_request",
         "bad request: positional argument not allowed"},
        {"positional --state-dir", positional("--state-dir"), lease_, 400, "bad_request",
         "bad request: positional argument not allowed"},
        {"positional with NUL", positional(std::string("a\0b", 3)), lease_, 400, "bad_request",
         "bad request: positional argument not allowed"},
        {"flag value with NUL", flags_of({{"t", std::string("v\0w", 3)}}), lease_, 400, "bad_request",
         "bad request: flag not allowed"},
        {"array flag element with NUL", flags_of({{"t", {"x", std::string("v\0w", 3)}}}), lease_, 400,
         "bad_request", "bad request: flag not allowed"},
        {"flag value --", flags_of({{"i", "--"}}), lease_, 400, "bad_request", "bad request: flag not allowed"},
        {"flag value --session=", flags_of({{"i", "--session=lease-other"}}), lease_, 400, "bad_request",
         "bad request: flag not allowed"},
        {"flag value --state-dir", flags_of({{"i", "--state-dir"}}), lease_, 400, "bad_request",
         "bad request: flag not allowed"},
        {"array flag element --", flags_of({{"i", {"a", "--"}}}), lease_, 400, "bad_request",
         "bad request: flag not allowed"},
    };
    // Drains earlier runs so the emptiness check below covers only these requests.
    proxy_->take_runs();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Headers headers;
        if (c.lease_header) headers.push_back({"X-Lease-Id", *c.lease_header});
        auto reply = proxy_->post_json("/api/command", c.body, headers);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(error_of(reply), std::make_pair(c.code, c.message));
    }
    EXPECT_TRUE(proxy_->take_runs().empty()) << "no refusal starts the tool";

    // What passes: underscores in flag names, dashes in values, "--" inside ordinary text, option
    // words that are not ours, and NUL or "--" deeper inside an object value (written as JSON).
    json passing = flags_of({{"under_score", "-v"},
                             {"k", "hello -- world"},
                             {"l", {"--all", "x --session y"}},
                             {"o", {{"k", "--"}}}});
    // "--verbose" passes as a positional: only "--" itself and the proxy's own option words are
    // refused there.
    passing["positionals"] = {"--verbose", "a -- b"};
    // Header names match regardless of case and only the first X-Lease-Id value is used, so the
    // second changes nothing.
    auto passed = proxy_->post_json("/api/command", passing,
                                    {{"x-lease-id", lease_}, {"X-Lease-Id", "ignored-second-value"}});
    EXPECT_EQ(passed.status, 200) << passed.body;
    auto runs = proxy_->take_runs();
    ASSERT_EQ(runs.size(), 1u);
    // Array and object flag values go to the tool as compact JSON text, which is why the "--"
    // nested in the object is not refused.
    EXPECT_EQ(runs[0], expected_argv({"tap", "--verbose", "a -- b", "-k", "hello -- world", "-l",
                                      R"(["--all","x --session y"])", "-o", R"({"k":"--"})", "--under_score", "-v"}));
}

TEST_F(CommandRoutes, DevicesRunsWithoutLease) {
    auto reply = proxy_->request("GET", "/api/devices");
    ASSERT_EQ(reply.status, 200);
    auto runs = proxy_->take_runs();
    ASSERT_EQ(runs.size(), 1u);
    // Devices runs take no lease, so their argv has no state directory or session, only --json.
    EXPECT_EQ(runs[0], (Argv{"tapwell", "devices", "--json"}));
    proxy_->set_tool_mode("array");
    EXPECT_EQ(proxy_->request("GET", "/api/devices").body, "[1,2,3]");
    proxy_->set_tool_mode("fail-text");
    auto failed = proxy_->request("GET", "/api/devices");
    EXPECT_EQ(failed.status, 502);
    EXPECT_EQ(error_of(failed).second, "daemon error: no such app");
    // Without the auth header that proxy_->request supplies, the same route answers 401.
    EXPECT_EQ(http_request(proxy_->port(), "GET", "/api/devices").status, 401);
}

TEST_F(CommandRoutes, ScreenshotSendsThePngAndLeavesNoFile) {
    // The body and its text/plain type are ignored; a screenshot needs only the lease.
    auto reply = proxy_->request("POST", "/api/screenshot", {{"X-Lease-Id", lease_}, {"Content-Type", "text/plain"}},
                                 std::string(10000, 'x'));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("content-type"), "image/png");
    // The reply starts with the eight-byte PNG signature.
    EXPECT_EQ(reply.body.substr(0, 8), "\x89PNG\r\n\x1a\n");
    auto runs = proxy_->take_runs();
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_GE(runs[0].size(), 4u);
    // Index 3 is the output path: tapwell, screenshot, --out, path.
    const std::string out = runs[0][3];
    EXPECT_EQ(runs[0], expected_argv({"screenshot", "--out", out}));
    EXPECT_EQ(std::filesystem::path(out).parent_path(), proxy_->tmp());
    // The name holds 36 characters between "screenshot-" and ".png".
    EXPECT_EQ(std::filesystem::path(out).filename().string().size(), std::string("screenshot-.png").size() + 36);
    // No screenshot file remains once the reply has come back.
    EXPECT_TRUE(proxy_->temp_entries("screenshot-").empty());
}

TEST_F(CommandRoutes, ScreenshotFailuresLeaveNoFileBehind) {
    struct Case {
        const char* mode;
        int status;
        std::string code;
    };
    // A FIFO or a folder at the path is a failed read at once: the eight requests hold no thread.
    const Case cases[] = {{"no-file", 500, "internal"},       {"fail-with-file", 502, "daemon_error"},
                          {"not-json", 502, "daemon_error"},  {"fifo-out", 500, "internal"},
                          {"folder-out", 500, "internal"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        proxy_->set_tool_mode(c.mode);
        // Eight simultaneous requests per mode check that concurrent failures each get their own
        // status and code and that none leaves a file.
        std::vector<std::thread> burst;
        // Atomic because all eight threads increment it.
        std::atomic<int> matched = 0;
        for (int i = 0; i < 8; ++i)
            burst.emplace_back([&] {
                auto reply = proxy_->request("POST", "/api/screenshot", {{"X-Lease-Id", lease_}});
                if (reply.status == c.status && error_of(reply).first == c.code) ++matched;
            });
        for (auto& t : burst) t.join();
        EXPECT_EQ(matched, 8);
        EXPECT_TRUE(proxy_->temp_entries("screenshot-").empty());
    }
    // Without a lease header the route answers 400, and an unknown lease gets 404, as for
    // commands.
    EXPECT_EQ(proxy_->request("POST", "/api/screenshot").status, 400);
    EXPECT_EQ(proxy_->request("POST", "/api/screenshot", {{"X-Lease-Id", "gone"}}).status, 404);
}

TEST_F(CommandRoutes, ToolRunsGetOnlyTheirStandardStreams) {
    // The listener and this idle connection are open in the proxy while the tool runs.
    OpenConnection idle(proxy_->port());
    ASSERT_TRUE(idle.connected());
    struct Case {
        const char* method;
        const char* target;
        json body;
    } cases[] = {
        {"POST", "/api/command", {{"command", "tap"}, {"positionals", json::array()}, {"flags", json::object()}}},
        {"POST", "/api/screenshot", nullptr},
        {"GET", "/api/devices", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        Headers headers = {{"X-Lease-Id", lease_}};
        if (!c.body.is_null()) headers.push_back({"Content-Type", "application/json"});
        auto reply = proxy_->request(c.method, c.target, headers, c.body.is_null() ? "" : c.body.dump());
        EXPECT_EQ(reply.status, 200) << reply.body;
        auto runs = proxy_->take_run_entries();
        ASSERT_EQ(runs.size(), 1u);
        // Each run records its open descriptors; only 0, 1 and 2 means neither the listener nor
        // the idle connection's socket reached the tool.
        EXPECT_EQ(runs[0]["fds"], json({0, 1, 2}));
    }
}

// A device tool starts helpers that outlive the command (a session daemon). They must hold nothing of
// the proxy's: once the proxy is gone, its port is free for the next one.
TEST(ToolHelpers, DoNotKeepTheProxysPort) {
    int port = 0;
    int helper = 0;
    {
        LeaseProxy first;
        port = first.port();
        auto lease = first.allocate();
        first.set_tool_mode("helper");
        auto reply = first.command(lease, {{"command", "tap"}, {"positionals", json::array()}, {"flags", json::object()}});
        ASSERT_EQ(reply.status, 200) << reply.body;
        // The helper's pid comes back in the reply body; zero means none was reported.
        helper = json::parse(reply.body).value("helper_pid", 0);
        ASSERT_GT(helper, 0);
    }  // the proxy is killed here; the helper runs on
    std::unique_ptr<LeaseProxy> second;
    // Binding the same port while the helper still lives is the check: a helper holding a copy of
    // the old listener would block it.
    EXPECT_NO_THROW(second = std::make_unique<LeaseProxy>(std::vector<std::string>{"--port", std::to_string(port)}));
    ::kill(helper, SIGKILL);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->request("GET", "/health").status, 200);
}

}  // namespace
}  // namespace tw::test

namespace tw::test {

// Clients that go away while their device tool runs drop their requests: their sockets are freed at
// once while the tools run on; once the tools end, no child, screenshot file or upload folder is left.
TEST(DroppedRequests, FreeTheirSocketsAtOnceAndLeaveNothingOnceTheToolsEnd) {
    constexpr std::size_t clients = 20;
    // While this file exists the tool runs finish; removing it holds each new run until it is
    // created again.
    const std::string gate = "/tmp/tw-lease-gate-" + std::to_string(getpid());
    std::ofstream{gate};  // open while the proxy starts (its start-up check runs the tool)
    LeaseProxy proxy({}, {{"TW_FAKE_TAPWELL_GATE", gate}});
    const pid_t pid = proxy.proxy().process().pid();
    const std::string lease = proxy.allocate("leaver");
    // Baseline socket count, taken after allocate with no client connected.
    const std::size_t sockets_before = open_sockets(pid);
    // Requests are written by hand on raw connections so they can be closed while their tools
    // still run.
    const std::string head = "Host: x\r\nAuthorization: " + proxy.proxy().auth_header() + "\r\nX-Lease-Id: " + lease +
                             "\r\n";
    const std::string command = R"({"command":"tap","positionals":["1","2"],"flags":{}})";
    const std::string upload = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.ipa\"\r\n\r\n"
                               "app\r\n--b--\r\n";
    struct Case {
        std::string name;
        std::string request;
        std::string left_behind;   // the prefix of what the route keeps in the temporary directory
        std::size_t held;          // how many of those there are while the tools wait
    } cases[] = {
        {"command", "POST /api/command HTTP/1.1\r\n" + head + "Content-Type: application/json\r\nContent-Length: " +
                        std::to_string(command.size()) + "\r\n\r\n" + command, "", 0},
        {"screenshot", "POST /api/screenshot HTTP/1.1\r\n" + head + "\r\n", "screenshot-", 0},
        {"upload", "POST /api/upload HTTP/1.1\r\n" + head + "Content-Type: multipart/form-data; boundary=b\r\n"
                   "Content-Length: " + std::to_string(upload.size()) + "\r\n\r\n" + upload, "tw-upload-", clients},
    };
    const auto bound = std::chrono::seconds(30);  // only catches a hang
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the gate makes every tool started from now on wait.
        std::remove(gate.c_str());
        std::vector<std::unique_ptr<OpenConnection>> connections;
        for (std::size_t i = 0; i < clients; ++i) {
            connections.push_back(std::make_unique<OpenConnection>(proxy.port()));
            ASSERT_TRUE(connections.back()->send(c.request));
        }
        // All twenty requests must have reached a running tool before the clients leave.
        ASSERT_TRUE(poll_until([&] { return child_processes(pid).size() == clients; }, bound))
            << child_processes(pid).size() << " tools running";
        if (!c.left_behind.empty()) {
            // While the tools wait each upload holds its folder, twenty in all, but no screenshot
            // file exists yet.
            EXPECT_EQ(proxy.temp_entries(c.left_behind).size(), c.held);
        }
        // Closing every connection drops the requests; their sockets must return to the baseline
        // even though the tools run on.
        connections.clear();
        EXPECT_TRUE(poll_until([&] { return open_sockets(pid) <= sockets_before; }, bound))
            << open_sockets(pid) << " sockets against " << sockets_before << " before";
        EXPECT_EQ(child_processes(pid).size(), clients) << "the tools run on";

        // Recreating the gate lets the waiting tools finish, after which no child and no temporary
        // entry may remain.
        std::ofstream{gate};
        EXPECT_TRUE(poll_until([&] { return child_processes(pid).empty(); }, bound))
            << child_processes(pid).size() << " children left";
        if (!c.left_behind.empty()) {
            EXPECT_TRUE(poll_until([&] { return proxy.temp_entries(c.left_behind).empty(); }, bound))
                << proxy.temp_entries(c.left_behind).size() << " left behind";
        }
    }
    // The gate exists here, so a fresh command must still succeed after all the dropped requests.
    EXPECT_EQ(proxy.command(lease, nlohmann::json::parse(command)).status, 200);
    std::remove(gate.c_str());
}

}  // namespace tw::test
