/*
 * Checks the ISO 8601 UTC text made from epoch seconds, from system_clock time points and from the
 * current time. Fixed tables cover leap days, year ends, truncation and times before the epoch,
 * which all read as the epoch itself. A sweep over some eight thousand years then compares the
 * formatter with the standard chrono calendar.
 */
#include "base/time/time_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vb = vantiro::base;
using namespace std::chrono;

namespace {
// Builds a time point from whole seconds plus a signed nanosecond offset. The sum is formed in
// nanoseconds, so seconds must stay within about 292 years of the epoch.
system_clock::time_point at(std::int64_t secs, std::int64_t extra_ns = 0) {
    return system_clock::time_point(duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(extra_ns)));
}
}  // namespace

TEST(FormatUtcSeconds, Table) {
    struct Case {
        std::int64_t secs;
        const char* text;
    };
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {-1, "1970-01-01T00:00:00Z"},
        {-86400LL * 365 * 30, "1970-01-01T00:00:00Z"},
        {59, "1970-01-01T00:00:59Z"},
        {86399, "1970-01-01T23:59:59Z"},
        {86400, "1970-01-02T00:00:00Z"},
        {951782400, "2000-02-29T00:00:00Z"},    // leap year divisible by 400
        {951868800, "2000-03-01T00:00:00Z"},
        {1078012800, "2004-02-29T00:00:00Z"},
        {4107456000, "2100-02-28T00:00:00Z"},   // 2100 is not a leap year
        {4107542400, "2100-03-01T00:00:00Z"},
        {1709251199, "2024-02-29T23:59:59Z"},
        {1772355907, "2026-03-01T09:05:07Z"},
        {1767225599, "2025-12-31T23:59:59Z"},
        {1767225600, "2026-01-01T00:00:00Z"},
        {253402300799, "9999-12-31T23:59:59Z"},
        {253402300800, "10000-01-01T00:00:00Z"},  // beyond the fixed width: more digits
    };
    for (const auto& c : cases) EXPECT_EQ(vb::format_utc_iso8601_seconds(c.secs), c.text) << c.secs;
}

TEST(FormatUtcTimePoint, Table) {
    struct Case {
        system_clock::time_point tp;
        const char* text;
    };
    // Fractions are dropped towards the earlier second: 1 ns before 1772355960 must read 09:05:59,
    // not 09:06:00.
    const Case cases[] = {
        {at(0), "1970-01-01T00:00:00Z"},
        {at(1772355907, 999'999'999), "2026-03-01T09:05:07Z"},  // truncated, not rounded
        {at(1772355960, -1), "2026-03-01T09:05:59Z"},           // 1 ns before a whole minute
        {at(1767225600, -1), "2025-12-31T23:59:59Z"},           // 1 ns before a new year
        {at(0, -1), "1970-01-01T00:00:00Z"},                    // 1 ns before the epoch
        {at(-1, -500'000'000), "1970-01-01T00:00:00Z"},
        {at(-1'000'000'000), "1970-01-01T00:00:00Z"},
        // libstdc++'s system_clock counts nanoseconds in 64 bits, so its range
        // ends in 2262; year 9999 is covered by format_utc_iso8601_seconds.
        {system_clock::time_point::max(), "2262-04-11T23:47:16Z"},
        {system_clock::time_point::min(), "1970-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(vb::format_utc_iso8601(c.tp), c.text) << c.text;
}

TEST(FormatUtcSeconds, AgreesWithChronoCalendar) {
    for (std::int64_t days = 0; days < 3'000'000; days += 997) {
        // The second term gives each sampled day a different time while staying below 86400, so
        // the date is not disturbed. For day 997 it is 7895243 % 86400 = 32843, which makes
        // 1972-09-24T09:07:23Z.
        const std::int64_t secs = days * 86400 + (days * 7919) % 86400;
        const sys_seconds tp{seconds(secs)};
        // Rounding down to whole days splits the value into a calendar date and the time since
        // midnight.
        const auto dp = floor<std::chrono::days>(tp);
        const year_month_day ymd{dp};
        const hh_mm_ss hms{tp - dp};
        char buf[32];
        // %04d is a minimum width, so the sweep's last samples, past the year 9999, print five
        // digits just as the formatter does.
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(ymd.year()), unsigned(ymd.month()),
                      unsigned(ymd.day()), int(hms.hours().count()), int(hms.minutes().count()),
                      int(hms.seconds().count()));
        ASSERT_EQ(vb::format_utc_iso8601_seconds(secs), buf) << secs;
    }
}

TEST(UtcNow, ShapeAndRange) {
    // The order of these three calls matters: the two outer readings bracket the one under test.
    const std::string before = vb::format_utc_iso8601(system_clock::now());
    const std::string now = vb::utc_now_iso8601();
    const std::string after = vb::format_utc_iso8601(system_clock::now());
    const std::string shape = "dddd-dd-ddTdd:dd:ddZ";
    // Must stop the test on a mismatch, because the loop below indexes both strings by the same
    // position.
    ASSERT_EQ(now.size(), shape.size()) << now;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd') {
            EXPECT_TRUE(now[i] >= '0' && now[i] <= '9') << now;
        } else {
            EXPECT_EQ(now[i], shape[i]) << now;
        }
    }
    // Comparing as strings works because the fields have fixed width and run from year to second.
    // Equality is allowed since all three calls may fall within one second.
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}
