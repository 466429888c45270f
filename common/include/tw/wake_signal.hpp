// A one-slot wake-up for a suspended coroutine: `notify` from any thread resumes the waiter, or
// the next `wait` when nobody waits yet. Several notifies before a wait count as one.
//
// A notify takes no memory and cannot fail: the wait it ends was made, with all it needs, when the
// waiter suspended. So a notify is never lost, however short memory is.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tw {

class WakeSignal {
public:
    explicit WakeSignal(const boost::asio::any_io_executor& executor);
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    void notify() noexcept;
    // Suspends until notified, on the executor the signal was made with. Throws operation_aborted when
    // the awaiting operation is cancelled first, and no_memory when the wait cannot be made.
    boost::asio::awaitable<void> wait();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tw
