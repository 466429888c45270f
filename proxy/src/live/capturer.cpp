#include "live/capturer.hpp"

#include "tw/log.hpp"

namespace tw::proxy::live {

std::shared_ptr<LiveCapturer> new_live_capturer() { return std::make_shared<LiveCapturer>(); }

boost::asio::awaitable<void> stop_capturer(LiveCapturer& live, const std::string& lease_id) {
    auto guard = co_await live.lock.write();
    auto entry = live.capturers.find(lease_id);
    if (entry == live.capturers.end()) co_return;
    live.capturers.erase(entry);
    log::info("tw_proxy::live::capturer", "live capturer stopped", {{"lease_id", lease_id}});
}

boost::asio::awaitable<void> stop_capturers(LiveCapturer& live, const std::vector<std::string>& lease_ids) {
    for (const auto& id : lease_ids) co_await stop_capturer(live, id);
}

}  // namespace tw::proxy::live
