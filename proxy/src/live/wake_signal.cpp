/*
 * Backs WakeSignal with an Asio concurrent channel of capacity 1 that carries empty error codes.
 */
#include "live/wake_signal.hpp"
#include "tw/use_awaitable.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tw::proxy::live {

struct WakeSignal::Channel {
    // Capacity 1 is the signal's one slot: a single notify is held until a wait takes it.
    explicit Channel(const boost::asio::any_io_executor& executor) : channel(executor, 1) {}
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

WakeSignal::WakeSignal(const boost::asio::any_io_executor& executor) : channel_(std::make_unique<Channel>(executor)) {}

WakeSignal::~WakeSignal() = default;

// try_send fails without effect when the slot is already full, so repeated notifies collapse into
// one.
void WakeSignal::notify() { channel_->channel.try_send(boost::system::error_code{}); }

boost::asio::awaitable<void> WakeSignal::wait() {
    co_await channel_->channel.async_receive(tw::use_awaitable);
}

}  // namespace tw::proxy::live
