// tw_remote_mcp under many calls at once and under cancellation, driven over its standard input and
// output against a stand-in proxy of our own.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "build_kind.hpp"
#include "fake_http_server.hpp"
#include "mcp_lines.hpp"
#include "tw/runtime.hpp"

using namespace std::chrono_literals;
using tw::test::McpLines;
using tw::test::McpProcess;
using tw::test::fake_http::FakeHttpServer;
using tw::test::fake_http::HttpReply;
using tw::test::fake_http::HttpRequest;

namespace {

// A quick call is answered within this whatever else is in flight. It catches a quick call held up behind
// the calls in flight, which the tests hold until the quick answers are in: such a call is never answered
// in time. It is no measure of speed (TSan beside the other tests took 1.19 s once), so it is generous.
constexpr std::chrono::milliseconds quick_answer = tw::test::under_sanitizer() ? 20s : 10s;
constexpr auto drain_time = 10s;   // how long calls in flight may still run after the input ended
// The program exits within the drain time and this. Its goal is 100 ms, but the bound only catches an
// exit that waits for what still runs (held here until the program has gone) or for a reader that never
// reads: a loaded machine took 0.95 s once.
constexpr auto exit_slack = 5s;
constexpr auto output_stall = 1s;  // past the drain time, answers are written until the reader stalls this long
constexpr auto ok_text = R"({"jsonrpc":"2.0","id":"after","result":{"content":[{"type":"text","text":"{\n  \"ok\": true\n}"}],"isError":false}})";

// A reply of 2 MB whose text is large: an object around 125 nested arrays around a million zeros, each
// of which becomes a line indented by 252 blanks (about 270 MB of text). It arrives at once; how long it
// takes to render depends on the machine, so a test that needs it in the middle of rendering holds it
// there at a RenderGate.
const std::string& deep_reply() {
    static const std::string body = [] {
        constexpr std::size_t levels = 125, zeros = 1000 * 1000;
        std::string text = R"({"data":)" + std::string(levels, '[');
        for (std::size_t i = 0; i < zeros; ++i) text += i ? ",0" : "0";
        return text + std::string(levels, ']') + R"(,"success":true})";
    }();
    return body;
}

// A reply of 1 MB that renders at once: one long text. Its answer line is about as long.
const std::string& long_reply() {
    static const std::string body = R"({"data":")" + std::string(1000 * 1000, 'a') + R"("})";
    return body;
}

// A FIFO at which tw_remote_mcp, given its path in TW_REMOTE_TEST_RENDER_GATE, holds the rendering of
// every reply too large to render in place: the rendering goes on once the gate has been held and let go.
class RenderGate {
public:
    RenderGate() {
        char pattern[] = "/tmp/tw-test-render-gate-XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
        folder_ = pattern;
        path_ = folder_ + "/gate";
        if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
    }
    ~RenderGate() {
        if (holder_ >= 0) ::close(holder_);
        std::filesystem::remove_all(folder_);
    }
    RenderGate(const RenderGate&) = delete;
    RenderGate& operator=(const RenderGate&) = delete;

    const std::string& path() const { return path_; }

