// tw_proxy's start-up, seen from outside: banner, token, log settings, failures.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "http_client.hpp"
#include "proxy_process.hpp"

using namespace tw::test;

namespace {

// Splits text at each newline; a trailing newline adds no empty last element but empty lines
// inside are kept, so "a\n\n" gives {"a", ""} and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        // For the last segment find gives npos, and substr(start, npos - start) takes the rest of
        // the text.
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

}  // namespace

TEST(Startup, BannerWithAGivenTokenNeverShowsIt) {
    ProxyOptions options;
    options.token = "given-secret-token";
    auto proxy = ProxyProcess::start(options);
    std::string port = std::to_string(proxy->port());
    // The token line keeps only the first four and last four of the 18 characters, joined by
    // "...", and the two trailing empty entries are the banner's closing blank lines.
    std::vector<std::string> expected = {
        "",
        "=== tw-proxy ===",
        "  listen: 127.0.0.1:" + port,
        "  token:  give...oken",
        "  live:   http://127.0.0.1:" + port + "/dashboard",
        "",
        "",
    };
    EXPECT_EQ(lines_of(proxy->process().stdout_text()), expected);
    std::string log = proxy->process().stderr_text();
    // The full token must appear nowhere in the log; only its masked form appears, in the banner.
    EXPECT_EQ(log.find("given-secret-token"), std::string::npos);
    EXPECT_NE(log.find("INFO tw_proxy: starting tw-proxy on port " + port), std::string::npos) << log;
    EXPECT_NE(log.find("INFO tw_proxy::daemon::manager: tapwell CLI available version=1.2.3\n"), std::string::npos) << log;
    EXPECT_NE(log.find("INFO tw_proxy: listening addr=127.0.0.1:" + port), std::string::npos);
    EXPECT_EQ(log.find("noise on stderr"), std::string::npos);  // the tool's stderr never reaches the console
}

TEST(Startup, GeneratedTokenIsWrittenOnceAndWorks) {
    // Both an unset token and an empty one make the proxy generate its own, so both cases are
    // checked the same way.
    for (std::optional<std::string> token : {std::optional<std::string>(), std::optional<std::string>("")}) {
        ProxyOptions options;
        options.token = token;
        auto proxy = ProxyProcess::start(options);
        auto banner = lines_of(proxy->process().stdout_text());
        // A generated token adds lines: a note about the full token sits between empty lines after
        // the dashboard line.
        ASSERT_EQ(banner.size(), 8u) << proxy->process().stdout_text();
        EXPECT_EQ(banner[5], "");
        EXPECT_EQ(banner[6], "  Full token written to stderr (visible with TW_LOG=info).");
        EXPECT_EQ(banner[7], "");
        std::smatch found;
        std::string log = proxy->process().stderr_text();
        // The generated token is 48 lowercase hex digits ending its log line; the capture group
        // pulls it out for the checks below.
        ASSERT_TRUE(std::regex_search(log, found, std::regex("auth token \\(do not share\\) token=([0-9a-f]{48})\n")));
        std::string generated = found[1];
        // The mask keeps characters 0 to 3 and 44 to 47 of the 48, the same rule as for a given
        // token.
        EXPECT_EQ(banner[3], "  token:  " + generated.substr(0, 4) + "..." + generated.substr(44));
        // Equal first and last positions mean the token, already found by the regex, is logged a
        // single time.
        EXPECT_EQ(log.find(generated), log.rfind(generated));  // exactly once
        auto reply = http_request(proxy->port(), "GET", "/api/nothing", {{"Authorization", "Bearer " + generated}});
        // A 404 rather than an authorization refusal shows the generated token was accepted and
        // only the route is unknown.
        EXPECT_EQ(reply.status, 404);
    }
}

TEST(Startup, ShortTokensAreMaskedCompletely) {
    ProxyOptions options;
    options.token = "12345678";
    auto proxy = ProxyProcess::start(options);
    // An eight-character token is replaced whole by four asterisks instead of showing its ends.
    EXPECT_NE(proxy->process().stdout_text().find("  token:  ****\n"), std::string::npos);
}

