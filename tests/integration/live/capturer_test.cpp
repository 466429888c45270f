// The capturer registry and the capture task, with a real lease table and a tool stand-in.
#include <stdlib.h>

#include <map>
#include <optional>
#include <set>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http_client.hpp"
#include "live_fixture.hpp"
#include "tw/base64.hpp"

namespace tw::live_test {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using proxy::live::CaptureTiming;
using proxy::live::FrameChannel;
using proxy::live::LiveFrame;
using namespace std::chrono_literals;

constexpr CaptureTiming fast{std::chrono::milliseconds(50), 4, std::chrono::milliseconds(30000)};

class CapturerTest : public LiveFixture {
protected:
    FrameChannel::Receiver watch(const proxy::lease::Lease& lease) {
        return run(proxy::live::start_and_subscribe(*live_, leases_, lease.lease_id, lease.state_dir, lease.session));
    }

    // Whether the channel closes within a few frames, each arriving in time.
    bool closes_soon(FrameChannel::Receiver& receiver) {
        for (int i = 0; i < 10; ++i) {
            auto got = next(receiver, 2s);
            if (!got) return false;
            if (std::holds_alternative<FrameChannel::Closed>(*got)) return true;
        }
        return false;
    }

    // The next thing the receiver yields, or none within the time.
    std::optional<FrameChannel::Received> next(FrameChannel::Receiver& receiver,
                                               std::chrono::milliseconds timeout = 5s) {
        return run([&]() -> asio::awaitable<std::optional<FrameChannel::Received>> {
            asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
            // The two results come flattened into one variant: the receiver's three kinds, then the timer.
            auto outcome = co_await (receiver.recv() || timer.async_wait(asio::use_awaitable));
            co_return std::visit(
                [](auto&& value) -> std::optional<FrameChannel::Received> {
                    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::monostate>) {
                        return std::nullopt;
                    } else {
                        return FrameChannel::Received(std::move(value));
                    }
                },
                std::move(outcome));
        }());
    }

    // The next frame, past whatever else the receiver yields first (lost-frame notes, stale frames).
    bool frame_arrives(FrameChannel::Receiver& receiver) {
        for (int i = 0; i < 10; ++i) {
            auto got = next(receiver, 2s);
            if (!got || std::holds_alternative<FrameChannel::Closed>(*got)) return false;
            if (std::holds_alternative<LiveFrame>(*got)) return true;
        }
        return false;
    }

    test::HttpReply api(std::string_view method, std::string_view target, const proxy::lease::Lease& lease,
                        test::Headers headers = {}, std::string_view body = {}) {
        headers.insert(headers.begin(), {{"Authorization", "Bearer " + token}, {"X-Lease-Id", lease.lease_id}});
        return test::http_request(port(), method, target, headers, body);
    }
    test::HttpReply upload_apk(const proxy::lease::Lease& lease) {
        const std::string body =
            "--tw-b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"app.apk\"\r\n\r\n"
            "not really an apk\r\n--tw-b--\r\n";
        return api("POST", "/api/upload", lease, {{"Content-Type", "multipart/form-data; boundary=tw-b"}}, body);
    }

    std::shared_ptr<proxy::live::CaptureTask> task_of(const std::string& lease_id) {
        return run([&]() -> asio::awaitable<std::shared_ptr<proxy::live::CaptureTask>> {
            auto guard = co_await live_->lock.read();
            auto entry = live_->capturers.find(lease_id);
            co_return entry == live_->capturers.end() ? nullptr : entry->second.task;
        }());
    }
};

