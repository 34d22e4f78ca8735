/*
 * Checks conversions between a seconds-plus-nanoseconds duration, floating-point seconds and
 * chrono types, and the deadline arithmetic built on a steady clock. The common rule is that
 * results out of range stop at the nearest limit instead of wrapping.
 */
#include "base/time/duration.hpp"
#include "base/time/deadline.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vb = vantiro::base;
using namespace std::chrono_literals;

TEST(Duration, FromAndToFloatSeconds) {
    struct Case {
        double seconds;
        vb::Duration want;
    };
    const Case cases[] = {
        {0.0, {0, 0}},
        {1.5, {1, 500'000'000}},
        {0.0000000005, {0, 0}},          // half a nanosecond: ties to even
        {0.0000000015, {0, 2}},
        {0.9999999999, {1, 0}},          // rounds up into the next second
        {18446744073709549568.0, {18446744073709549568u, 0}},  // the largest below 2^64
    };
    for (const auto& c : cases) EXPECT_EQ(vb::Duration::from_seconds(c.seconds), c.want) << c.seconds;
    EXPECT_EQ((vb::Duration{2, 250'000'000}).as_seconds(), 2.25);
}

TEST(Duration, ChronoConversionsSaturate) {
    EXPECT_EQ((vb::Duration{1, 5}).to_chrono(), 1'000'000'005ns);
    // That many seconds cannot fit a signed 64-bit nanosecond count, so the result is its maximum.
    EXPECT_EQ((vb::Duration{std::numeric_limits<std::uint64_t>::max(), 0}).to_chrono(), std::chrono::nanoseconds::max());
    // The type holds no negative spans, so -5 ns becomes zero.
    EXPECT_EQ(vb::Duration::from_chrono(-5ns), vb::Duration{});
    EXPECT_EQ(vb::Duration::from_chrono(1500ms), (vb::Duration{1, 500'000'000}));
}

TEST(Deadline, SaturatesAtTheEndOfTheClock) {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    EXPECT_EQ(vb::saturating_deadline(now, 5ms), now + 5ms);
    // A plain addition would overflow the clock's signed count here.
    EXPECT_EQ(vb::saturating_deadline(now, std::chrono::nanoseconds::max()), Clock::time_point::max());
    // The exact edge: the sum equals the maximum without passing it.
    EXPECT_EQ(vb::saturating_deadline(Clock::time_point::max() - 1ns, 1ns), Clock::time_point::max());
    EXPECT_GT(vb::deadline_after(std::chrono::nanoseconds::max()), now);
}
