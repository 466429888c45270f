// Registry of per-lease screen capturers.
// (First cut: the registry and its stop operations; the capture task comes with the live view.)
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tw/async_rwlock.hpp"

namespace tw::proxy::live {

struct CapturerHandle {
    // Filled by the live view: frame sender, cancellation, task.
};

class LiveCapturer {
public:
    AsyncRwLock lock;
    std::map<std::string, CapturerHandle> capturers;
};

std::shared_ptr<LiveCapturer> new_live_capturer();

// Removes and cancels the lease's capturer, if it has one.
boost::asio::awaitable<void> stop_capturer(LiveCapturer& live, const std::string& lease_id);
// stop_capturer for each id, in order.
boost::asio::awaitable<void> stop_capturers(LiveCapturer& live, const std::vector<std::string>& lease_ids);

}  // namespace tw::proxy::live