TEST_F(CapturerTest, TwoViewersShareOneTaskAndTheSameFrames) {
    start(fast);
    auto lease = allocate();
    auto first = watch(lease);
    auto second = watch(lease);
    auto a = next(first);
    auto b = next(second);
    ASSERT_TRUE(a && std::holds_alternative<LiveFrame>(*a));
    ASSERT_TRUE(b && std::holds_alternative<LiveFrame>(*b));
    const auto& frame = std::get<LiveFrame>(*a);
    EXPECT_EQ(frame.lease_id, lease.lease_id);
    EXPECT_EQ(*frame.data, base64_encode(fake_png()));
    EXPECT_EQ(frame.data.get(), std::get<LiveFrame>(*b).data.get());  // one copy for every viewer
    auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(static_cast<double>(frame.timestamp), static_cast<double>(now_ms), 5000.0);

    // One task: no two runs at once, and every run has the screenshot command line.
    auto runs = tool_runs();
    ASSERT_FALSE(runs.empty());
    const auto& argv = runs.front().argv;
    ASSERT_EQ(argv.size(), 9u);
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 3),
              (std::vector<std::string>{"tapwell", "screenshot", "--out"}));
    EXPECT_EQ(std::filesystem::path(argv[3]).parent_path().filename(), "tmp");
    EXPECT_TRUE(argv[3].find("/live-") != std::string::npos && argv[3].ends_with(".png"));
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 4, argv.end()),
              (std::vector<std::string>{"--json", "--state-dir", lease.state_dir.string(), "--session", lease.session}));
    EXPECT_EQ(live_->capturers.size(), 1u);
}

TEST_F(CapturerTest, NoListenerMeansNoCaptureAndAnIdleStopThenAFreshTask) {
    start(fast);
    auto lease = allocate();
    run(proxy::live::get_or_start_capturer(*live_, leases_, lease.lease_id, lease.state_dir, lease.session));
    auto first_task = task_of(lease.lease_id);
    ASSERT_TRUE(first_task);
    ASSERT_TRUE(eventually([&] { return first_task->finished.load(); }, 2s));
    EXPECT_TRUE(tool_runs().empty());

    // The stale entry answers a subscription with a receiver that gets nothing, then sees its
    // channel close once a new task replaces the entry.
    auto stale = run(proxy::live::subscribe_capturer(*live_, lease.lease_id));
    ASSERT_TRUE(stale);
    auto fresh = watch(lease);
    EXPECT_NE(task_of(lease.lease_id), first_task);
    auto frame = next(fresh);
    ASSERT_TRUE(frame && std::holds_alternative<LiveFrame>(*frame));
    auto old = next(*stale, 1s);
    ASSERT_TRUE(old);
    EXPECT_TRUE(std::holds_alternative<FrameChannel::Closed>(*old));
}

TEST_F(CapturerTest, ViewerThatLeavesLetsTheTaskStopAndTheToolRunsNoMore) {
    start(fast);
    auto lease = allocate();
    std::weak_ptr<const std::string> seen;
    {
        auto viewer = watch(lease);
        auto all = live_->frames.subscribe();
        auto frame = next(viewer);
        ASSERT_TRUE(frame && std::holds_alternative<LiveFrame>(*frame));
        seen = std::get<LiveFrame>(*frame).data;
    }
    auto task = task_of(lease.lease_id);
    // idle ticks (4 x 50 ms) plus one capture at most
    ASSERT_TRUE(eventually([&] { return task->finished.load(); }, 1s));
    // Neither channel keeps a frame for nobody: the stale handle holds none.
    EXPECT_TRUE(seen.expired());
    auto runs = tool_runs().size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(tool_runs().size(), runs);
}

TEST_F(CapturerTest, AllLeasesListenerKeepsATaskCapturing) {
    start(fast);
    auto lease = allocate();
    auto all = live_->frames.subscribe();
    run(proxy::live::get_or_start_capturer(*live_, leases_, lease.lease_id, lease.state_dir, lease.session));
    auto frame = next(all);
    ASSERT_TRUE(frame && std::holds_alternative<LiveFrame>(*frame));
    EXPECT_EQ(std::get<LiveFrame>(*frame).lease_id, lease.lease_id);
    // More captures than the idle ticks: a task that took the listener for nobody would have captured
    // nothing and stopped after those ticks.
    const auto captured = tool_runs().size();
    ASSERT_TRUE(eventually([&] { return tool_runs().size() > captured + fast.idle_ticks; }, 30s));
    EXPECT_FALSE(task_of(lease.lease_id)->finished);
}

