// The capturer registry and the capture task, with a real lease table and a tool stand-in.
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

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
    std::this_thread::sleep_for(400ms);  // longer than the idle stop
    EXPECT_FALSE(task_of(lease.lease_id)->finished);
}

TEST_F(CapturerTest, StopClosesTheChannelAndNothingIsCapturedAfterwards) {
    start(fast);
    auto lease = allocate();
    auto viewer = watch(lease);
    ASSERT_TRUE(next(viewer));
    run(proxy::live::stop_capturer(*live_, lease.lease_id));
    auto stopped_at = tool_runs().size();
    EXPECT_TRUE(closes_soon(viewer));
    EXPECT_FALSE(run(proxy::live::subscribe_capturer(*live_, lease.lease_id)));
    std::this_thread::sleep_for(200ms);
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
    for (const auto& c : std::vector<Case>{{"slow", true}, {"hang", false}}) {
        SCOPED_TRACE(c.mode);
        if (!live_) start(CaptureTiming{std::chrono::milliseconds(50), 4, std::chrono::milliseconds(1500)});
        set_mode(c.mode);
        auto lease = allocate("agent-" + c.mode);
        auto before = tool_runs().size();
        auto viewer = watch(lease);
        ASSERT_TRUE(eventually([&] { return tool_runs().size() > before; }));
        auto capture = tool_runs().back();
        run(proxy::live::stop_capturer(*live_, lease.lease_id));
        EXPECT_TRUE(process_alive(capture.pid));   // the stop itself kills nothing

        auto first = next(viewer, 5s);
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
        EXPECT_TRUE(eventually([&] { return !process_alive(capture.pid) && !process_alive(capture.grandchild_pid); }, 1s));
        EXPECT_TRUE(live_files().empty());
    }
}

TEST_F(CapturerTest, AHungToolIsEndedAtTheTimeLimitAndTheNextTickTriesAgain) {
    start(CaptureTiming{std::chrono::milliseconds(50), 4, std::chrono::milliseconds(300)});
    set_mode("hang");
    auto lease = allocate();
    auto viewer = watch(lease);
    ASSERT_TRUE(eventually([&] { return tool_runs().size() >= 2; }, 3s));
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

}  // namespace
}  // namespace tw::live_test
