// The lease table: who holds which lease, for how long, within the total and per-agent limits.
// One readers-writer lock guards the table; every operation hands out copies, never references.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "config.hpp"
#include "error.hpp"
#include "lease/clock.hpp"
#include "tw/async_rwlock.hpp"
#include "tw/result.hpp"

namespace tw::proxy::live { class LiveCapturer; }

namespace tw::proxy::lease {

struct LeaseConfig {
    std::size_t max_leases = 4;                   // all agents together
    std::size_t max_leases_per_agent = 2;
    std::chrono::seconds max_lifetime{7200};      // a heartbeat never extends past created_at + this
    std::chrono::seconds lease_duration{1800};    // a new lease / accepted heartbeat: now + this
    std::chrono::seconds heartbeat_grace{90};     // expired only when now > expires_at + this
};

// The lease limits and times of the proxy's options (durations saturate instead of wrapping).
LeaseConfig lease_config_from(const ProxyConfig& config);

struct Lease {
    std::string lease_id;       // version-4 UUID, hyphenated
    std::string agent_id;       // exactly as given at allocation
    std::string device_udid;    // "auto" from the allocation route
    std::string session;        // "lease-" + lease_id
    std::filesystem::path state_dir;  // <temp dir>/tw-lease-<lease_id>
    Instant created_at;
    Instant expires_at;
    Instant last_heartbeat;
};

Lease clone_lease_record(const Lease& lease);

// The one expiry test: strictly later than expires_at plus the grace.
bool is_expired(const Lease& lease, Instant now, std::chrono::seconds heartbeat_grace);

// What one reaper sweep removed, in order of removal.
struct SweepReport {
    std::vector<std::string> reaped_ids;
    std::size_t remaining = 0;
};

// Time between two reaper sweeps.
inline constexpr std::chrono::seconds reaper_period{30};

class LeaseManager {
public:
    // `temp_root` is where state directories are made (the system's temporary directory).
    LeaseManager(LeaseConfig config, std::shared_ptr<const Clock> clock, std::filesystem::path temp_root);

    // NoCapacity, or Internal when the state directory cannot be made.
    boost::asio::awaitable<Result<Lease, ApiError>> allocate(std::string agent_id, std::string device_udid);
    // The new expiry; LeaseNotFound (unknown id or another agent's lease) or LeaseExpired
    // (the lease is then removed and its state directory deleted in the background).
    boost::asio::awaitable<Result<Instant, ApiError>> heartbeat(std::string lease_id, std::string agent_id);
    // LeaseNotFound for an unknown id or another agent's lease. The state directory is deleted
    // in the background.
    boost::asio::awaitable<Result<Unit, ApiError>> release(std::string lease_id, std::string agent_id);
    // A copy of the lease; LeaseNotFound or LeaseExpired. Compares no agent.
    boost::asio::awaitable<Result<Lease, ApiError>> validate(std::string lease_id);
    // Copies, expired leases that are still in the table included.
    boost::asio::awaitable<std::vector<Lease>> list_for_agent(std::string agent_id);
    boost::asio::awaitable<std::vector<Lease>> list_all();

    // One reaper sweep: removes every expired lease under the write lock, stops their capturers
    // and deletes their state directories (lock order: lease table, then capturer map).
    boost::asio::awaitable<SweepReport> sweep(live::LiveCapturer& live);

    // Starts the reaper task (a sweep at once, then every 30 s, missed ticks caught up), detached.
    // A sweep that fails by an exception is logged at ERROR; the task goes on at the next tick.
    // `period` is for tests.
    static void spawn_reaper(const boost::asio::any_io_executor& executor, std::shared_ptr<LeaseManager> manager,
                             std::shared_ptr<live::LiveCapturer> live,
                             std::chrono::steady_clock::duration period = reaper_period);

    const LeaseConfig& lease_config() const { return lease_config_; }
    const Clock& clock() const { return *clock_; }

private:
    AsyncRwLock table_lock_;
    std::unordered_map<std::string, Lease> table_;
    LeaseConfig lease_config_;
    std::shared_ptr<const Clock> clock_;
    std::filesystem::path temp_root_;
};

// A manager on the real clocks, making state directories in the system's temporary directory.
std::shared_ptr<LeaseManager> new_lease_manager(LeaseConfig config);

}  // namespace tw::proxy::lease
