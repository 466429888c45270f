/*
 * Checks the UTC text of lease times in two steps: whole seconds since the Unix epoch become
 * calendar text, and a monotonic Instant is first placed on the wall clock by its distance from a
 * current monotonic and wall reading, then formatted with any fraction dropped.
 */
#include <gtest/gtest.h>

#include "lease/timestamp.hpp"

namespace tw::proxy::lease {
namespace {

using namespace std::chrono_literals;

TEST(UtcTimestamp, CalendarTextFromEpochSeconds) {
    struct Case {
        std::uint64_t seconds;
        const char* text;
    };
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {1735787045, "2025-01-02T03:04:05Z"},
        {951782400, "2000-02-29T00:00:00Z"},      // leap day of a 400-year leap year
        {1709251199, "2024-02-29T23:59:59Z"},
        {4107542400, "2100-03-01T00:00:00Z"},     // 2100 is not a leap year
        {253402300799, "9999-12-31T23:59:59Z"},
        {253402300800, "10000-01-01T00:00:00Z"},  // the year grows beyond four digits
    };
    for (const auto& c : cases) EXPECT_EQ(utc_text_from_epoch_seconds(c.seconds), c.text) << c.seconds;
}

TEST(UtcTimestamp, InstantIsPlacedRelativeToTheCurrentReadings) {
    const Instant mono_now(std::chrono::hours(1000));
    const WallTime wall_now = WallTime(std::chrono::seconds(1735787045)) + 700ms;
    EXPECT_EQ(format_utc_timestamp(mono_now, mono_now, wall_now), "2025-01-02T03:04:05Z") << "fraction dropped";
    EXPECT_EQ(format_utc_timestamp(mono_now + 1800s, mono_now, wall_now), "2025-01-02T03:34:05Z");
    // Worked case: the wall reading is 03:04:05.7, and 3.8 s earlier is 03:04:01.9, which loses
    // its fraction and reads 03:04:01.
    EXPECT_EQ(format_utc_timestamp(mono_now - 3s - 800ms, mono_now, wall_now), "2025-01-02T03:04:01Z");
    // Instant() lies 1000 hours before mono_now, so its wall time would fall long before 5 s past
    // the epoch; the result is clamped to the epoch instead of going negative.
    EXPECT_EQ(format_utc_timestamp(Instant(), mono_now, WallTime(std::chrono::seconds(5))), "1970-01-01T00:00:00Z")
        << "before the epoch gives 0";
    EXPECT_NO_THROW(format_utc_timestamp(Instant::max(), mono_now, wall_now)) << "'never' still has a text";
}

}  // namespace
}  // namespace tw::proxy::lease