// An unparsable TW_LOG still shows info events rather than silencing the log; an empty NO_COLOR
// leaves colour on while a non-empty one turns it off, detected by the presence of an ESC byte.
TEST(Startup, LogFilterAndColour) {
    struct Case {
        Env env;
        bool info_shown, colour;
    } cases[] = {
        {{{"TW_LOG", "warn"}}, false, false},
        {{{"TW_LOG", "%%% not a filter"}}, true, false},
        {{{"NO_COLOR", ""}}, true, true},
        {{{"NO_COLOR", "1"}}, true, false},
    };
    for (const auto& c : cases) {
        ProxyOptions options;
        options.env = c.env;
        // Under TW_LOG=warn the listening line never appears, so the test waits on the banner's
        // dashboard line instead.
        options.wait_until_listening = false;
        auto proxy = ProxyProcess::start(options);
        ASSERT_TRUE(proxy->process().wait_for_stdout("/dashboard"));
        // Give the "listening" event time to be written (it follows the banner).
        proxy->process().wait_for_stderr("listening", std::chrono::seconds(2));
        std::string log = proxy->process().stderr_text();
        EXPECT_EQ(log.find("listening") != std::string::npos, c.info_shown) << log;
        EXPECT_EQ(log.find('\x1b') != std::string::npos, c.colour) << log;
    }
}

TEST(Startup, FailuresEndWithOneErrorLineAndStatusOne) {
    std::string fixtures = fixtures_dir();
    // holder keeps this port bound for the whole test so the "port in use" case meets a real
    // conflict.
    int busy_port = free_port();
    ProxyOptions holder_options;
    holder_options.args = {"--port", std::to_string(busy_port)};
    auto holder = ProxyProcess::start(holder_options);
    // A search path whose only npx may not be executed.
    namespace fs = std::filesystem;
    const fs::path unusable = fs::temp_directory_path() / ("tw-unusable-npx-" + std::to_string(::getpid()));
    // Clears a leftover directory of the same name, because copy_file fails when its destination
    // already exists.
    fs::remove_all(unusable);
    fs::create_directories(unusable);
    fs::copy_file(fs::path(fixtures) / "npx", unusable / "npx");
    // Read and write without execute makes starting npx fail with error 13, where an empty search
    // path gives error 2.
    fs::permissions(unusable / "npx", fs::perms::owner_read | fs::perms::owner_write);
    // The empty-address cases expect this exact resolver message, while the .invalid host accepts
    // any lookup failure text.
    const std::string unknown_host =
        R"re(Error: Custom \{ kind: Uncategorized, error: "failed to lookup address information: Name or service not known" \})re";

    struct Case {
        std::string name;
        std::vector<std::string> args;
        Env env;
        std::string error_line;  // a regular expression for the whole line
        bool banner_printed;
        bool sigchld_ignored = false;  // started by a parent that leaves SIGCHLD ignored
    } cases[] = {
        {"npx missing", {}, {{"PATH", "/nonexistent"}},
         R"re(Error: Internal\("tapwell not found\. Install with: npm install -g tapwell\. Error: No such file or directory \(os error 2\)"\))re",
         false},
        {"npx not executable", {}, {{"PATH", unusable.string()}},
         R"re(Error: Internal\("tapwell not found\. Install with: npm install -g tapwell\. Error: Permission denied \(os error 13\)"\))re",
         false},
        {"tool broken", {}, {{"TW_FAKE_TAPWELL_MODE", "broken"}},
         R"re(Error: Internal\("tapwell CLI not working\. Install with: npm install -g tapwell"\))re", false},
        // Its failing version check is still seen as one, not read as a success.
        {"tool broken, SIGCHLD ignored", {}, {{"TW_FAKE_TAPWELL_MODE", "broken"}},
         R"re(Error: Internal\("tapwell CLI not working\. Install with: npm install -g tapwell"\))re", false, true},
        {"port in use", {"--port", std::to_string(busy_port)}, {},
         R"re(Error: Os \{ code: 98, kind: AddrInUse, message: "Address already in use" \})re", true},
        {"unresolvable bind", {"--bind", "no-such-host.invalid"}, {},
         R"re(Error: Custom \{ kind: Uncategorized, error: "failed to lookup address information: .+" \})re", true},
        // An empty address is no host name: the resolver refuses it, nothing listens anywhere.
        {"empty bind", {"--bind", ""}, {}, unknown_host, true},
        {"empty bind variable", {}, {{"TW_PROXY_BIND", ""}}, unknown_host, true},
    };
    for (const auto& c : cases) {
        ProxyOptions options;
        options.args = c.args;
        options.env = c.env;
        options.wait_until_listening = false;
        options.sigchld_ignored = c.sigchld_ignored;
        auto proxy = ProxyProcess::start(options);
        // Each failure must end the process within 30 seconds; an empty optional means it had not
        // exited.
        auto status = proxy->process().wait_exit(std::chrono::seconds(30));
        ASSERT_TRUE(status) << c.name;
        EXPECT_EQ(*status, 1) << c.name;
        auto err_lines = lines_of(proxy->process().stderr_text());
        ASSERT_FALSE(err_lines.empty()) << c.name;
        // regex_match must cover the whole last stderr line, so any extra text on it fails the
        // case.
        EXPECT_TRUE(std::regex_match(err_lines.back(), std::regex(c.error_line))) << c.name << ": " << err_lines.back();
        // Tool-check failures stop before the banner, while bind failures come after it is
        // printed.
        EXPECT_EQ(proxy->process().stdout_text().find("=== tw-proxy ===") != std::string::npos, c.banner_printed)
            << c.name;
    }
    fs::remove_all(unusable);
}

