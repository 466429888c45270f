/*
 * Keeps the lease table behind an async readers-writer lock: allocate, heartbeat, release and
 * sweep take the write lock, validate and the listings the read lock, and each returns copies. A
 * lease's expiry starts at creation plus lease_duration and moves forward on each heartbeat, but
 * never past created_at plus max_lifetime. It counts as passed only after the heartbeat grace.
 * Expired leases leave the table when a heartbeat finds them or when the detached reaper sweeps,
 * which also stops their live capturers and deletes their state directories.
 */
#include "lease/manager.hpp"
#include "tw/use_awaitable.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lease/temp_files.hpp"
#include "live/capturer.hpp"
#include "tw/log.hpp"
#include "tw/text.hpp"
#include "tw/uuid.hpp"

namespace tw::proxy::lease {
namespace asio = boost::asio;

namespace {

constexpr std::string_view log_target = "tw_proxy::lease::manager";

std::chrono::seconds saturating(std::uint64_t secs) { return seconds_saturating(secs); }

}  // namespace

// The count limits are cast straight to size_t, while the three durations go through
// seconds_saturating, so a huge configured lifetime becomes the longest representable span rather
// than a negative one.
LeaseConfig lease_config_from(const ProxyConfig& config) {
    LeaseConfig lease_config;
    lease_config.max_leases = static_cast<std::size_t>(config.max_leases);
    lease_config.max_leases_per_agent = static_cast<std::size_t>(config.max_leases_per_agent);
    lease_config.max_lifetime = saturating(config.max_lease_lifetime_secs);
    lease_config.lease_duration = saturating(config.lease_duration_secs);
    lease_config.heartbeat_grace = saturating(config.heartbeat_grace_secs);
    return lease_config;
}

Lease clone_lease_record(const Lease& lease) { return lease; }

// With the default 90 s grace, a lease whose expires_at is T is still valid at exactly T + 90 s
// and expired at any later instant; an expires_at already at Instant::max never expires, because
// the sum saturates.
bool is_expired(const Lease& lease, Instant now, std::chrono::seconds heartbeat_grace) {
    return now > add_saturating(lease.expires_at, heartbeat_grace);
}

LeaseManager::LeaseManager(LeaseConfig config, std::shared_ptr<const Clock> clock, std::filesystem::path temp_root)
    : lease_config_(config), clock_(std::move(clock)), temp_root_(std::move(temp_root)) {}

std::shared_ptr<LeaseManager> new_lease_manager(LeaseConfig config) {
    return std::make_shared<LeaseManager>(config, system_clock(), temp_dir());
}

// Both limits are checked under the write lock before anything is created, so two concurrent
// allocations cannot both take the last slot. With the defaults (4 in total, 2 per agent), an
// agent that already holds 2 gets NoCapacity even when the table has room. The state directory is
// made before insertion, so a failure leaves no table entry.
asio::awaitable<Result<Lease, ApiError>> LeaseManager::allocate(std::string agent_id, std::string device_udid) {
    auto guard = co_await table_lock_.write();
    if (table_.size() >= lease_config_.max_leases) co_return err(ApiError::no_capacity());
    auto held = std::count_if(table_.begin(), table_.end(), [&](const auto& entry) {
        return entry.second.agent_id == agent_id;
    });
    if (static_cast<std::size_t>(held) >= lease_config_.max_leases_per_agent) co_return err(ApiError::no_capacity());

    std::string lease_id = new_uuid_v4();
    std::string session = "lease-" + lease_id;
    Instant now = clock_->now();
    std::filesystem::path state_dir = temp_root_ / ("tw-lease-" + lease_id);
    if (auto made = make_private_dir(state_dir); !made)
        co_return err(ApiError::internal("failed to create lease state dir: " + made.error()));

    // created_at and last_heartbeat both start at now; expires_at is now plus lease_duration, 1800
    // s ahead by default.
    Lease lease{lease_id,  std::move(agent_id), std::move(device_udid), std::move(session), state_dir,
                now,       add_saturating(now, lease_config_.lease_duration), now};
    log::info(log_target, "lease allocated",
              {{"lease_id", lease.lease_id},
               log::string_value("agent_id", lease.agent_id),
               log::string_value("device_udid", lease.device_udid),
               {"state_dir", lease.state_dir.string()}});
    // The table keeps one copy and the caller receives the other, so later heartbeats never change
    // what the caller holds.
    table_.insert_or_assign(lease_id, clone_lease_record(lease));
    co_return lease;
}

// An unknown id and a lease held by another agent both yield LeaseNotFound, so the caller cannot
// tell the two cases apart.
asio::awaitable<Result<Instant, ApiError>> LeaseManager::heartbeat(std::string lease_id, std::string agent_id) {
    auto guard = co_await table_lock_.write();
    auto entry = table_.find(lease_id);
    if (entry == table_.end() || entry->second.agent_id != agent_id)
        co_return err(ApiError::lease_not_found(std::move(lease_id)));
    Lease& lease = entry->second;
    Instant now = clock_->now();
    if (is_expired(lease, now, lease_config_.heartbeat_grace)) {
        // Cleaned up like a release, so the directory does not outlive the lease.
        remove_quietly_in_background(lease.state_dir);
        table_.erase(entry);
        co_return err(ApiError::lease_expired(std::move(lease_id)));
    }
    // With the defaults, a lease created at 0 s that heartbeats at 6000 s gets min(7200, 7800) =
    // 7200 s; one that heartbeats at 1000 s gets min(7200, 2800) = 2800 s.
    Instant expires_at = std::min(add_saturating(lease.created_at, lease_config_.max_lifetime),
                                  add_saturating(now, lease_config_.lease_duration));
    lease.last_heartbeat = now;
    lease.expires_at = expires_at;
    co_return expires_at;
}

// The same agent check as heartbeat applies; the path is copied out before erase because erasing
// destroys the record that holds it.
asio::awaitable<Result<Unit, ApiError>> LeaseManager::release(std::string lease_id, std::string agent_id) {
    auto guard = co_await table_lock_.write();
    auto entry = table_.find(lease_id);
    if (entry == table_.end() || entry->second.agent_id != agent_id)
        co_return err(ApiError::lease_not_found(std::move(lease_id)));
    std::filesystem::path state_dir = entry->second.state_dir;
    table_.erase(entry);
    remove_quietly_in_background(std::move(state_dir));
    log::info(log_target, "lease released", {log::string_value("lease_id", lease_id)});
    co_return Unit{};
}

// Takes only the read lock, so an expired lease found here is reported but stays in the table
// until a heartbeat or the reaper removes it.
asio::awaitable<Result<Lease, ApiError>> LeaseManager::validate(std::string lease_id) {
    auto guard = co_await table_lock_.read();
    auto entry = table_.find(lease_id);
    if (entry == table_.end()) co_return err(ApiError::lease_not_found(std::move(lease_id)));
    if (is_expired(entry->second, clock_->now(), lease_config_.heartbeat_grace))
        co_return err(ApiError::lease_expired(std::move(lease_id)));
    co_return clone_lease_record(entry->second);
}

asio::awaitable<std::vector<Lease>> LeaseManager::list_for_agent(std::string agent_id) {
    auto guard = co_await table_lock_.read();
    std::vector<Lease> leases;
    for (const auto& [id, lease] : table_)
        if (lease.agent_id == agent_id) leases.push_back(clone_lease_record(lease));
    co_return leases;
}

asio::awaitable<std::vector<Lease>> LeaseManager::list_all() {
    auto guard = co_await table_lock_.read();
    std::vector<Lease> leases;
    leases.reserve(table_.size());
    for (const auto& [id, lease] : table_) leases.push_back(clone_lease_record(lease));
    co_return leases;
}

// Expired entries are erased during one pass, with erase returning the next iterator, while their
// ids and directories are collected. Their capturers are stopped, if any lease was reaped, and
// their directories removed only afterwards, still under the write lock, so no other table
// operation sees a half-reaped lease. The reaped count equals reaped_ids.size().
asio::awaitable<SweepReport> LeaseManager::sweep(live::LiveCapturer& live) {
    auto guard = co_await table_lock_.write();
    Instant now = clock_->now();
    std::size_t size_before = table_.size();
    std::vector<std::filesystem::path> state_dirs;
    std::vector<std::string> reaped_ids;
    for (auto entry = table_.begin(); entry != table_.end();) {
        if (!is_expired(entry->second, now, lease_config_.heartbeat_grace)) {
            ++entry;
            continue;
        }
        log::warn(log_target, "reaping expired lease", {{"lease_id", entry->first}});
        state_dirs.push_back(entry->second.state_dir);
        reaped_ids.push_back(entry->first);
        entry = table_.erase(entry);
    }
    if (!reaped_ids.empty()) co_await live::stop_capturers(live, reaped_ids);
    for (auto& dir : state_dirs) co_await remove_quietly(std::move(dir));
    std::size_t reaped = size_before - table_.size();
    if (reaped != 0)
        log::info(log_target, "lease reaper sweep",
                  {{"reaped", std::to_string(reaped)}, {"remaining", std::to_string(table_.size())}});
    co_return SweepReport{std::move(reaped_ids), table_.size()};
}

namespace {

// One sweep, where an exception (out of memory, say) ends only that sweep: it is logged, and the next
// tick sweeps again. What the failed sweep already removed stays removed (nothing is retried).
asio::awaitable<void> sweep_guarded(LeaseManager& manager, live::LiveCapturer& live) {
    std::exception_ptr failure;
    try {
        co_await manager.sweep(live);
        // Success returns here, so the log line below runs only after a caught exception.
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    log::error(log_target, "lease reaper sweep failed", {{"error", exception_text(failure)}});
}

asio::awaitable<void> run_lease_reaper(std::shared_ptr<LeaseManager> manager, std::shared_ptr<live::LiveCapturer> live,
                                       std::chrono::steady_clock::duration period) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The schedule is fixed to the start: a sweep that overruns is followed at once by the missed ones.
    auto due = std::chrono::steady_clock::now();
    // The first due time is the moment the task starts, so the first sweep runs at once. The loop
    // never ends, so the task holds both shared pointers for as long as its executor runs it.
    while (true) {
        timer.expires_at(due);
        co_await timer.async_wait(tw::use_awaitable);
        co_await sweep_guarded(*manager, *live);
        due += period;
    }
}

}  // namespace

void LeaseManager::spawn_reaper(const asio::any_io_executor& executor, std::shared_ptr<LeaseManager> manager,
                                std::shared_ptr<live::LiveCapturer> live, std::chrono::steady_clock::duration period) {
    // Detached: no result or exception is reported back and no handle is kept; the coroutine's
    // shared_ptr copies keep the manager and the capturer alive.
    asio::co_spawn(executor, run_lease_reaper(std::move(manager), std::move(live), period), asio::detached);
}

}  // namespace tw::proxy::lease