    // Waits until a rendering has come to the gate, then holds it there until the gate goes. False when
    // none came within the (generous) time.
    bool hold_when_reached(std::chrono::milliseconds patience = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        // Opening the FIFO for writing without blocking succeeds once a reader, the rendering, waits.
        while ((holder_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
            if (errno != ENXIO || std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

private:
    std::string folder_;
    std::string path_;
    int holder_ = -1;
};

// The stand-in proxy: "home" waits until the test opens the gate, "back" is never answered, "apps" is
// answered at once with the deep reply, "appstate" at once with the long reply, the rest answer at
// once. The first lease list can be made to hang until the client gives up on it.
struct StandIn {
    std::atomic<bool> hang_next_lease_list{false};
    std::mutex gate_mutex;
    std::condition_variable gate_changed;
    bool gate_open = false;
    FakeHttpServer http{[this](const HttpRequest& request) { return handle(request); }};

    void open_gate() {
        std::lock_guard lock(gate_mutex);
        gate_open = true;
        gate_changed.notify_all();
    }

    HttpReply handle(const HttpRequest& request) {
        if (request.target == "/api/lease" && request.method == "GET") {
            HttpReply reply{200, R"({"leases":[]})"};
            reply.hold = hang_next_lease_list.exchange(false);
            return reply;
        }
        if (request.target == "/api/lease") return {200, R"({"lease_id":"L-auto"})"};
        if (request.target == "/api/devices") return {200, R"({"devices":[]})"};
        if (request.body.find(R"("command":"apps")") != std::string::npos) return {200, deep_reply()};
        if (request.body.find(R"("command":"appstate")") != std::string::npos) return {200, long_reply()};
        if (request.body.find(R"("command":"home")") != std::string::npos) {
            std::unique_lock lock(gate_mutex);
            gate_changed.wait_for(lock, 60s, [this] { return gate_open; });
        }
        HttpReply reply{200, R"({"ok":true})"};
        reply.hold = request.body.find(R"("command":"back")") != std::string::npos;
        return reply;
    }

    std::size_t received(const std::string& target) const {
        std::size_t count = 0;
        for (const auto& request : http.requests()) count += request.target == target;
        return count;
    }
    // Generous: 300 calls under TSan beside other tests took over 20 s to arrive.
    bool wait_received(const std::string& target, std::size_t count) const {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (received(target) < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
};

// With a render gate, large replies are held at it before they are rendered.
std::unique_ptr<McpProcess> start_mcp(const StandIn& proxy, const std::string& lease,
                                      const RenderGate* render_gate = nullptr,
                                      const tw::test::StdStreams& streams = {}) {
    tw::test::Env env{{"TW_REMOTE_URL", proxy.http.url()},
                      {"TW_REMOTE_TOKEN", "tok"},
                      {"TW_REMOTE_LEASE", lease},
                      {"NO_COLOR", "1"}};
    if (render_gate) env.emplace_back("TW_REMOTE_TEST_RENDER_GATE", render_gate->path());
    auto mcp = McpProcess::start(env, streams);
    mcp->lines().handshake();
    return mcp;
}

std::string id_of(const std::string& answer) { return nlohmann::json::parse(answer).at("id").dump(); }

// Whether the program logs `text` within a minute (a bound that only catches a hang).
bool logged(const McpProcess& mcp, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (mcp.stderr_text().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Reads every answer until the output ends; how often each request id was answered.
std::map<std::string, int> answers_to_the_end(McpLines& lines, std::chrono::milliseconds patience = 20s) {
    std::map<std::string, int> answered;
    while (auto line = lines.next(patience)) ++answered[id_of(*line)];
    return answered;
}

std::string quoted(const std::string& id) { return "\"" + id + "\""; }

// "w7" for ("w", 7); built by appending (g++ 12 at -O3 warns -Wrestrict on "w" + std::to_string(7)).
std::string numbered(std::string prefix, int number) { return prefix.append(std::to_string(number)); }

}  // namespace

// Many slow calls in flight: all of them reach the proxy at once (not in rounds of a pool), a few
// threads carry them, and a quick call is not held up behind them. At the end of input every call
// in flight is still answered, and the program then exits.
TEST(McpConcurrency, CallsInFlight) {
    struct Case {
        int slow_calls;
        bool end_of_input;  // instead of a quick call
    };
    const Case cases[] = {{63, false}, {64, false}, {300, false}, {200, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.slow_calls) + (c.end_of_input ? " then end of input" : " then a quick call"));
        StandIn proxy;
        auto mcp = start_mcp(proxy, "L1");
        auto& lines = mcp->lines();
        for (int i = 0; i < c.slow_calls; ++i) lines.send(tw::test::tool_call(std::to_string(i), "home"));
        ASSERT_TRUE(proxy.wait_received("/api/command", static_cast<std::size_t>(c.slow_calls)));
        EXPECT_LE(mcp->thread_count(), static_cast<int>(tw::runtime_thread_count()) + 4);

        std::map<std::string, int> answered;
        if (c.end_of_input) {
            lines.close_input();
            ASSERT_TRUE(logged(*mcp, "input stream terminated"));  // the calls are still held
        } else {
            const auto asked = std::chrono::steady_clock::now();
            lines.send(tw::test::tool_call(quoted("quick"), "devices"));
            auto first = lines.next(quick_answer);
            ASSERT_TRUE(first);
            EXPECT_EQ(id_of(*first), quoted("quick"));
            EXPECT_LT(std::chrono::steady_clock::now() - asked, quick_answer);
            ++answered[id_of(*first)];
            lines.close_input();
        }
        const auto opened = std::chrono::steady_clock::now();
        proxy.open_gate();
        for (auto& [id, count] : answers_to_the_end(lines)) answered[id] += count;
        EXPECT_EQ(mcp->wait_exit(), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - opened, 8s);  // answered, not dropped at the 10 s limit
        EXPECT_EQ(answered.size(), static_cast<std::size_t>(c.slow_calls) + (c.end_of_input ? 0 : 1));
        for (const auto& [id, count] : answered) EXPECT_EQ(count, 1) << id;
    }
}

// Calls waiting for the lease slot behind a hung automatic allocation hold no thread: a call that
// needs no lease is answered meanwhile. Cancelled, the waiters leave the queue without sending
// anything, the allocation gives up its request, and the next device call allocates and works.
TEST(McpConcurrency, WaitersOnAHungAllocationCanBeCancelled) {
    StandIn proxy;
    proxy.hang_next_lease_list = true;
    auto mcp = start_mcp(proxy, "auto");
    auto& lines = mcp->lines();
    constexpr int waiters = 100;
    for (int i = 0; i < waiters; ++i) lines.send(tw::test::tool_call(quoted(numbered("w", i)), "home"));
    ASSERT_TRUE(proxy.http.wait_held(1));

    const auto asked = std::chrono::steady_clock::now();
    lines.send(tw::test::tool_call(quoted("quick"), "devices"));
    auto quick = lines.next(quick_answer);
    ASSERT_TRUE(quick);
    EXPECT_EQ(id_of(*quick), quoted("quick"));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, quick_answer);
    EXPECT_LE(mcp->thread_count(), static_cast<int>(tw::runtime_thread_count()) + 4);

    // The waiters first, the allocating call (the first) last: a waiter still queued when the slot
    // frees would otherwise start an allocation of its own before its cancellation reaches it.
    for (int i = waiters - 1; i > 0; --i) lines.send(tw::test::cancel_call(quoted(numbered("w", i))));
    // A lane has handled the cancellations sent to it once a call sent after them there is answered:
    // device lists on every lane (calls are dealt to the lanes in turn).
    const int lane_calls = 2 * static_cast<int>(tw::runtime_thread_count());
    for (int i = 0; i < lane_calls; ++i) lines.send(tw::test::tool_call(quoted(numbered("lane", i)), "devices"));
    for (int i = 0; i < lane_calls; ++i) ASSERT_TRUE(lines.next(30s)) << "device lists answered: " << i;
    lines.send(tw::test::cancel_call(quoted("w0")));
    EXPECT_TRUE(proxy.http.wait_closed_by_client(1));  // the allocation's lease list was given up

    lines.send(tw::test::tool_call(quoted("after"), "home"));
    proxy.open_gate();
    EXPECT_EQ(lines.next(30s), ok_text);
    lines.close_input();
    EXPECT_TRUE(answers_to_the_end(lines).empty());  // nothing for the cancelled calls
    EXPECT_EQ(mcp->wait_exit(), 0);
    EXPECT_EQ(proxy.received("/api/command"), 1u);  // the cancelled waiters never sent theirs
    EXPECT_EQ(proxy.received("/api/lease"), 3u);    // the hung list, then a list and an allocation
}

// Cancelling a call while its request is under way ends the transfer at once and the call goes
// unanswered; a cancel after the answer, a second cancel or one for an unknown id changes nothing.
TEST(McpConcurrency, Cancellation) {
    enum class When { during, twice, after_the_answer, unknown_id };
    struct Case {
        const char* name;
        When when;
    };
    const Case cases[] = {{"during the transfer", When::during},
                          {"twice during the transfer", When::twice},
                          {"after the answer", When::after_the_answer},
                          {"with an unknown id", When::unknown_id}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandIn proxy;
        auto mcp = start_mcp(proxy, "L1");
        auto& lines = mcp->lines();
        std::set<std::string> expected;
        if (c.when == When::after_the_answer) {
            lines.send(tw::test::tool_call(quoted("c"), "devices"));
            auto answer = lines.next();
            ASSERT_TRUE(answer);
            EXPECT_EQ(id_of(*answer), quoted("c"));
            lines.send(tw::test::cancel_call(quoted("c")));
        } else {
            lines.send(tw::test::tool_call(quoted("c"), "back"));  // held by the stand-in
            ASSERT_TRUE(proxy.http.wait_held(1));
            const auto cancelled = std::chrono::steady_clock::now();
            if (c.when == When::unknown_id) lines.send(tw::test::cancel_call(quoted("nope")));
            lines.send(tw::test::cancel_call(quoted("c")));
            if (c.when == When::twice) lines.send(tw::test::cancel_call(quoted("c")));
            EXPECT_TRUE(proxy.http.wait_closed_by_client(1));
            // Within milliseconds, not at a poll of the transfer's progress.
            EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 500ms);
        }
        lines.send(R"({"jsonrpc":"2.0","id":"ping","method":"ping"})");
        EXPECT_EQ(lines.next(), R"({"jsonrpc":"2.0","id":"ping","result":{}})");
        lines.send(tw::test::tool_call(quoted("after"), "devices"));
        auto after = lines.next();
        ASSERT_TRUE(after);
        EXPECT_EQ(id_of(*after), quoted("after"));
        lines.close_input();
        EXPECT_TRUE(answers_to_the_end(lines).empty());
        EXPECT_EQ(mcp->wait_exit(), 0);
    }
}

// A large reply is decoded and rendered where it holds up no other call: quick calls sent meanwhile,
// on every lane of the loop (calls are dealt to the lanes in turn), are answered at once and before it.
TEST(McpConcurrency, QuickCallsWhileALargeReplyIsRendered) {
    StandIn proxy;
    RenderGate rendering;
    auto mcp = start_mcp(proxy, "L1", &rendering);
    auto& lines = mcp->lines();
    lines.send(tw::test::tool_call(quoted("large"), "apps"));
    // Read and decoded, and held where it is rendered until the end.
    ASSERT_TRUE(rendering.hold_when_reached());

    const int quick_calls = 2 * static_cast<int>(tw::runtime_thread_count());
    const auto asked = std::chrono::steady_clock::now();
    for (int i = 0; i < quick_calls; ++i) lines.send(tw::test::tool_call(quoted(numbered("q", i)), "app_switcher"));
    std::set<std::string> answered;
    for (int i = 0; i < quick_calls; ++i) {
        auto answer = lines.next(quick_answer);
        ASSERT_TRUE(answer) << "answered so far: " << answered.size();
        answered.insert(id_of(*answer));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - asked, quick_answer);
    EXPECT_EQ(answered.size(), static_cast<std::size_t>(quick_calls));
    EXPECT_EQ(answered.count(quoted("large")), 0u);
    // The process is killed with the large call still held at the gate.
}

namespace {

// Runs `start` with this thread on one CPU (the first it may use), so that a child it starts inherits
// that: one CPU is what the child sees.
template <class Start>
auto on_one_cpu(Start start) {
    cpu_set_t own, one;
    if (::sched_getaffinity(0, sizeof own, &own) != 0) throw std::runtime_error("sched_getaffinity");
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &own)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    if (::sched_setaffinity(0, sizeof one, &one) != 0) throw std::runtime_error("sched_setaffinity");
    auto started = start();
    ::sched_setaffinity(0, sizeof own, &own);
    return started;
}

}  // namespace

// Giving memory back holds no call up: on one CPU, where the pool that decodes and renders large replies
// has one thread, a call with a large reply sent while a wait for the quiet second is held in progress
// is answered meanwhile. That wait used to be a job of the pool: every job posted behind it waited for
// the whole second.
TEST(McpConcurrency, AWaitForTheQuietHoldsUpNoCall) {
    StandIn proxy;
    RenderGate quiet_wait;  // the same kind of FIFO, at the trim's wait (TW_REMOTE_TEST_TRIM_GATE)
    auto mcp = on_one_cpu([&] {
        return McpProcess::start({{"TW_REMOTE_URL", proxy.http.url()},
                                  {"TW_REMOTE_TOKEN", "tok"},
                                  {"TW_REMOTE_LEASE", "L1"},
                                  {"NO_COLOR", "1"},
                                  {"TW_REMOTE_TEST_TRIM_GATE", quiet_wait.path()}});
    });
    auto& lines = mcp->lines();
    lines.handshake();
    // A large reply: its work on the pool ends, and a wait for the quiet begins.
    lines.send(tw::test::tool_call(quoted("first"), "appstate"));
    auto first = lines.next(60s);
    ASSERT_TRUE(first);
    EXPECT_NE(first->find(R"("isError":false)"), std::string::npos) << first->substr(0, 200);
    ASSERT_TRUE(quiet_wait.hold_when_reached());

    lines.send(tw::test::tool_call(quoted("during"), "appstate"));
    // A bound that only catches a call held behind the wait, which stays held until the test ends.
    auto during = lines.next(60s);
    ASSERT_TRUE(during) << "a call sent during the wait for the quiet was held behind it";
    EXPECT_EQ(id_of(*during), quoted("during"));
    EXPECT_NE(during->find(R"("isError":false)"), std::string::npos) << during->substr(0, 200);
    // The process is killed with a wait for the quiet at the gate.
}

// The time after the end of input is a bound: whatever still runs then, a call the proxy never
// answers or a large reply being decoded and rendered, the program exits with status 0 right after
// the drain time, and those calls stay unanswered. Answers already made are written whole for as long
// as the reader takes bytes, also past the drain time; a reader that has taken nothing for a second
// ends the program with them unwritten.
TEST(McpConcurrency, EndOfInputWaitIsABound) {
    enum class Reader { after_the_exit, slow, never };
    struct Case {
        const char* name;
        const char* tool;  // of the call still running at the end of input, if any
        bool rendering;    // that call is held in the middle of rendering its reply
        bool never_answered;
        int long_answers;  // answers of about 1 MB made before the end of input, none of them read yet
        Reader reader;
        std::chrono::milliseconds exits_from, exits_before;
    };
    const Case cases[] = {{"a call the proxy never answers", "back", false, true, 0, Reader::after_the_exit,
                           drain_time - 100ms, drain_time + exit_slack},
                          // Held at the render gate through the drain time and after.
                          {"a large reply being rendered", "apps", true, true, 0, Reader::after_the_exit,
                           drain_time - 100ms, drain_time + exit_slack},
                          // 4 KiB every 6 ms: 10 MB take 15 s.
                          {"long answers and a slow reader", nullptr, false, false, 10, Reader::slow,
                           drain_time - 100ms, 60s},
                          {"long answers and a reader that never reads", nullptr, false, false, 10, Reader::never,
                           drain_time + output_stall - 100ms, drain_time + output_stall + exit_slack}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandIn proxy;
        RenderGate rendering;
        auto mcp = start_mcp(proxy, "L1", c.rendering ? &rendering : nullptr);
        auto& lines = mcp->lines();
        for (int i = 0; i < c.long_answers; ++i) {
            lines.send(tw::test::tool_call(quoted(numbered("long", i)), "appstate"));
        }
        if (c.tool) lines.send(tw::test::tool_call(quoted("running"), c.tool));
        ASSERT_TRUE(proxy.wait_received("/api/command", static_cast<std::size_t>(c.long_answers + (c.tool ? 1 : 0))));
        if (c.rendering) {
            ASSERT_TRUE(rendering.hold_when_reached());
        }
        if (c.long_answers) std::this_thread::sleep_for(500ms);  // made, and waiting for the reader
        const auto ended = std::chrono::steady_clock::now();
        lines.close_input();
        std::string read;
        if (c.reader == Reader::slow) read = lines.read_slowly(4096, 6ms);
        EXPECT_EQ(mcp->wait_exit(c.exits_before + 10s), 0);
        const auto took = std::chrono::steady_clock::now() - ended;
        EXPECT_GE(took, c.exits_from);
        EXPECT_LT(took, c.exits_before);
        if (c.reader == Reader::slow) {
            // Every line whole: each one an answer, and nothing cut after the last.
            std::set<std::string> answered;
            std::size_t start = 0;
            for (std::size_t feed; (feed = read.find('\n', start)) != std::string::npos; start = feed + 1) {
                const std::string line = read.substr(start, feed - start);
                EXPECT_NE(line.find(R"("isError":false)"), std::string::npos) << line.substr(0, 200);
                answered.insert(id_of(line));
            }
            EXPECT_EQ(start, read.size()) << "a line cut after " << read.size() - start << " bytes";
            EXPECT_EQ(answered.size(), static_cast<std::size_t>(c.long_answers));
        }
        if (c.reader == Reader::after_the_exit) {
            auto answered = answers_to_the_end(lines, 1s);
            if (c.never_answered) {
                EXPECT_TRUE(answered.empty());
            }
        }
    }
}

// A burst of calls that end at about the same time, some of them cancelled as they start, written
// at once, three times over: the program stays up, every call not cancelled is answered once with its
// own kind of answer, and a cancelled one at most once.
TEST(McpConcurrency, BurstOfCallsEndingAtOnce) {
    struct Kind {
        const char* name;
        const char* tool;
        const char* arguments;
        bool cancelled;
        const char* answer_holds;
    };
    const Kind kinds[] = {
        {"type_text without its text", "type_text", "{}", false, R"("error":{"code":-32602,)"},
        {"an upload of a missing file", "upload_and_install", R"({"path":"/nonexistent/burst.apk"})", false,
         R"("error":{"code":-32603,)"},
        {"type_text to the proxy", "type_text", R"({"text":"hi"})", false, R"("isError":false)"},
        {"a bad call cancelled at once", "type_text", "{}", true, R"("error":{"code":-32602,)"},
    };
    constexpr int calls = 2000;
    constexpr int kind_count = static_cast<int>(std::size(kinds));
    std::signal(SIGPIPE, SIG_IGN);  // a program that dies mid-burst fails the test, not the test program
    for (int burst = 1; burst <= 3; ++burst) {
        SCOPED_TRACE("burst " + std::to_string(burst));
        StandIn proxy;
        auto mcp = start_mcp(proxy, "L1");
        auto& lines = mcp->lines();
        std::string all;  // the whole burst in one write
        int wanted = 0;
        for (int i = 0; i < calls; ++i) {
            const Kind& kind = kinds[i % kind_count];
            const std::string id = quoted(numbered("b", i));
            if (i) all += '\n';
            all += tw::test::tool_call(id, kind.tool, kind.arguments);
            if (kind.cancelled) all += '\n' + tw::test::cancel_call(id);
            wanted += !kind.cancelled;
        }
        lines.send(all);

        std::map<int, int> answered;  // by call number
        int answered_wanted = 0;
        auto take = [&](const std::string& line) {
            const int number = std::stoi(nlohmann::json::parse(line).at("id").get<std::string>().substr(1));
            const Kind& kind = kinds[number % kind_count];
            EXPECT_NE(line.find(kind.answer_holds), std::string::npos) << kind.name << ": " << line;
            const int times = ++answered[number];
            EXPECT_EQ(times, 1) << kind.name << ": " << line;
            answered_wanted += times == 1 && !kind.cancelled;
        };
        while (answered_wanted < wanted) {
            auto line = lines.next(60s);
            ASSERT_TRUE(line) << "answered " << answered_wanted << " of " << wanted << " calls not cancelled";
            take(*line);
        }
        lines.close_input();
        while (auto line = lines.next(20s)) take(*line);
        EXPECT_EQ(mcp->wait_exit(), 0);
    }
}

// A reader that takes the answers slowly but steadily gets every answer made before the end of
// input, also long after the drain time, over a socket pair (POLLOUT only once a large part of the
// send buffer is free) as over a pipe (only once a whole page is): the program gives up only on a
// reader that has taken nothing for a second. The answers are to methods the program does not know,
// each naming its long method: they are made as their lines are read, so all of them wait in the
// program before it sees the end of input.
TEST(McpConcurrency, SlowReadersGetEveryAnswerMadeBeforeTheEndOfInput) {
    struct Case {
        const char* name;
        tw::test::StdStreams streams;
        std::size_t piece;
        std::chrono::milliseconds pause;
        int answers;
        std::size_t method_bytes;  // each answer is that long and about 70 bytes more
    };
    const Case cases[] = {// 64 KiB/s: under 900 KB within the drain time (the socket holds about 200 KB), 600 KB or
                          // more after it.
                          {"a socket pair, 16 KiB every 250 ms", {.sockets = true}, 16 * 1024, 250ms, 24, 64 * 1024},
                          // 3.4 KiB/s: about 40 KB within the drain time, 15 KB or more after it.
                          {"a pipe of one page, 1 KiB every 300 ms", {.output_pipe_size = 4096}, 1024, 300ms, 14, 4000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandIn proxy;
        auto mcp = start_mcp(proxy, "L1", nullptr, c.streams);
        auto& lines = mcp->lines();
        std::map<std::string, std::string> methods;  // by id
        for (int i = 0; i < c.answers; ++i) {
            const std::string id = quoted(numbered("m", i));
            const std::string method = numbered("unknown/", i).append(c.method_bytes, 'x');
            methods[id] = method;
            lines.send(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + "\"}");
        }
        const auto ended = std::chrono::steady_clock::now();
        lines.close_input();
        const std::string read = lines.read_slowly(c.piece, c.pause);
        EXPECT_EQ(mcp->wait_exit(60s), 0);
        EXPECT_GT(std::chrono::steady_clock::now() - ended, drain_time);  // the reader was still reading then

        std::size_t start = 0;
        for (std::size_t feed; (feed = read.find('\n', start)) != std::string::npos; start = feed + 1) {
            const auto answer = nlohmann::json::parse(read.substr(start, feed - start));
            const auto asked = methods.find(answer.at("id").dump());
            ASSERT_NE(asked, methods.end()) << answer.at("id").dump() << " answered twice or never asked";
            EXPECT_EQ(answer.at("error").at("message"), asked->second);
            methods.erase(asked);
        }
        EXPECT_EQ(start, read.size()) << "a line cut after " << read.size() - start << " bytes";
        EXPECT_TRUE(methods.empty()) << methods.size() << " answers missing";
    }
}

// Standard input and output are handed back in blocking mode however the program ends, also at the
// drain time with a call still running: a parent that shares their open file descriptions (a shell,
// "2>&1") would otherwise meet EAGAIN.
TEST(McpConcurrency, StandardStreamsAreHandedBackBlocking) {
    struct Case {
        const char* name;
        bool sockets;
        bool call_running;
    };
    const Case cases[] = {{"pipes, a call still running", false, true},
                          {"socket pairs, a call still running", true, true},
                          {"pipes, nothing running", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandIn proxy;
        auto mcp = start_mcp(proxy, "L1", nullptr, {.sockets = c.sockets, .shared = true});
        auto& lines = mcp->lines();
        if (c.call_running) {
            lines.send(tw::test::tool_call(quoted("running"), "back"));
            ASSERT_TRUE(proxy.http.wait_held(1));
        }
        lines.close_input();
        EXPECT_EQ(mcp->wait_exit(drain_time + 30s), 0);
        EXPECT_EQ(::fcntl(mcp->shared_input(), F_GETFL) & O_NONBLOCK, 0) << "standard input";
        EXPECT_EQ(::fcntl(mcp->shared_output(), F_GETFL) & O_NONBLOCK, 0) << "standard output";
    }
}

namespace {

// A flat list of `megabytes` MB under `key`: small objects of texts, the shape of a long device list.
std::string long_list(const char* key, std::size_t megabytes) {
    std::string body = "{\"";
    body.append(key).append("\":[");
    for (int i = 0; body.size() < megabytes * 1000 * 1000; ++i) {
        const std::string number = std::to_string(i);
        body.append(i ? "," : "").append(R"({"id":"sim-)").append(number).append(R"(","name":"Phone )");
        body.append(number).append(R"(","platform":"ios","state":"booted"})");
    }
    return body.append("]}");
}

}  // namespace

// Memory that large replies took goes back to the system once they are answered, by itself and
// promptly: after each burst of large replies at once, the idle process is back under a bound far
// below what the burst held. Resident sizes mean nothing under a sanitizer, so Release builds only.
TEST(McpConcurrency, MemoryGoesBackAfterBurstsOfLargeReplies) {
    if (tw::test::under_sanitizer()) GTEST_SKIP() << "a sanitizer's allocator and shadow memory decide resident sizes";
    struct Case {
        const char* name;
        const char* tool;  // answered by the stand-in with a list of 5 MB
        int bursts;
        int calls;  // at once in each burst
    };
    const Case cases[] = {{"device lists", "devices", 3, 60}};
    constexpr long bound_kib = 96 * 1024;
    // Only a hang: the memory is expected back within about a second of the last answer.
    constexpr auto patience = 30s;
    const std::string devices = long_list("devices", 5), apps = long_list("apps", 5);
    FakeHttpServer proxy{[&](const HttpRequest& request) {
        return HttpReply{200, request.target == "/api/devices" ? devices : apps};
    }};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto mcp = McpProcess::start(
            {{"TW_REMOTE_URL", proxy.url()}, {"TW_REMOTE_TOKEN", "tok"}, {"TW_REMOTE_LEASE", "L1"}, {"NO_COLOR", "1"}});
        auto& lines = mcp->lines();
        lines.handshake();
        for (int burst = 1; burst <= c.bursts; ++burst) {
            SCOPED_TRACE("burst " + std::to_string(burst));
            std::string all;
            for (int i = 0; i < c.calls; ++i) all.append(i ? "\n" : "").append(tw::test::tool_call(std::to_string(i), c.tool));
            lines.send(all);
            for (int i = 0; i < c.calls; ++i) {
                auto answer = lines.next(120s);
                ASSERT_TRUE(answer) << "answered " << i << " of " << c.calls;
                EXPECT_NE(answer->find(R"("isError":false)"), std::string::npos) << answer->substr(0, 200);
            }
            const auto answered = std::chrono::steady_clock::now();
            long resident = mcp->resident_kib();
            while (resident > bound_kib && std::chrono::steady_clock::now() - answered < patience) {
                std::this_thread::sleep_for(50ms);
                resident = mcp->resident_kib();
            }
            EXPECT_LE(resident, bound_kib) << "KiB resident " << patience.count() << " s after the burst";
        }
        lines.close_input();
        EXPECT_EQ(mcp->wait_exit(), 0);
    }
}