TEST_F(CapturerTest, StopClosesTheChannelAndNothingIsCapturedAfterwards) {
    start(fast);
    auto lease = allocate();
    auto viewer = watch(lease);
    ASSERT_TRUE(next(viewer));
    auto task = task_of(lease.lease_id);
    ASSERT_TRUE(task);
    run(proxy::live::stop_capturer(*live_, lease.lease_id));
    auto stopped_at = tool_runs().size();
    EXPECT_TRUE(closes_soon(viewer));
    EXPECT_FALSE(run(proxy::live::subscribe_capturer(*live_, lease.lease_id)));
    ASSERT_TRUE(eventually([&] { return task->finished.load(); }, 10s));
    EXPECT_LE(tool_runs().size(), stopped_at + 1);  // at most the capture already under way

    // Unknown ids and empty lists are no-ops.
    run(proxy::live::stop_capturer(*live_, "no-such-lease"));
    run(proxy::live::stop_capturers(*live_, {}));
    EXPECT_TRUE(live_->capturers.empty());
}

// A stop during a capture lets the capture run to its end (its frame still reaches the viewer);
// only the tool's time limit ends a run that hangs, with its whole process group.
TEST_F(CapturerTest, StopDuringACaptureLetsItFinishOrReachItsTimeLimit) {
    struct Case {
        std::string mode;
        bool frame_sent;   // the capture's own frame arrives before the channel closes
    };
    for (const auto& c : std::vector<Case>{{"held", true}, {"hang", false}}) {
        SCOPED_TRACE(c.mode);
        // A time limit far above a Python start, so that the held run reaches its log and its gate.
        if (!live_) start(CaptureTiming{std::chrono::milliseconds(50), 4, std::chrono::milliseconds(3000)});
        set_mode(c.mode);
        auto lease = allocate("agent-" + c.mode);
        auto before = tool_runs().size();
        auto viewer = watch(lease);
        ASSERT_TRUE(eventually([&] { return tool_runs().size() > before; }));
        auto capture = tool_runs().back();
        run(proxy::live::stop_capturer(*live_, lease.lease_id));
        EXPECT_TRUE(process_alive(capture.pid));   // the stop itself kills nothing
        let_held_captures_go();

        auto first = next(viewer, 20s);
        ASSERT_TRUE(first);
        EXPECT_EQ(std::holds_alternative<LiveFrame>(*first), c.frame_sent);
        if (c.frame_sent) {
            EXPECT_EQ(*std::get<LiveFrame>(*first).data, base64_encode(fake_png()));
            auto end = next(viewer, 2s);
            ASSERT_TRUE(end);
            EXPECT_TRUE(std::holds_alternative<FrameChannel::Closed>(*end));
        } else {
            EXPECT_TRUE(std::holds_alternative<FrameChannel::Closed>(*first));
        }
        auto runs = tool_runs();
        ASSERT_EQ(runs.size(), before + 1);   // no capture after the stop
        EXPECT_EQ(runs.back().finished, c.frame_sent);
        EXPECT_TRUE(eventually([&] { return !process_alive(capture.pid) && !process_alive(capture.grandchild_pid); }, 10s));
        EXPECT_TRUE(live_files().empty());
    }
}

TEST_F(CapturerTest, AHungToolIsEndedAtTheTimeLimitAndTheNextTickTriesAgain) {
    // A time limit far above a Python start: a run ended before it logged itself would go unseen.
    start(CaptureTiming{std::chrono::milliseconds(50), 4, std::chrono::milliseconds(2000)});
    set_mode("hang");
    auto lease = allocate();
    auto viewer = watch(lease);
    ASSERT_TRUE(eventually([&] { return tool_runs().size() >= 2; }, 30s));
    auto first = tool_runs().front();
    EXPECT_FALSE(process_alive(first.pid));
    EXPECT_FALSE(process_alive(first.grandchild_pid));
    set_mode("png");
    bool got_frame = false;
    for (int i = 0; i < 10 && !got_frame; ++i) {
        auto got = next(viewer, 2s);
        got_frame = got && std::holds_alternative<LiveFrame>(*got);
    }
    EXPECT_TRUE(got_frame);
}

