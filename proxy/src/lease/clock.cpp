/*
 * Implements the real clock as one shared process-wide instance and a test clock that moves only
 * by hand under a mutex. Two overflow-safe helpers turn second counts into durations and lease
 * instants that clamp to the largest value instead of wrapping.
 */
#include "lease/clock.hpp"

#include <limits>
#include <new>

namespace tw::proxy::lease {
namespace {

class SystemClock final : public Clock {
public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
    WallTime wall_now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

std::shared_ptr<const Clock> system_clock() {
    // A function-local static is built once, even under concurrent first calls, and every caller
    // shares that same instance.
    static const auto clock = std::make_shared<const SystemClock>();
    return clock;
}

ManualClock::ManualClock()
    : now_(Instant(std::chrono::hours(24 * 365))),  // far enough from the clock's start for subtraction
      wall_(std::chrono::sys_days(std::chrono::year(2025) / 1 / 2) + std::chrono::hours(3) +
            std::chrono::minutes(4) + std::chrono::seconds(5)) {}

// While the counter is positive it is decremented and the call throws, so fail_next_reads(2) makes
// exactly the next two calls fail; wall_now never fails.
Instant ManualClock::now() const {
    std::lock_guard lock(mutex_);
    if (failing_reads_ > 0) {
        --failing_reads_;
        throw std::bad_alloc();
    }
    return now_;
}

WallTime ManualClock::wall_now() const {
    std::lock_guard lock(mutex_);
    return wall_;
}

// Both clocks move by the same step, so the wall time stays paired with the monotonic instant.
void ManualClock::advance(std::chrono::nanoseconds step) {
    std::lock_guard lock(mutex_);
    now_ += step;
    wall_ += std::chrono::duration_cast<WallTime::duration>(step);
}

void ManualClock::set_wall(WallTime wall) {
    std::lock_guard lock(mutex_);
    wall_ = wall;
}

void ManualClock::fail_next_reads(int count) {
    std::lock_guard lock(mutex_);
    failing_reads_ = count;
}

// room is the number of ticks left before the representation overflows; comparing d with room /
// per_second avoids a multiplication that could itself overflow. If ticks were nanoseconds,
// per_second would be 1,000,000,000, and d is added only while d × 1e9 ≤ room.
Instant add_saturating(Instant t, std::chrono::seconds d) {
    using Rep = Instant::rep;
    constexpr Rep max_rep = std::numeric_limits<Rep>::max();
    constexpr Rep per_second = std::chrono::duration_cast<Instant::duration>(std::chrono::seconds(1)).count();
    Rep room = max_rep - t.time_since_epoch().count();
    if (d.count() < 0) return t;  // durations here are never negative
    if (d.count() > room / per_second) return Instant::max();
    return t + std::chrono::duration_cast<Instant::duration>(d);
}

// A count above the largest seconds value is clamped to it, so a huge configured count never wraps
// into a negative duration.
std::chrono::seconds seconds_saturating(unsigned long long count) {
    constexpr auto max = static_cast<unsigned long long>(std::numeric_limits<std::chrono::seconds::rep>::max());
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(count > max ? max : count));
}

}  // namespace tw::proxy::lease
