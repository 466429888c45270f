#include "tw/wake_signal.hpp"
#include "tw/use_awaitable.hpp"

#include <mutex>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tw {
namespace asio = boost::asio;

// The waiter waits on a timer that never expires; a notify cancels that wait. Cancelling a timer
// completes the operation that the wait allocated when it started, so it takes no memory. The timer
// is touched only under the mutex, from whichever thread notifies.
struct WakeSignal::State {
    explicit State(const asio::any_io_executor& executor) : timer(executor, asio::steady_timer::time_point::max()) {}

    // Ends the wait on the timer as woken; under the mutex. (Cancelling reports no error here.)
    void end_wait() noexcept {
        woken = true;
        try {
            timer.cancel();
        } catch (...) {
        }
    }

    std::mutex mutex;
    asio::steady_timer timer;
    bool notified = false;  // a notify that no wait has taken yet
    bool waiting = false;   // a wait is on the timer
    bool woken = false;     // and a notify ended it
};

WakeSignal::WakeSignal(const asio::any_io_executor& executor) : state_(std::make_unique<State>(executor)) {}

WakeSignal::~WakeSignal() = default;

void WakeSignal::notify() noexcept {
    std::lock_guard lock(state_->mutex);
    if (state_->waiting && !state_->woken) {
        state_->end_wait();
    } else {
        state_->notified = true;
    }
}

asio::awaitable<void> WakeSignal::wait() {
    State& state = *state_;
    {
        std::lock_guard lock(state.mutex);
        if (std::exchange(state.notified, false)) co_return;
    }
    auto start = [&state](auto handler) {
        std::lock_guard lock(state.mutex);
        state.timer.async_wait(std::move(handler));
        state.waiting = true;
        // Notified between the look above and this wait: it ends at once.
        if (std::exchange(state.notified, false)) state.end_wait();
    };
    auto [error] = co_await asio::async_initiate<decltype(tw::use_tuple), void(boost::system::error_code)>(
        start, tw::use_tuple);
    {
        std::lock_guard lock(state.mutex);
        state.waiting = false;
        if (std::exchange(state.woken, false)) co_return;
    }
    // Cancelled, or the wait could not be made (then no notify can have ended it).
    throw boost::system::system_error(error ? error : asio::error::operation_aborted);
}

}  // namespace tw
