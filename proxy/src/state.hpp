// The proxy's shared state: six reference-counted handles, copied into every request.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config.hpp"
#include "error.hpp"
#include "tw/async_rwlock.hpp"
#include "tw/result.hpp"

namespace tw::proxy {

namespace lease { class LeaseManager; }
namespace live { class LiveCapturer; }

// What the start-up check learned: only its presence counts.
struct DaemonInfo {};

// The device-tool slot, filled by the start-up check.
class DaemonManager {
public:
    boost::asio::awaitable<std::optional<DaemonInfo>> read_daemon_info();
    boost::asio::awaitable<void> store(DaemonInfo info);

private:
    AsyncRwLock lock_;
    std::optional<DaemonInfo> slot_;
};

// Whether the slot's content has been taken over for request handling.
class DaemonCache {
public:
    enum class Value { unset, known };
    AsyncRwLock lock;
    Value value = Value::unset;
};

struct AppState {
    std::shared_ptr<DaemonManager> daemon_slot;
    std::shared_ptr<DaemonCache> daemon_cache;
    std::shared_ptr<lease::LeaseManager> lease_manager;
    std::shared_ptr<const ProxyConfig> config;
    std::shared_ptr<const std::string> token;
    std::shared_ptr<live::LiveCapturer> live;
};

AppState build_app_state(ProxyConfig config, std::shared_ptr<DaemonManager> daemon,
                         std::shared_ptr<lease::LeaseManager> lease_manager, std::string token,
                         std::shared_ptr<live::LiveCapturer> live);

boost::asio::awaitable<Result<Unit, ApiError>> refresh_daemon_cache(const AppState& state);
boost::asio::awaitable<Result<Unit, ApiError>> read_daemon_state(const AppState& state);

}  // namespace tw::proxy