TEST_F(CapturerTest, FailedOrEmptyCapturesGiveNoFrameAndLeaveNoFile) {
    for (std::string mode : {"fail", "nofile"}) {
        SCOPED_TRACE(mode);
        if (!live_) start(fast);
        set_mode(mode);
        auto lease = allocate("agent-" + mode);
        auto viewer = watch(lease);
        auto before = tool_runs().size();
        ASSERT_TRUE(eventually([&] { return tool_runs().size() >= before + 3; }));
        EXPECT_FALSE(next(viewer, 100ms));  // nothing arrives
        run(proxy::live::stop_capturer(*live_, lease.lease_id));
        ASSERT_TRUE(eventually([&] { return task_of(lease.lease_id) == nullptr; }));
        EXPECT_TRUE(eventually([&] { return live_files().empty(); }, 2s));
    }
}

TEST_F(CapturerTest, TaskLeavesTheRegistryWhenItsLeaseIsGone) {
    start(fast);
    auto lease = allocate();
    auto viewer = watch(lease);
    ASSERT_TRUE(next(viewer));
    // Released without telling the registry: the task notices before its next capture.
    ASSERT_TRUE(run(leases_->release(lease.lease_id, lease.agent_id)).ok());
    EXPECT_TRUE(closes_soon(viewer));
    EXPECT_EQ(task_of(lease.lease_id), nullptr);
}

// A tool that leaves a FIFO or a folder where the capture's PNG should be: each capture is a failed
// read (WARN, no frame) found at once, so no thread of the runtime or of the blocking pool waits on it.
// Health, screenshots and uploads go on answering while every watched lease meets it, and frames come
// again on the same channels once the tool behaves.
TEST_F(CapturerTest, AFifoOrAFolderAtTheOutputPathStallsNothingAndStopsNoCapture) {
    start(CaptureTiming{100ms, 20, 30000ms}, true);
    // As many watched leases as the runtime has threads: a read that waited would hold every one.
    std::vector<proxy::lease::Lease> leases;
    std::vector<FrameChannel::Receiver> viewers;
    for (int i = 0; i < 3; ++i) {
        leases.push_back(allocate("agent-" + std::to_string(i)));
        viewers.push_back(watch(leases.back()));
        ASSERT_TRUE(frame_arrives(viewers.back()));
    }
    for (const char* mode : {"fifo", "folder"}) {
        SCOPED_TRACE(mode);
        set_mode(mode);
        testing::internal::CaptureStderr();
        auto before = tool_runs().size();
        // Three more captures per lease on average: some lease has finished two in this mode at least.
        bool captures_go_on = eventually([&] { return tool_runs().size() >= before + 9; });
        auto health = test::http_request(port(), "GET", "/health");
        auto shot = api("POST", "/api/screenshot", leases[0]);
        auto upload = upload_apk(leases[1]);
        std::string log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(captures_go_on);
        EXPECT_EQ(health.status, 200);
        EXPECT_EQ(shot.status, 200);
        EXPECT_EQ(shot.body, fake_png());
        EXPECT_EQ(upload.status, 200) << upload.body;
        EXPECT_NE(log.find("WARN tw_proxy::live::capturer: failed to read screenshot file lease_id="), std::string::npos)
            << log;
        EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;

        set_mode("png");
        for (auto& viewer : viewers) EXPECT_TRUE(frame_arrives(viewer));
        EXPECT_TRUE(eventually([&] { return live_files().empty(); }, 2s));   // the folders too
    }
}

