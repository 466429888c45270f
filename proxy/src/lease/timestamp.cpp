/*
 * Turns a monotonic instant into UTC wall-clock text. format_utc_timestamp moves the instant onto
 * the wall clock by its distance from the monotonic reading, clamps it to whole seconds from zero
 * to the uint64 maximum, and utc_text_from_epoch_seconds splits those seconds into a civil date
 * and time.
 */
#include "lease/timestamp.hpp"

#include <cstdio>
#include <limits>

namespace tw::proxy::lease {

std::string utc_text_from_epoch_seconds(std::uint64_t s) {
    std::uint64_t days = s / 86400;
    std::uint64_t r = s % 86400;
    std::uint64_t hours = r / 3600;
    std::uint64_t minutes = (r % 3600) / 60;
    std::uint64_t seconds = r % 60;

    // Days become a civil date from a year that starts on 1 March, in 400-year eras of 146097
    // days, so the leap day falls last; s=0 gives z=719468, era 4, doe 135080, yoe 369, doy 306,
    // mp 10, day 1, month 1, year 1970.
    std::uint64_t z = days + 719468;
    std::uint64_t era = z / 146097;
    std::uint64_t doe = z % 146097;
    std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::uint64_t mp = (5 * doy + 2) / 153;
    std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
    std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
    std::uint64_t year = yoe + 400 * era + (month <= 2 ? 1 : 0);

    char text[64];
    std::snprintf(text, sizeof text, "%04llu-%02llu-%02lluT%02llu:%02llu:%02lluZ",
                  static_cast<unsigned long long>(year), static_cast<unsigned long long>(month),
                  static_cast<unsigned long long>(day), static_cast<unsigned long long>(hours),
                  static_cast<unsigned long long>(minutes), static_cast<unsigned long long>(seconds));
    return text;
}

std::string format_utc_timestamp(Instant t, Instant mono_now, WallTime wall_now) {
    // 128-bit nanoseconds: an instant saturated to "never" still converts without overflow.
    using Wide = __int128;
    Wide offset = Wide(t.time_since_epoch().count()) - Wide(mono_now.time_since_epoch().count());
    Wide wall = Wide(std::chrono::duration_cast<std::chrono::nanoseconds>(wall_now.time_since_epoch()).count()) + offset;
    // Any time before 1970 prints as the epoch itself.
    if (wall < 0) return utc_text_from_epoch_seconds(0);
    Wide seconds = wall / 1'000'000'000;
    if (seconds > Wide(std::numeric_limits<std::uint64_t>::max())) seconds = std::numeric_limits<std::uint64_t>::max();
    return utc_text_from_epoch_seconds(static_cast<std::uint64_t>(seconds));
}

std::string format_utc_timestamp(Instant t, const Clock& clock) {
    Instant mono_now = clock.now();
    WallTime wall_now = clock.wall_now();
    return format_utc_timestamp(t, mono_now, wall_now);
}

}  // namespace tw::proxy::lease
