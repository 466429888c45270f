// A readers-writer lock for coroutines: a task that must wait is suspended, not its thread.
// Waiters are served in arrival order (a waiting writer holds back later readers), so
// neither side starves. Guards release the lock when they go out of scope.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace tw {

class AsyncRwLock {
public:
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)), write_(other.write_) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                lock_ = std::exchange(other.lock_, nullptr);
                write_ = other.write_;
            }
            return *this;
        }
        ~Guard() { unlock(); }
        // Releases early; the guard then holds nothing.
        void unlock() {
            if (lock_) std::exchange(lock_, nullptr)->release(write_);
        }
        bool owns_lock() const { return lock_ != nullptr; }

    private:
        friend class AsyncRwLock;
        Guard(AsyncRwLock* lock, bool write) : lock_(lock), write_(write) {}
        AsyncRwLock* lock_ = nullptr;
        bool write_ = false;
    };

    AsyncRwLock() = default;
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    boost::asio::awaitable<Guard> read();
    boost::asio::awaitable<Guard> write();

    // Without waiting: a held guard, or an empty one when the lock is not free for that use.
    Guard try_read();
    Guard try_write();

private:
    struct Waiter;
    boost::asio::awaitable<Guard> acquire(bool write);
    bool can_enter(bool write) const;
    void enter(bool write);
    void release(bool write);
    void wake_waiters();

    std::mutex mutex_;
    int readers_ = 0;
    bool writer_ = false;
    std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace tw
