// The tunnel against the real tw_proxy and the cloudflared stand-in from tests/fixtures.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http_client.hpp"
#include "proxy_process.hpp"

namespace tw::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

const std::string quick_url = "https://fake-words-here.trycloudflare.com";

// A temporary file the stand-in appends its starts to, one JSON line each.
class StandInLog {
public:
    // The pid and a per-process counter go into the name, so several logs in one test, or test
    // binaries running side by side, never share a file.
    StandInLog() : path_(std::filesystem::temp_directory_path() / ("tw-cloudflared-" + std::to_string(::getpid()) + "-" +
                                                                   std::to_string(counter_++) + ".log")) {
        // Clears a file left by an earlier run that had the same pid, so entries() starts empty
        // and start() cannot pick up a stale line.
        std::filesystem::remove(path_);
    }
    // Deleting the log here keeps temp files from piling up across runs.
    ~StandInLog() { std::filesystem::remove(path_); }

    std::string path() const { return path_.string(); }

    // Re-reads the whole file on each call, so polling callers see lines appended since their last
    // look; a file not yet created gives an empty vector, because the stream fails and getline
    // stops at once.
    std::vector<nlohmann::json> entries() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(path_);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        return out;
    }

    // The first start, waited for.
    nlohmann::json start() const {
        for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(10ms)) {
            for (auto& entry : entries())
                if (entry.contains("argv")) return entry;
        }
        // The failure is non-fatal, so the placeholder below lets later .at("argv") and .at("pid")
        // calls go on without throwing; pid -1 makes the /proc reads find nothing.
        ADD_FAILURE() << "cloudflared was never started";
        return nlohmann::json::object({{"argv", nlohmann::json::array()}, {"pid", -1}});
    }

    bool wait_for_flood() const {
        for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(10ms)) {
            for (auto& entry : entries())
                if (entry.value("event", "") == "flooded") return true;
        }
        return false;
    }

private:
    static inline int counter_ = 0;
    std::filesystem::path path_;
};

std::unique_ptr<ProxyProcess> start_with_tunnel(std::vector<std::string> args, Env env, const StandInLog& log,
                                                bool wait_until_listening = true) {
    ProxyOptions options;
    options.args = std::move(args);
    options.env = std::move(env);
    options.env.emplace_back("TW_FAKE_CLOUDFLARED_LOG", log.path());
    // Turns the tunnel on explicitly; NoTunnelStartsNothing leaves this option at its default
    // instead.
    options.no_tunnel = false;
    options.wait_until_listening = wait_until_listening;
    return ProxyProcess::start(std::move(options));
}

// Throws if the entry has no argv, which start() rules out by returning either a real start or its
// placeholder.
std::vector<std::string> argv_of(const nlohmann::json& start) { return start.at("argv").get<std::vector<std::string>>(); }

// Uses "localhost" rather than the bind address, matching the --url the proxy is expected to hand
// to cloudflared.
std::string local_address(const ProxyProcess& proxy) { return "http://localhost:" + std::to_string(proxy.port()); }

std::string banner_head(const ProxyProcess& proxy, const std::string& bind = "127.0.0.1") {
    return "\n=== tw-proxy ===\n  listen: " + bind + ":" + std::to_string(proxy.port()) + "\n";
}

// Gone, or a zombie nobody has collected yet: either way no longer running.
bool process_ended(int pid, std::chrono::milliseconds timeout = 5s) {
    for (auto deadline = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(10ms)) {
        // The stat file of a pid that is gone cannot be opened, so getline fails and that counts
        // as ended.
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        if (!std::getline(stat, text)) return true;
        // The command name sits in parentheses and may itself contain ')', so the state letter is
        // found two characters after the last ')'. For "42 (a)b) Z 1 …" the last ')' is at index 7
        // and index 9 holds 'Z'.
        auto close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    }
    return false;
}

