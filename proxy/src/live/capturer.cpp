/*
 * Implements the registry of per-lease capture tasks and the cancel token those tasks wait on.
 * Every registry entry point first takes the registry's async read-write lock. Starting goes
 * through ensure_running_locked under the write lock, which spawns a task holding copies of the
 * handle's sender, token and CaptureTask flag. Subscribing needs only the read lock. Stopping
 * takes the write lock, cancels the token and erases the entry. All copies of a CancelToken share
 * one mutex-guarded state, where waiting coroutines are kept as WakeSignals.
 */
#include "live/capturer.hpp"

#include <boost/asio/this_coro.hpp>

#include "live/capture_task.hpp"
#include "tw/wake_signal.hpp"
#include "tw/log.hpp"

namespace tw::proxy::live {
namespace asio = boost::asio;

namespace {

constexpr std::string_view log_target = "tw_proxy::live::capturer";

// Under the registry's write lock: a running task for the lease, replacing a finished one.
void ensure_running_locked(LiveCapturer& live, const asio::any_io_executor& executor,
                           std::shared_ptr<lease::LeaseManager> leases, const std::string& lease_id,
                           std::filesystem::path state_dir, std::string session) {
    auto entry = live.capturers.find(lease_id);
    if (entry != live.capturers.end()) {
        // An entry whose task has not finished is kept as it is, so a lease never gets a second
        // task; only a finished one is erased and replaced.
        if (!entry->second.task->finished) return;
        log::debug(log_target, "removing stale capturer handle", {{"lease_id", lease_id}});
        live.capturers.erase(entry);
    }
    // The channel's first receiver goes at once: the task's first tick comes right away, on another
    // thread, and must not take it for a viewer.
    auto sender = FrameChannel::channel(lease_channel_capacity).first;
    CapturerHandle handle{std::move(sender), CancelToken{}, std::make_shared<CaptureTask>()};
    // The job takes copies of handle.sender, handle.cancel and handle.task before the handle is
    // moved into the map, so this call must stay ahead of the insert. shared_from_this needs the
    // registry to be owned by a shared_ptr, as the new_live_capturer factories make it.
    spawn_capture_task(executor, CaptureJob{lease_id, std::move(state_dir), std::move(session), handle.sender,
                                            live.frames, handle.cancel, handle.task, live.shared_from_this(),
                                            std::move(leases)});
    log::info(log_target, "live capturer started", {{"lease_id", lease_id}});
    live.capturers.insert_or_assign(lease_id, std::move(handle));
}

}  // namespace

// One State is shared by every copy of a token; cancelled only ever goes from false to true.
struct CancelToken::State {
    std::mutex mutex;
    bool cancelled = false;
    std::vector<std::shared_ptr<WakeSignal>> waiting;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
    std::vector<std::shared_ptr<WakeSignal>> to_wake;
    {
        std::lock_guard lock(state_->mutex);
        state_->cancelled = true;
        // Waiters are taken out under the lock but notified after it is released, so no WakeSignal
        // is notified with the mutex held; a later wait sees the flag and returns at once.
        to_wake.swap(state_->waiting);
    }
    for (auto& signal : to_wake) signal->notify();
}

bool CancelToken::cancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

asio::awaitable<void> CancelToken::wait() const {
    auto signal = std::make_shared<WakeSignal>(co_await asio::this_coro::executor);
    {
        std::lock_guard lock(state_->mutex);
        // The flag is read under the same mutex that cancel sets it under, so a cancel either is
        // seen here or finds this signal in the waiting list; no wake-up is lost.
        if (state_->cancelled) co_return;
        state_->waiting.push_back(signal);
    }
    // Leaves the waiting list also when this wait is itself cancelled.
    struct Unregister {
        State& state;
        const std::shared_ptr<WakeSignal>& signal;
        // Runs on a normal return and when the wait is abandoned by an exception, so a dead signal
        // never stays in the list.
        ~Unregister() {
            std::lock_guard lock(state.mutex);
            std::erase(state.waiting, signal);
        }
    } unregister{*state_, signal};
    // A notify that lands between releasing the lock and this wait is kept in the signal's one
    // slot, so the wait still returns.
    co_await signal->wait();
}

LiveCapturer::LiveCapturer(CaptureTiming timing)
    : timing(timing), frames(FrameChannel::channel(all_leases_channel_capacity).first) {}

std::shared_ptr<LiveCapturer> new_live_capturer() { return std::make_shared<LiveCapturer>(); }

std::shared_ptr<LiveCapturer> new_live_capturer(CaptureTiming timing) { return std::make_shared<LiveCapturer>(timing); }

asio::awaitable<FrameChannel::Receiver> start_and_subscribe(LiveCapturer& live,
                                                            std::shared_ptr<lease::LeaseManager> leases,
                                                            const std::string& lease_id,
                                                            std::filesystem::path state_dir, std::string session) {
    auto executor = co_await asio::this_coro::executor;
    auto guard = co_await live.lock.write();
    ensure_running_locked(live, executor, std::move(leases), lease_id, std::move(state_dir), std::move(session));
    // at() finds the entry, because ensure_running_locked just kept or inserted it under this same
    // hold of the lock.
    co_return live.capturers.at(lease_id).sender.subscribe();
}

asio::awaitable<void> get_or_start_capturer(LiveCapturer& live, std::shared_ptr<lease::LeaseManager> leases,
                                            const std::string& lease_id, std::filesystem::path state_dir,
                                            std::string session) {
    auto executor = co_await asio::this_coro::executor;
    auto guard = co_await live.lock.write();
    ensure_running_locked(live, executor, std::move(leases), lease_id, std::move(state_dir), std::move(session));
}

asio::awaitable<std::optional<FrameChannel::Receiver>> subscribe_capturer(LiveCapturer& live,
                                                                          const std::string& lease_id) {
    // A read lock is enough because nothing here changes the map; a lease without an entry gets no
    // receiver and no task is started.
    auto guard = co_await live.lock.read();
    auto entry = live.capturers.find(lease_id);
    if (entry == live.capturers.end()) co_return std::nullopt;
    co_return entry->second.sender.subscribe();
}

asio::awaitable<void> stop_capturer(LiveCapturer& live, const std::string& lease_id) {
    auto guard = co_await live.lock.write();
    auto entry = live.capturers.find(lease_id);
    if (entry == live.capturers.end()) co_return;
    // The task holds its own copies of the token and sender, so erasing the handle does not end a
    // capture already under way.
    entry->second.cancel.cancel();
    live.capturers.erase(entry);
    log::info(log_target, "live capturer stopped", {{"lease_id", lease_id}});
}

asio::awaitable<void> stop_capturers(LiveCapturer& live, const std::vector<std::string>& lease_ids) {
    // Each id takes and releases the write lock separately, so other callers may run between two
    // stops.
    for (const auto& id : lease_ids) co_await stop_capturer(live, id);
}

}  // namespace tw::proxy::live
