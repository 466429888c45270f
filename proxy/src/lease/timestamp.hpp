// Lease times on the wire: UTC text "YYYY-MM-DDTHH:MM:SSZ", whole seconds.
#pragma once

#include <cstdint>
#include <string>

#include "lease/clock.hpp"

namespace tw::proxy::lease {

// The instant as UTC text, converted through the clock's current monotonic and wall readings.
std::string format_utc_timestamp(Instant t, const Clock& clock);

// The same with the two readings given: wall = wall_now +/- (t - mono_now).
std::string format_utc_timestamp(Instant t, Instant mono_now, WallTime wall_now);

// Whole seconds since 1970-01-01T00:00:00Z as UTC text (proleptic Gregorian; the year has at
// least four digits).
std::string utc_text_from_epoch_seconds(std::uint64_t seconds);

}  // namespace tw::proxy::lease