TEST(Startup, RefusedOptionExitsWithTwoAndStartsNothing) {
    auto log_path = std::string("/tmp/tw-npx-log-") + std::to_string(getpid());
    ProxyOptions options;
    // 70000 is above the largest TCP port, 65535, so option parsing refuses it with status 2.
    options.args = {"--port", "70000"};
    options.env = {{"TW_FAKE_NPX_LOG", log_path}};
    options.wait_until_listening = false;
    auto proxy = ProxyProcess::start(options);
    EXPECT_EQ(proxy->process().wait_exit(), 2);
    EXPECT_NE(proxy->process().stderr_text().find("--port"), std::string::npos);
    // A non-zero result from access means the log file was never created, so npx never ran.
    EXPECT_NE(::access(log_path.c_str(), F_OK), 0);  // the tool was never run
}

TEST(Startup, HelpGoesToStdoutAndNeverShowsTokens) {
    // The token variables check that help never echoes their values, while the port variable's
    // value is expected in the text.
    auto help = ChildProcess::start(proxy_binary(), {"--help"},
                                    {{"TW_PROXY_TOKEN", "secret-from-env"}, {"TW_PROXY_TUNNEL_TOKEN", "tunnel-secret"},
                                     {"TW_PROXY_PORT", "8088"}});
    EXPECT_EQ(help->wait_exit(), 0);
    std::string text = help->stdout_text();
    for (const char* expected : {"Remote proxy for tapwell", "--port", "--max-upload-bytes", "TW_PROXY_TOKEN",
                                 "TW_PROXY_TUNNEL_TOKEN", "TW_PROXY_PORT=8088", "quick", "named"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected;
    }
    EXPECT_EQ(text.find("secret-from-env"), std::string::npos);
    EXPECT_EQ(text.find("tunnel-secret"), std::string::npos);
    EXPECT_EQ(help->stderr_text(), "");

    auto version = ChildProcess::start(proxy_binary(), {"--version"});
    // --version is not an accepted option, so it gets usage-error status 2 and is named on stderr.
    EXPECT_EQ(version->wait_exit(), 2);
    EXPECT_NE(version->stderr_text().find("--version"), std::string::npos) << version->stderr_text();
}