// An exception in a tick (here the lease check, out of memory) is logged and ends only that tick.
TEST_F(CapturerTest, ATickThatThrowsIsLoggedAndTheNextTickCapturesAgain) {
    start(fast);
    auto lease = allocate();
    auto viewer = watch(lease);
    ASSERT_TRUE(frame_arrives(viewer));
    testing::internal::CaptureStderr();
    clock_->fail_next_reads(1);   // the task is the only reader of the lease table's clock here
    auto armed_at = tool_runs().size();
    // Two captures started after the failure was armed: the second one's lease check came after it.
    bool goes_on = eventually([&] { return tool_runs().size() >= armed_at + 2; });
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(goes_on);
    EXPECT_NE(log.find("ERROR tw_proxy::live::capturer: capture tick failed lease_id=" + lease.lease_id +
                       " error=std::bad_alloc\n"),
              std::string::npos)
        << log;
    for (int i = 0; i < 10 && next(viewer, 0ms); ++i) {}   // what came before
    EXPECT_TRUE(frame_arrives(viewer));
    EXPECT_FALSE(task_of(lease.lease_id)->finished);
}

// Every file and folder of the proxy goes to one temporary folder: TMPDIR when it is set, else /tmp,
// whatever TMP, TEMP or TEMPDIR say.
TEST_F(CapturerTest, CapturesScreenshotsUploadsAndLeasesShareOneTemporaryFolder) {
    char pattern[] = "/tmp/tw-decoy-tmp-XXXXXX";
    const std::filesystem::path decoy = ::mkdtemp(pattern);
    const std::filesystem::path expected = "/tmp";
    struct Environment {
        std::vector<std::pair<std::string, std::optional<std::string>>> saved;
        explicit Environment(const std::filesystem::path& decoy) {
            for (const char* name : {"TMP", "TEMP", "TEMPDIR"}) {
                const char* value = std::getenv(name);
                saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
                ::setenv(name, decoy.c_str(), 1);
            }
            ::unsetenv("TMPDIR");   // the fixture puts its own back afterwards
        }
        ~Environment() {
            for (auto& [name, value] : saved) value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
        }
    } environment(decoy);
    start(fast, true);

    auto lease = allocate();
    auto viewer = watch(lease);
    ASSERT_TRUE(frame_arrives(viewer));
    auto shot = api("POST", "/api/screenshot", lease);
    EXPECT_EQ(shot.status, 200);
    auto upload = upload_apk(lease);
    EXPECT_EQ(upload.status, 200) << upload.body;
    auto task = task_of(lease.lease_id);
    run(proxy::live::stop_capturer(*live_, lease.lease_id));
    ASSERT_TRUE(eventually([&] { return task->finished.load(); }));

    // Where each kind of file or folder went, from the tool's command lines.
    std::map<std::string, std::set<std::filesystem::path>> folders;
    folders["lease"].insert(lease.state_dir.parent_path());
    for (const auto& run : tool_runs()) {
        const auto& argv = run.argv;
        if (argv.size() >= 4 && argv[1] == "screenshot") {
            std::filesystem::path out = argv[3];
            folders[out.filename().string().starts_with("live-") ? "live" : "screenshot"].insert(out.parent_path());
        } else if (argv.size() >= 3 && argv[1] == "open") {
            folders["upload"].insert(std::filesystem::path(argv[2]).parent_path().parent_path());   // <dir>/<stored name>
        }
    }
    const std::set<std::filesystem::path> only_tmp = {expected};
    EXPECT_EQ(folders, (std::map<std::string, std::set<std::filesystem::path>>{
                           {"lease", only_tmp}, {"live", only_tmp}, {"screenshot", only_tmp}, {"upload", only_tmp}}));
    EXPECT_TRUE(std::filesystem::is_empty(decoy));
    EXPECT_TRUE(run(leases_->release(lease.lease_id, lease.agent_id)).ok());
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(lease.state_dir); }));
    std::filesystem::remove_all(decoy);
}

}  // namespace
}  // namespace tw::live_test
