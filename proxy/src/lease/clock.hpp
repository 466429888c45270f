// Time for the lease table: a monotonic clock for lease times and the UTC wall clock for showing
// them. The manager never reads the system clocks itself, so tests can move time by hand.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

namespace tw::proxy::lease {

using Instant = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;          // monotonic
    virtual WallTime wall_now() const = 0;    // UTC
};

// The real clocks.
std::shared_ptr<const Clock> system_clock();

// A clock that moves only when told to (tests).
class ManualClock : public Clock {
public:
    ManualClock();
    Instant now() const override;
    WallTime wall_now() const override;
    void advance(std::chrono::nanoseconds step);
    void set_wall(WallTime wall);   // the wall time that goes with the current instant
    // The next `count` readings of now() throw std::bad_alloc, as when memory runs out.
    void fail_next_reads(int count);

private:
    mutable std::mutex mutex_;
    Instant now_;
    WallTime wall_;
    mutable int failing_reads_ = 0;
};

// `t` plus `d`, or the latest instant when the sum would leave the clock's range: a lease time
// that far out means "never".
Instant add_saturating(Instant t, std::chrono::seconds d);

// Whole seconds from a count that may be larger than any duration can hold (saturates).
std::chrono::seconds seconds_saturating(unsigned long long count);

}  // namespace tw::proxy::lease
