// Gives memory back to the system once the work that took it has paused.
//
// glibc keeps what a burst of work freed: blocks in every thread's arena, handed back only from the top
// of an arena. Once no work has been posted or running for a quiet second, a housekeeping thread of its
// own calls malloc_trim(0), which gives back every free page of every arena. Work is counted where it is
// posted (work_started) and where it ends (work_ended): one atomic step each, no lock and no wake-up
// while work goes on, so counting costs a request or a job nothing measurable. The wait for the quiet
// holds no thread that work needs, and work posted during it cancels that trim: the quiet second then
// counts from the end of that work. The thread starts at the first quiet moment; when it cannot start
// (no memory for its stack), nothing is trimmed and nothing fails, and a later quiet moment tries again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace tw {

class QuietTrim {
public:
    struct Options {
        std::chrono::milliseconds quiet{1000};
        // What gives the memory back; malloc_trim(0) when empty.
        std::function<void()> trim;
        // A seam for tests: called on the housekeeping thread as each wait for the quiet begins, so a test
        // can hold a wait in progress whatever the machine's speed (it stands for a quiet second that a
        // loaded machine stretches); empty: nothing.
        std::function<void()> hold_wait;
        // Starts the housekeeping thread; std::thread when empty. A seam for tests of a thread that
        // cannot start.
        std::function<std::thread(std::function<void()>)> start_thread;
    };

    QuietTrim();
    explicit QuietTrim(Options options);
    // Ends a wait at once and joins the thread.
    ~QuietTrim();
    QuietTrim(const QuietTrim&) = delete;
    QuietTrim& operator=(const QuietTrim&) = delete;

    // Work was posted: counted before it waits for a thread, since work waiting is work too.
    void work_started() noexcept;
    // That work has ended (or will never run); the last one in flight begins a quiet moment.
    void work_ended() noexcept;
    // Ends a wait at once and joins the thread; nothing is trimmed from then on.
    void stop() noexcept;

private:
    void quiet_began() noexcept;
    void start_thread() noexcept;
    void run();
    // Waits out one quiet period from now; true when no work was posted meanwhile and none runs.
    bool quiet_held(std::unique_lock<std::mutex>& lock);

    // Work posted so far (the high bits) and work in flight (the low ones), in one word: one atomic
    // step where work starts and one where it ends.
    static constexpr unsigned busy_bits = 24;
    static constexpr std::uint64_t one_busy = 1, one_started = std::uint64_t{1} << busy_bits;
    static std::uint64_t started_of(std::uint64_t counts) { return counts >> busy_bits; }
    static std::uint64_t busy_of(std::uint64_t counts) { return counts & (one_started - 1); }

    Options options_;
    std::atomic<std::uint64_t> counts_{0};
    std::atomic<std::uint64_t> quiet_begins_{0};  // times the work in flight came to none
    using Clock = std::chrono::steady_clock;
    std::atomic<Clock::rep> last_quiet_began_{0};  // when it last did
    std::atomic<bool> asleep_{false};             // the thread waits for a quiet moment to begin
    std::atomic<bool> running_{false};            // the thread has started

    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    Clock::time_point next_start_{};  // no new try to start the thread before this
    std::thread thread_;
};

// One piece of work for a QuietTrim, from its construction to end() or its destruction.
class WorkInFlight {
public:
    explicit WorkInFlight(QuietTrim& trim) noexcept : trim_(&trim) { trim.work_started(); }
    ~WorkInFlight() { end(); }
    WorkInFlight(const WorkInFlight&) = delete;
    WorkInFlight& operator=(const WorkInFlight&) = delete;

    void end() noexcept {
        if (trim_) trim_->work_ended();
        trim_ = nullptr;
    }

private:
    QuietTrim* trim_;
};

}  // namespace tw