std::string read_cmdline(int pid) {
    // Arguments are NUL-separated, so the file is read in binary mode and whole; a search for the
    // secret therefore covers every argument.
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string last_line(const std::string& text) {
    std::string trimmed = text;
    while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
    // When no newline is left, rfind gives npos, and npos + 1 wraps to 0, so the whole string is
    // returned; "a\nb\n\n" gives "b".
    return trimmed.substr(trimmed.rfind('\n') + 1);
}

struct QuickCase {
    std::string mode;
    std::vector<std::string> args;
    std::string bind = "127.0.0.1";
};

TEST(Tunnel, QuickModeShowsTheAddressInTheBanner) {
    // Another domain's address comes first; the quick address is framed by trailing spaces and a bar.
    for (const QuickCase& c : {QuickCase{"quick", {}}, QuickCase{"crlf", {}},
                               QuickCase{"long", {}}, QuickCase{"quick", {"--bind", "0.0.0.0"}, "0.0.0.0"}}) {
        SCOPED_TRACE(c.mode + " " + c.bind);
        StandInLog log;
        auto proxy = start_with_tunnel(c.args, {{"TW_FAKE_CLOUDFLARED_MODE", c.mode}}, log);
        std::string banner = proxy->process().stdout_text();
        // Requires the tunnel line directly after the listen line and directly before the token
        // line, not merely somewhere in the output.
        EXPECT_THAT(banner, HasSubstr(banner_head(*proxy, c.bind) + "  tunnel: " + quick_url + "\n  token:  "));
        std::string events = proxy->process().stderr_text();
        EXPECT_THAT(events, HasSubstr("starting quick tunnel (anonymous, random URL)"));
        EXPECT_THAT(events, HasSubstr("cloudflare tunnel established url=" + quick_url + "\n"));
        EXPECT_THAT(events, HasSubstr("tunnel URL: " + quick_url + "\n"));
        auto start = log.start();
        EXPECT_THAT(argv_of(start), ElementsAre("tunnel", "--url", local_address(*proxy)));
        EXPECT_TRUE(start.at("stdin_dev_null").get<bool>());
        // Any non-zero status means a response came back, so the proxy is serving alongside the
        // tunnel.
        EXPECT_NE(http_request(proxy->port(), "GET", "/health").status, 0);  // serving
    }
}

TEST(Tunnel, QuickTunnelThatExitsAtOnceWarnsWithoutWaiting) {
    StandInLog log;
    auto started = std::chrono::steady_clock::now();
    auto proxy = start_with_tunnel({}, {{"TW_FAKE_CLOUDFLARED_MODE", "fail"}}, log);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    EXPECT_THAT(proxy->process().stderr_text(), HasSubstr("WARN tw_proxy::tunnel::cloudflared: timed out waiting for cloudflared tunnel URL"));
    EXPECT_THAT(proxy->process().stdout_text(), Not(HasSubstr("tunnel:")));
    EXPECT_NE(http_request(proxy->port(), "GET", "/health").status, 0);
}

TEST(Tunnel, OutputThatIsNotTextEndsTheScanButIsStillDrained) {
    StandInLog log;
    // Bytes that are not valid UTF-8 stop the address scan, and the million-byte flood afterwards
    // fills the pipe unless the proxy keeps draining it.
    auto proxy = start_with_tunnel({}, {{"TW_FAKE_CLOUDFLARED_MODE", "invalid-utf8"}, {"TW_FAKE_CLOUDFLARED_FLOOD", "1000000"}},
                                   log);
    EXPECT_THAT(proxy->process().stderr_text(), HasSubstr("timed out waiting for cloudflared tunnel URL"));
    EXPECT_THAT(proxy->process().stdout_text(), Not(HasSubstr("tunnel:")));
    EXPECT_TRUE(log.wait_for_flood()) << "cloudflared blocked on a full pipe";
}

struct NamedCase {
    std::vector<std::string> args;
    std::vector<std::string> argv;   // of cloudflared; "LOCAL" stands for the local address
    // Expected text after "tunnel: " in the banner.
    std::string banner_tunnel;
    std::string event;
    bool token_in_environment;
    Env env = {};
};

TEST(Tunnel, NamedModes) {
    const std::string secret = "connector-secret-4f1d";
    const std::vector<NamedCase> cases = {
        {{"--tunnel-token", secret, "--tunnel-hostname", "lab.example.com"},
         {"tunnel", "run"},
         "https://lab.example.com",
         R"x(named tunnel started (token mode) url="Some(\"https://lab.example.com\")")x",
         true},
        {{"--tunnel-token", secret, "--tunnel-name", "ignored"},
         {"tunnel", "run"},
         "(configured in Cloudflare dashboard)",
         R"x(named tunnel started (token mode) url="Some(\"(configured in Cloudflare dashboard)\")")x",
         true},
        {{"--tunnel-name", "lab", "--tunnel-credentials", "/etc/tw/cf.json", "--tunnel-hostname", "lab.example.com"},
         {"tunnel", "--credentials-file", "/etc/tw/cf.json", "--name", "lab", "--url", "LOCAL"},
         "https://lab.example.com",
         R"x(named tunnel started url="Some(\"https://lab.example.com\")")x",
         false},
        {{"--tunnel-name", "lab"},
         {"tunnel", "--name", "lab", "--url", "LOCAL"},
         "https://lab.example.net",
         "cloudflare tunnel established url=https://lab.example.net",
         false,
         {{"TW_FAKE_CLOUDFLARED_MODE", "named"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        StandInLog log;
        std::vector<std::string> args{"--tunnel-mode", "named"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Env env = c.env;
        // Every case floods, so each named variant also proves the pipe is drained.
        env.emplace_back("TW_FAKE_CLOUDFLARED_FLOOD", "1000000");
        auto proxy = start_with_tunnel(args, env, log);

        EXPECT_THAT(proxy->process().stdout_text(),
                    HasSubstr(banner_head(*proxy) + "  tunnel: " + c.banner_tunnel + "\n  token:  "));
        EXPECT_THAT(proxy->process().stderr_text(), HasSubstr(c.event));
        auto start = log.start();
        std::vector<std::string> expected_argv = c.argv;
        // The port is known only after start, so the placeholder is filled in here.
        for (auto& arg : expected_argv)
            if (arg == "LOCAL") arg = local_address(*proxy);
        EXPECT_EQ(argv_of(start), expected_argv);
        EXPECT_EQ(start.at("tunnel_token_set").get<bool>(), c.token_in_environment);
        EXPECT_TRUE(log.wait_for_flood()) << "cloudflared blocked on a full pipe";

        // The connector token is on no command line and in no output of the proxy.
        EXPECT_THAT(read_cmdline(start.at("pid").get<int>()), Not(HasSubstr(secret)));
        EXPECT_THAT(proxy->process().stderr_text(), Not(HasSubstr(secret)));
        EXPECT_THAT(proxy->process().stdout_text(), Not(HasSubstr(secret)));
    }
}

TEST(Tunnel, NamedModeWithoutNameOrTokenEndsStartUp) {
    StandInLog log;
    // The proxy exits before listening, so waiting for the port is turned off.
    auto proxy = start_with_tunnel({"--tunnel-mode", "named", "--tunnel-hostname", "lab.example.com"}, {}, log, false);
    EXPECT_EQ(proxy->process().wait_exit(), 1);
    EXPECT_EQ(last_line(proxy->process().stderr_text()),
              "Error: BadRequest(\"--tunnel-name is required for named tunnel mode (or use --tunnel-token)\")");
    // The bad options must be rejected before any cloudflared is spawned.
    EXPECT_TRUE(log.entries().empty()) << "cloudflared was started";
    EXPECT_THAT(proxy->process().stdout_text(), Not(HasSubstr("=== tw-proxy ===")));
}

TEST(Tunnel, MissingOrUnusableCloudflaredOnlyWarns) {
    namespace fs = std::filesystem;
    struct Case {
        bool unusable_cloudflared;  // a cloudflared without execute permission on the search path
        std::string warning;
    } cases[] = {
        {false, "WARN tw_proxy::tunnel::cloudflared: cloudflared not found in PATH; tunnel disabled\n"},
        {true, "WARN tw_proxy::tunnel::cloudflared: failed to start cloudflared; tunnel disabled "
               "e=\"Permission denied (os error 13)\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.warning);
        // A search path with the npx stand-in but without a cloudflared that can run.
        auto dir = fs::temp_directory_path() / ("tw-no-cloudflared-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::create_symlink(fs::path(fixtures_dir()) / "npx", dir / "npx");
        if (c.unusable_cloudflared) {
            fs::copy_file(fs::path(fixtures_dir()) / "cloudflared", dir / "cloudflared");
            // Read and write only: the file is found on PATH, but executing it fails with EACCES,
            // the os error 13 in the warning.
            fs::permissions(dir / "cloudflared", fs::perms::owner_read | fs::perms::owner_write);
        }
        StandInLog log;
        // PATH is limited to the prepared directory plus the system directories, so the fixtures'
        // usual cloudflared is out of reach.
        auto proxy = start_with_tunnel({}, {{"PATH", dir.string() + ":/usr/bin:/bin"}}, log);
        EXPECT_THAT(proxy->process().stderr_text(), HasSubstr(c.warning));
        EXPECT_THAT(proxy->process().stdout_text(), Not(HasSubstr("tunnel:")));
        EXPECT_NE(http_request(proxy->port(), "GET", "/health").status, 0);
        EXPECT_TRUE(log.entries().empty()) << "cloudflared ran";
        fs::remove_all(dir);
    }
}

TEST(Tunnel, NoTunnelStartsNothing) {
    StandInLog log;
    ProxyOptions options;
    // The log variable is still set, so any cloudflared started anyway would leave an entry.
    options.env = {{"TW_FAKE_CLOUDFLARED_LOG", log.path()}};
    auto proxy = ProxyProcess::start(options);
    EXPECT_THAT(proxy->process().stderr_text(), Not(HasSubstr("tunnel")));
    EXPECT_TRUE(log.entries().empty());
}

TEST(Tunnel, TheTunnelProgramDiesWithTheProxy) {
    StandInLog log;
    auto proxy = start_with_tunnel({}, {}, log);
    int pid = log.start().at("pid").get<int>();
    ASSERT_FALSE(process_ended(pid, 200ms));
    // SIGKILL cannot be caught, so the proxy runs no shutdown code of its own before its child
    // must end.
    proxy->process().kill(SIGKILL);
    proxy->process().wait_exit();
    EXPECT_TRUE(process_ended(pid));
}

TEST(Tunnel, TheTunnelProgramEndsWhenBindingFails) {
    // Binding port 0 on loopback lets the kernel pick a free port; listening on it makes the
    // proxy's own bind to that port fail.
    int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length);
    int port = ntohs(address.sin_port);

    StandInLog log;
    auto proxy = start_with_tunnel({"--port", std::to_string(port)}, {}, log, false);
    EXPECT_EQ(proxy->process().wait_exit(), 1);
    EXPECT_THAT(last_line(proxy->process().stderr_text()), HasSubstr("Error: "));
    // The banner with the tunnel address is printed before the bind fails, so cloudflared was
    // already running when start-up ended.
    EXPECT_THAT(proxy->process().stdout_text(), HasSubstr("  tunnel: " + quick_url));
    // Even a tunnel started before the failure must not outlive the proxy's exit.
    EXPECT_TRUE(process_ended(log.start().at("pid").get<int>()));
    ::close(blocker);
}

}  // namespace
}  // namespace tw::test
