#include "tw/async_rwlock.hpp"

#include <exception>

#include <boost/asio/this_coro.hpp>

#include "tw/wake_signal.hpp"

namespace tw {
namespace asio = boost::asio;

// One suspended task. The releasing side grants the lock under the mutex and then wakes the waiter;
// a wake that comes before the waiter suspends is kept for it.
struct AsyncRwLock::Waiter {
    explicit Waiter(const asio::any_io_executor& executor, bool wants_write) : write(wants_write), signal(executor) {}
    bool write;
    bool granted = false;
    WakeSignal signal;
};

bool AsyncRwLock::can_enter(bool write) const {
    if (!queue_.empty()) return false;
    return write ? !writer_ && readers_ == 0 : !writer_;
}

void AsyncRwLock::enter(bool write) {
    if (write)
        writer_ = true;
    else
        ++readers_;
}

asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::read() { return acquire(false); }
asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::write() { return acquire(true); }

AsyncRwLock::Guard AsyncRwLock::try_read() {
    std::lock_guard lock(mutex_);
    if (!can_enter(false)) return Guard();
    enter(false);
    return Guard(this, false);
}

AsyncRwLock::Guard AsyncRwLock::try_write() {
    std::lock_guard lock(mutex_);
    if (!can_enter(true)) return Guard();
    enter(true);
    return Guard(this, true);
}

asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::acquire(bool write) {
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard lock(mutex_);
        if (can_enter(write)) {
            enter(write);
            co_return Guard(this, write);
        }
        waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, write);
        queue_.push_back(waiter);
    }
    std::exception_ptr failure;
    try {
        co_await waiter->signal.wait();
    } catch (...) {
        failure = std::current_exception();  // cancelled, or no memory to wait
    }
    std::unique_lock lock(mutex_);
    if (waiter->granted) co_return Guard(this, write);
    // Not granted: leave the queue, and let others in if we were first.
    std::erase(queue_, waiter);
    wake_waiters();
    lock.unlock();
    std::rethrow_exception(failure);
}

void AsyncRwLock::release(bool write) {
    std::lock_guard lock(mutex_);
    if (write)
        writer_ = false;
    else
        --readers_;
    wake_waiters();
}

// Grants the lock to the waiters at the head of the queue that can hold it together.
void AsyncRwLock::wake_waiters() {
    while (!queue_.empty()) {
        auto& next = queue_.front();
        bool fits = next->write ? !writer_ && readers_ == 0 : !writer_;
        if (!fits) return;
        enter(next->write);
        next->granted = true;
        next->signal.notify();
        bool was_write = next->write;
        queue_.pop_front();
        if (was_write) return;
    }
}

}  // namespace tw
