/*
 * Keeps the start-up check's result in a slot behind an async read-write lock, and lets request
 * handling copy its presence into a second flag, the cache, on first need. store fills the slot.
 * refresh_daemon_cache marks the cache known only when the slot is filled. read_daemon_state
 * answers from the cache and falls back to one refresh. build_app_state starts the cache unset and
 * wraps the config and token in shared const handles.
 */
#include "state.hpp"

namespace tw::proxy {

boost::asio::awaitable<std::optional<DaemonInfo>> DaemonManager::read_daemon_info() {
    auto guard = co_await lock_.read();
    co_return slot_;
}

boost::asio::awaitable<void> DaemonManager::store(DaemonInfo info) {
    auto guard = co_await lock_.write();
    slot_ = info;
}

AppState build_app_state(ProxyConfig config, std::shared_ptr<DaemonManager> daemon,
                         std::shared_ptr<lease::LeaseManager> lease_manager, std::string token,
                         std::shared_ptr<live::LiveCapturer> live) {
    return AppState{
        std::move(daemon),
        std::make_shared<DaemonCache>(),
        std::move(lease_manager),
        std::make_shared<const ProxyConfig>(std::move(config)),
        std::make_shared<const std::string>(std::move(token)),
        std::move(live),
    };
}

boost::asio::awaitable<Result<Unit, ApiError>> refresh_daemon_cache(const AppState& state) {
    auto info = co_await state.daemon_slot->read_daemon_info();
    if (!info) co_return err(ApiError::daemon_unreachable());
    auto guard = co_await state.daemon_cache->lock.write();
    state.daemon_cache->value = DaemonCache::Value::known;
    co_return Unit{};
}

boost::asio::awaitable<Result<Unit, ApiError>> read_daemon_state(const AppState& state) {
    auto is_known = [&]() -> boost::asio::awaitable<bool> {
        auto guard = co_await state.daemon_cache->lock.read();
        co_return state.daemon_cache->value == DaemonCache::Value::known;
    };
    // The read lock is taken only inside is_known and released before refresh_daemon_cache asks
    // for the write lock, so the two locks are never held together.
    if (co_await is_known()) co_return Unit{};
    auto refreshed = co_await refresh_daemon_cache(state);
    if (!refreshed) co_return err(refreshed.error());
    // The cache is read again under a new read lock after the refresh has released its write lock;
    // the unreachable error below comes only if the value is not known at that point.
    if (co_await is_known()) co_return Unit{};
    co_return err(ApiError::daemon_unreachable());
}

}  // namespace tw::proxy
