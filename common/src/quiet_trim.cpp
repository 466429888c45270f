#include "tw/quiet_trim.hpp"

#include <malloc.h>

#include <utility>

namespace tw {

QuietTrim::QuietTrim() : QuietTrim(Options{}) {}

QuietTrim::QuietTrim(Options options) : options_(std::move(options)) {}

QuietTrim::~QuietTrim() { stop(); }

void QuietTrim::work_started() noexcept { counts_.fetch_add(one_started + one_busy); }

void QuietTrim::work_ended() noexcept {
    if (busy_of(counts_.fetch_sub(one_busy)) == 1) quiet_began();
}

// The thread is woken only when it sleeps until a quiet moment begins; during its wait for the quiet it
// looks at the counts when the wait ends, so work that comes and goes meanwhile wakes nobody.
void QuietTrim::quiet_began() noexcept {
    last_quiet_began_.store(Clock::now().time_since_epoch().count());
    quiet_begins_.fetch_add(1);
    if (!running_.load()) {
        start_thread();
        return;
    }
    if (asleep_.load()) {
        std::lock_guard lock(mutex_);
        changed_.notify_one();
    }
}

void QuietTrim::start_thread() noexcept {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    if (running_.load() || stopping_ || now < next_start_) return;
    try {
        auto body = [this] {
            try {
                run();
            } catch (...) {
                // Housekeeping ends; the work it watched goes on.
            }
        };
        thread_ = options_.start_thread ? options_.start_thread(body) : std::thread(body);
        running_ = true;
    } catch (...) {
        // No thread (no memory for its stack, say): no trim this time, and no failure. A quiet moment
        // a quiet period from now tries again.
        next_start_ = now + options_.quiet;
    }
}

void QuietTrim::stop() noexcept {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
}

bool QuietTrim::quiet_held(std::unique_lock<std::mutex>& lock) {
    const std::uint64_t started = started_of(counts_.load());
    const Clock::time_point since{Clock::duration(last_quiet_began_.load())};
    if (options_.hold_wait) {
        lock.unlock();
        options_.hold_wait();
        lock.lock();
    }
    changed_.wait_until(lock, since + options_.quiet, [this] { return stopping_; });
    const std::uint64_t now = counts_.load();
    return !stopping_ && busy_of(now) == 0 && started_of(now) == started;
}

void QuietTrim::run() {
    std::uint64_t seen = 0;  // the quiet moments already waited out
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        asleep_ = true;
        changed_.wait(lock, [&] { return stopping_ || quiet_begins_.load() != seen; });
        asleep_ = false;
        while (!stopping_) {
            seen = quiet_begins_.load();
            if (quiet_held(lock)) {
                lock.unlock();
                if (options_.trim) {
                    options_.trim();
                } else {
                    ::malloc_trim(0);
                }
                lock.lock();
                break;
            }
            // Work runs: its end begins the next quiet moment. Work that came and went: a quiet period
            // from its end.
            if (busy_of(counts_.load()) != 0) break;
        }
    }
}

}  // namespace tw
