// A one-slot wake-up for a suspended coroutine: `notify` from any thread resumes the waiter, or
// the next `wait` when nobody waits yet. Several notifies before a wait count as one.
// The Asio channel behind it stays in wake_signal.cpp, so headers that use this stay cheap.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tw::proxy::live {

class WakeSignal {
public:
    explicit WakeSignal(const boost::asio::any_io_executor& executor);
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    void notify();
    // Suspends until notified. Supports cancellation (it then throws operation_aborted).
    boost::asio::awaitable<void> wait();

private:
    struct Channel;
    std::unique_ptr<Channel> channel_;
};

}  // namespace tw::proxy::live
