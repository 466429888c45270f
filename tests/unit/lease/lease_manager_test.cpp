/*
 * Tests the lease manager against a manual clock and a fresh temporary root directory for each
 * test: allocation limits, expiry after expiry plus grace, heartbeats capped by the maximum
 * lifetime, release, listing, sweeping and the background reaper. Each test builds managers
 * through the fixture and drives their coroutines to completion with run_to_end. Time moves only
 * when the shared clock is advanced, so expiry boundaries can be hit to the nanosecond. State
 * directories are checked on disk, with eventually_gone where deletion may finish after the call
 * returns. The arithmetic below assumes the default config's 1800 s lease, 90 s grace and 7200 s
 * maximum lifetime.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "lease/manager.hpp"
#include "live/capturer.hpp"
#include "run_coro.hpp"
#include "tw/log.hpp"

namespace tw::proxy::lease {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tw::test::eventually_gone;
using tw::test::run_to_end;
using Kind = ApiError::Kind;

class LeaseManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array; a new
        // directory per test keeps the entry counts of one test free of another's.
        char pattern[] = "/tmp/lease-test-XXXXXX";
        root_ = ::mkdtemp(pattern);
        // One clock is shared by the fixture and every manager it makes, so advance calls here
        // move the manager's notion of now.
        clock_ = std::make_shared<ManualClock>();
    }
    void TearDown() override { fs::remove_all(root_); }

    // The default LeaseConfig gives the durations the tests' time arithmetic relies on; braced
    // lists elsewhere fill its fields in declaration order, starting with the total and per-agent
    // limits.
    std::shared_ptr<LeaseManager> make(LeaseConfig config = {}) {
        return std::make_shared<LeaseManager>(config, clock_, root_);
    }
    Lease allocate(LeaseManager& m, const std::string& agent) {
        auto lease = run_to_end(m.allocate(agent, "auto"));
        EXPECT_TRUE(lease.ok());
        return *lease;
    }
    // Success maps to nullopt, so comparing the result with a Kind checks both that the call
    // failed and how it failed in one EXPECT_EQ.
    static std::optional<Kind> failure_of(const auto& result) {
        if (result.ok()) return std::nullopt;
        return result.error().kind();
    }
    // Counts only direct entries of the root, which is one per lease state directory; refused
    // allocations must add none.
    std::size_t entries_in_root() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(root_), fs::directory_iterator()));
    }

    fs::path root_;
    std::shared_ptr<ManualClock> clock_;
};

TEST_F(LeaseManagerTest, NewLeaseHasIdSessionPrivateDirectoryAndTimes) {
    auto manager = make();
    Lease lease = allocate(*manager, "agent");
    // Thirty-six characters with '4' at index 14 is the textual layout of a version-4 UUID, whose
    // third group starts with the version digit.
    EXPECT_EQ(lease.lease_id.size(), 36u);
    EXPECT_EQ(lease.lease_id[14], '4');
    EXPECT_EQ(lease.session, "lease-" + lease.lease_id);
    EXPECT_EQ(lease.state_dir, root_ / ("tw-lease-" + lease.lease_id));
    EXPECT_EQ(lease.device_udid, "auto");
    struct stat info {};
    ASSERT_EQ(::stat(lease.state_dir.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // Only the owner bits may be set, so other users cannot enter the lease's private directory.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(lease.created_at, clock_->now());
    EXPECT_EQ(lease.expires_at, clock_->now() + 1800s);
    EXPECT_EQ(lease.last_heartbeat, clock_->now());

    Lease other = allocate(*manager, "agent");
    EXPECT_NE(other.lease_id, lease.lease_id);
    EXPECT_NE(other.state_dir, lease.state_dir);
}

// The cases show the total limit is checked before the per-agent one and that agent ids are
// compared as exact bytes, so letter case and the empty string make distinct agents.
TEST_F(LeaseManagerTest, LimitsCountTotalFirstThenPerAgentByteForByte) {
    struct Case {
        const char* name;
        std::size_t max_leases, per_agent;
        std::vector<std::string> agents;   // allocated in order
        std::vector<bool> granted;
    };
    const std::vector<Case> cases = {
        {"no leases at all", 0, 2, {"a"}, {false}},
        {"no leases per agent", 4, 0, {"a"}, {false}},
        {"third for one agent refused, other agent still served", 4, 2, {"a", "a", "a", "b"}, {true, true, false, true}},
        {"fifth refused for everybody", 4, 2, {"a", "a", "b", "b", "c"}, {true, true, true, true, false}},
        {"letter case makes another agent", 4, 1, {"agent", "Agent", "agent"}, {true, true, false}},
        {"empty agent id is an agent", 4, 1, {"", "", "x"}, {true, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Resetting the root per case keeps entries_in_root counting only this case's directories.
        fs::remove_all(root_);
        fs::create_directory(root_);
        auto manager = make({c.max_leases, c.per_agent});
        for (std::size_t i = 0; i < c.agents.size(); ++i) {
            auto result = run_to_end(manager->allocate(c.agents[i], "auto"));
            EXPECT_EQ(result.ok(), c.granted[i]) << "allocation " << i;
            if (!result.ok()) {
                EXPECT_EQ(result.error().kind(), Kind::NoCapacity);
            }
        }
        // The number of granted allocations must equal both the listed leases and the directories
        // on disk.
        auto granted = static_cast<std::size_t>(std::count(c.granted.begin(), c.granted.end(), true));
        EXPECT_EQ(run_to_end(manager->list_all()).size(), granted);
        EXPECT_EQ(entries_in_root(), granted) << "one state directory per lease, none for refusals";
    }
}

TEST_F(LeaseManagerTest, ExpiredLeasesStillCountUntilReleased) {
    auto manager = make({1, 1});
    Lease lease = allocate(*manager, "a");
    // 1800 + 90 + 1 is one second past expiry plus grace: the lease is dead, yet it still fills
    // the only slot until it is released.
    clock_->advance(1800s + 90s + 1s);
    EXPECT_EQ(failure_of(run_to_end(manager->allocate("a", "auto"))), Kind::NoCapacity);
    EXPECT_TRUE(run_to_end(manager->release(lease.lease_id, "a")).ok());
    // Deletion of the directory may finish after release returns, hence the polling check.
    EXPECT_TRUE(eventually_gone(lease.state_dir));
    EXPECT_TRUE(run_to_end(manager->allocate("a", "auto")).ok());
}

TEST_F(LeaseManagerTest, ExpiryIsStrictlyLaterThanExpiryPlusGrace) {
    auto manager = make();
    Lease lease = allocate(*manager, "a");
    clock_->advance(1800s + 90s);
    // At exactly expiry plus grace the lease is still valid; it lapses only when the clock is
    // strictly later.
    EXPECT_TRUE(run_to_end(manager->validate(lease.lease_id)).ok()) << "equality is still in time";
    clock_->advance(1ns);
    EXPECT_EQ(failure_of(run_to_end(manager->validate(lease.lease_id))), Kind::LeaseExpired);
    // validate reports expiry but removes nothing, unlike heartbeat below.
    EXPECT_EQ(run_to_end(manager->list_for_agent("a")).size(), 1u) << "validation leaves it in the table";
    EXPECT_EQ(run_to_end(manager->list_all()).size(), 1u);
}

TEST_F(LeaseManagerTest, HeartbeatExtendsUpToMaximumLifetime) {
    auto manager = make();
    Lease lease = allocate(*manager, "a");
    const Instant t = lease.created_at;

    // A heartbeat sets expiry to now plus 1800 s, capped at created plus 7200 s: at 1000 s that
    // gives t + 2800 s.
    clock_->advance(1000s);
    auto first = run_to_end(manager->heartbeat(lease.lease_id, "a"));
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(*first, t + 2800s);
    EXPECT_EQ(run_to_end(manager->validate(lease.lease_id))->last_heartbeat, t + 1000s);

    for (auto at : {2000s, 3500s, 5000s, 6500s, 7000s}) {
        // This advances by the gap between the current offset and the target, so each beat lands
        // exactly at t + at; at 6500 s the result is min(7200, 8300), which is t + 7200 s.
        clock_->advance(at - (clock_->now() - t));
        auto next = run_to_end(manager->heartbeat(lease.lease_id, "a"));
        ASSERT_TRUE(next.ok());
        EXPECT_EQ(*next, std::min(t + 7200s, t + at + 1800s));
    }
    // 7290 s is the cap plus the 90 s grace, so this heartbeat is the last moment the lease is
    // still alive.
    clock_->advance(7290s - (clock_->now() - t));
    EXPECT_EQ(*run_to_end(manager->heartbeat(lease.lease_id, "a")), t + 7200s) << "accepted after the cap, unchanged";
    EXPECT_TRUE(run_to_end(manager->validate(lease.lease_id)).ok());
    clock_->advance(1ns);
    EXPECT_EQ(failure_of(run_to_end(manager->validate(lease.lease_id))), Kind::LeaseExpired);
}

TEST_F(LeaseManagerTest, FirstHeartbeatAppliesCapEvenWhenDurationExceedsLifetime) {
    // Fields in order: four leases, two per agent, a 100 s maximum lifetime, a 1000 s lease
    // duration and no grace.
    auto manager = make({4, 2, 100s, 1000s, 0s});
    Lease lease = allocate(*manager, "a");
    EXPECT_EQ(lease.expires_at, lease.created_at + 1000s) << "allocation itself is not capped";
    clock_->advance(10s);
    // Now plus duration would be created + 1010 s, so the cap of created + 100 s wins on the first
    // heartbeat.
    EXPECT_EQ(*run_to_end(manager->heartbeat(lease.lease_id, "a")), lease.created_at + 100s);
}

TEST_F(LeaseManagerTest, HeartbeatAndReleaseAnswerNotFoundForStrangersAndUnknownIds) {
    auto manager = make();
    Lease lease = allocate(*manager, "owner");
    // A different agent, an agent differing only by case, an unknown id and an upper-cased copy of
    // the real id must all be treated alike, so callers cannot tell a foreign lease from a missing
    // one.
    for (auto [id, agent] : std::vector<std::pair<std::string, std::string>>{
             {lease.lease_id, "intruder"}, {lease.lease_id, "Owner"}, {"no-such-lease", "owner"},
             {[&] { auto s = lease.lease_id; std::transform(s.begin(), s.end(), s.begin(), ::toupper); return s; }(),
              "owner"}}) {
        auto beat = run_to_end(manager->heartbeat(id, agent));
        EXPECT_EQ(failure_of(beat), Kind::LeaseNotFound);
        EXPECT_EQ(beat.error().detail(), id);
        EXPECT_EQ(failure_of(run_to_end(manager->release(id, agent))), Kind::LeaseNotFound);
    }
    // None of the refused calls may have extended or released the real lease.
    auto unchanged = run_to_end(manager->validate(lease.lease_id));
    ASSERT_TRUE(unchanged.ok());
    EXPECT_EQ(unchanged->expires_at, lease.expires_at);
    EXPECT_TRUE(fs::exists(lease.state_dir));
}

TEST_F(LeaseManagerTest, HeartbeatOnExpiredLeaseRemovesItAndItsDirectory) {
    auto manager = make();
    Lease lease = allocate(*manager, "a");
    // 1891 s is one second past 1800 s plus 90 s grace.
    clock_->advance(1891s);
    auto beat = run_to_end(manager->heartbeat(lease.lease_id, "a"));
    EXPECT_EQ(failure_of(beat), Kind::LeaseExpired);
    EXPECT_EQ(beat.error().detail(), lease.lease_id);
    // The expired heartbeat removed the lease, so a second one finds nothing.
    EXPECT_EQ(failure_of(run_to_end(manager->heartbeat(lease.lease_id, "a"))), Kind::LeaseNotFound);
    EXPECT_TRUE(run_to_end(manager->list_all()).empty());
    EXPECT_TRUE(eventually_gone(lease.state_dir));
}

TEST_F(LeaseManagerTest, ReleaseOfExpiredLeaseSucceedsOnceAndDeletesDirectory) {
    auto manager = make();
    Lease lease = allocate(*manager, "a");
    // Nested content checks that release deletes the state directory recursively.
    fs::create_directories(lease.state_dir / "sub");
    std::ofstream(lease.state_dir / "sub" / "file") << "x";
    clock_->advance(5000s);
    EXPECT_TRUE(run_to_end(manager->release(lease.lease_id, "a")).ok());
    // Release succeeds once even after expiry; a repeat sees no lease.
    EXPECT_EQ(failure_of(run_to_end(manager->release(lease.lease_id, "a"))), Kind::LeaseNotFound);
    EXPECT_EQ(failure_of(run_to_end(manager->validate(lease.lease_id))), Kind::LeaseNotFound);
    EXPECT_TRUE(eventually_gone(lease.state_dir));
}

TEST_F(LeaseManagerTest, StateDirectoryFailureLeavesTableUnchanged) {
    // With the manager's root pointing at a regular file, creating a state directory under it must
    // fail.
    std::ofstream(root_ / "plain-file") << "x";
    auto manager = std::make_shared<LeaseManager>(LeaseConfig{}, clock_, root_ / "plain-file");
    auto result = run_to_end(manager->allocate("a", "auto"));
    ASSERT_EQ(failure_of(result), Kind::Internal);
    // rfind from position 0 matches only at the start, so this checks that the detail begins with
    // the prefix.
    EXPECT_EQ(result.error().detail().rfind("failed to create lease state dir: ", 0), 0u) << result.error().detail();
    EXPECT_TRUE(run_to_end(manager->list_all()).empty());
}

TEST_F(LeaseManagerTest, ListsFilterByAgentOnly) {
    auto manager = make();
    Lease a1 = allocate(*manager, "a");
    Lease b1 = allocate(*manager, "b");
    Lease a2 = allocate(*manager, "a");
    // 10000 s is well past every lease's expiry plus grace.
    clock_->advance(10000s);
    auto mine = run_to_end(manager->list_for_agent("a"));
    std::set<std::string> ids;
    for (auto& lease : mine) ids.insert(lease.lease_id);
    EXPECT_EQ(ids, (std::set<std::string>{a1.lease_id, a2.lease_id})) << "expired leases are listed too";
    EXPECT_TRUE(run_to_end(manager->list_for_agent("nobody")).empty());
    EXPECT_EQ(run_to_end(manager->list_all()).size(), 3u);
}

TEST_F(LeaseManagerTest, HugeTimesMeanNeverInsteadOfWrapping) {
    LeaseConfig config;
    // seconds_saturating(~0ull) yields the largest duration, and the manager must saturate expiry
    // at Instant::max instead of overflowing into the past.
    config.lease_duration = seconds_saturating(~0ull);
    config.max_lifetime = seconds_saturating(~0ull);
    config.heartbeat_grace = seconds_saturating(~0ull);
    auto manager = make(config);
    Lease lease = allocate(*manager, "a");
    EXPECT_EQ(lease.expires_at, Instant::max());
    // A century later the lease is still valid, and a heartbeat or sweep treats it as never
    // expiring.
    clock_->advance(std::chrono::hours(24 * 365 * 100));
    EXPECT_TRUE(run_to_end(manager->validate(lease.lease_id)).ok());
    auto beat = run_to_end(manager->heartbeat(lease.lease_id, "a"));
    ASSERT_TRUE(beat.ok());
    EXPECT_EQ(*beat, Instant::max());
    auto live = live::new_live_capturer();
    EXPECT_TRUE(run_to_end(manager->sweep(*live)).reaped_ids.empty());
}

TEST_F(LeaseManagerTest, SweepRemovesOnlyExpiredLeasesAndTheirDirectories) {
    auto manager = make();
    auto live = live::new_live_capturer();
    EXPECT_TRUE(run_to_end(manager->sweep(*live)).reaped_ids.empty()) << "empty table";

    Lease early1 = allocate(*manager, "a");
    Lease early2 = allocate(*manager, "b");
    clock_->advance(100s);
    Lease late = allocate(*manager, "c");
    // A state directory that is already gone must not stop its lease from being reaped and
    // reported.
    fs::remove_all(early2.state_dir);  // already gone: still reaped and counted

    // The early leases were created at 0 and are now at 1890 s, their exact deadline; the late one
    // is at 1790 s of its own.
    clock_->advance(1790s);  // early ones exactly at expiry + grace
    EXPECT_TRUE(run_to_end(manager->sweep(*live)).reaped_ids.empty());

    // One more second puts the early leases strictly past their deadline, while the late one still
    // has 99 s.
    clock_->advance(1s);
    auto report = run_to_end(manager->sweep(*live));
    std::set<std::string> reaped(report.reaped_ids.begin(), report.reaped_ids.end());
    EXPECT_EQ(reaped, (std::set<std::string>{early1.lease_id, early2.lease_id}));
    EXPECT_EQ(report.remaining, 1u);
    // Plain fs::exists suffices here, unlike after release, because the sweep waits for its
    // deletions.
    EXPECT_FALSE(fs::exists(early1.state_dir)) << "the sweep waits for the deletions";
    EXPECT_TRUE(fs::exists(late.state_dir));
    EXPECT_EQ(failure_of(run_to_end(manager->validate(early1.lease_id))), Kind::LeaseNotFound);
    EXPECT_TRUE(run_to_end(manager->validate(late.lease_id)).ok());
}

// A sweep that fails by an exception (out of memory) is logged; the reaper goes on and the next tick
// reaps what the failed sweep left.
TEST_F(LeaseManagerTest, ReaperOutlivesASweepThatThrows) {
    auto manager = make();
    auto live = live::new_live_capturer();
    Lease lease = allocate(*manager, "a");
    clock_->advance(1891s);       // past expiry plus grace
    // Per the reaper's contract, the first sweep's clock read fails by exception; later reads
    // work, so a later tick can reap.
    clock_->fail_next_reads(1);   // the first sweep's reading of the clock
    // Logging at info level lets the ERROR, WARN and sweep summary lines reach the captured
    // stderr.
    tw::log::init_with("info", false);
    testing::internal::CaptureStderr();
    boost::asio::io_context runtime;
    // Ticks every 50 ms on a local io_context, so run_for bounds the test to one second.
    LeaseManager::spawn_reaper(runtime.get_executor(), manager, live, 50ms);
    runtime.run_for(1s);   // twenty ticks
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fs::exists(lease.state_dir));
    auto failed = log.find("ERROR tw_proxy::lease::manager: lease reaper sweep failed error=std::bad_alloc\n");
    auto reaping = log.find("WARN tw_proxy::lease::manager: reaping expired lease lease_id=" + lease.lease_id + "\n");
    ASSERT_NE(failed, std::string::npos) << log;
    ASSERT_NE(reaping, std::string::npos) << log;
    // The failure must be logged before the reaping, proving the reaper survived the throw and a
    // later tick did the work.
    EXPECT_LT(failed, reaping);
    EXPECT_NE(log.find("lease reaper sweep reaped=1 remaining=0\n"), std::string::npos) << log;
    EXPECT_EQ(failure_of(run_to_end(manager->validate(lease.lease_id))), Kind::LeaseNotFound);
}

TEST_F(LeaseManagerTest, ConcurrentAllocationsNeverExceedTheLimits) {
    auto manager = make({4, 2});
    // A concurrency hint of four matches the four threads that run the context below.
    boost::asio::io_context context(4);
    std::vector<char> results(64, 0);
    for (int i = 0; i < 64; ++i) {
        boost::asio::co_spawn(
            context,
            [&, i]() -> boost::asio::awaitable<void> {
                // Sixty-four allocations spread over three agents race against a limit of four in
                // total and two per agent.
                auto result = co_await manager->allocate("agent-" + std::to_string(i % 3), "auto");
                // Each coroutine writes only its own slot, so results needs no lock.
                results[i] = result.ok() ? 1 : 0;
            },
            boost::asio::detached);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { context.run(); });
    for (auto& thread : threads) thread.join();
    // Exactly four must win: a full table, and no more than the limit under contention.
    EXPECT_EQ(std::count(results.begin(), results.end(), 1), 4);
    auto leases = run_to_end(manager->list_all());
    ASSERT_EQ(leases.size(), 4u);
    std::map<std::string, int> per_agent;
    for (auto& lease : leases) ++per_agent[lease.agent_id];
    for (auto& [agent, count] : per_agent) EXPECT_LE(count, 2) << agent;
    EXPECT_EQ(entries_in_root(), 4u);
}

}  // namespace
}  // namespace tw::proxy::lease
