/*
 * Fixes the order of workflow version strings. A version is split at its dots, each piece is
 * turned into an unsigned 64-bit number, and the numbers are compared from left to right. When all
 * shared pieces are equal, the version with more pieces is the greater one.
 */
#include "core/workflow/version_ordering.hpp"

#include <gtest/gtest.h>

#include <compare>
#include <cstdint>
#include <string>

namespace vantiro::core {
namespace {

TEST(VersionOrdering, PieceValues) {
    // A piece counts only if it is decimal digits with at most one leading plus sign. Anything
    // else is 0, not an error, and so is a number that does not fit: 18446744073709551615 is the
    // largest value, and one more gives 0 instead of staying at the maximum.
    struct Case {
        std::string piece;
        std::uint64_t value;
    } cases[] = {
        {"0", 0},
        {"007", 7},
        {"+3", 3},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", 0},
        {"99999999999999999999", 0},
        {"", 0},
        {"+", 0},
        {"-3", 0},
        {"++3", 0},
        {" 3", 0},
        {"3 ", 0},
        {"3a", 0},
        {"1_000", 0},
        {"beta", 0},
        {"\xd9\xa3", 0},  // a non-ASCII digit
    };
    for (const auto& c : cases) EXPECT_EQ(version_piece_value(c.piece), c.value) << c.piece;
}

TEST(VersionOrdering, Compare) {
    // "1.9" is below "1.10" because 9 < 10 as numbers. "2.0" is below "2.0.0-rc1" because "0-rc1"
    // counts as 0 but is still a third piece. Equal here does not mean equal text: "1.0-beta" and
    // "1.0" both read as 1, 0.
    struct Case {
        std::string a;
        std::string b;
        std::strong_ordering order;
    } cases[] = {
        {"1.9", "1.10", std::strong_ordering::less},
        {"2", "10", std::strong_ordering::less},
        {"1.10", "2.0", std::strong_ordering::less},
        {"1.2", "1.2.0", std::strong_ordering::less},
        {"1.2.0", "1.2.1", std::strong_ordering::less},
        {"1.0", "1.0.0", std::strong_ordering::less},
        {"2.0", "2.0.0-rc1", std::strong_ordering::less},
        {"beta", "1", std::strong_ordering::less},
        {"18446744073709551616", "1", std::strong_ordering::less},
        {"1..2", "1.1", std::strong_ordering::less},
        {"1", "1.", std::strong_ordering::less},
        {"1.0", "1.00", std::strong_ordering::equal},
        {"1.0", "01.00", std::strong_ordering::equal},
        {"1.0", "1.+0", std::strong_ordering::equal},
        {"1.x", "1.0", std::strong_ordering::equal},
        {"1.0-beta", "1.0", std::strong_ordering::equal},
        {"1.0.0-beta", "1.0.0", std::strong_ordering::equal},
        {"abc", "0", std::strong_ordering::equal},
        {"", "0", std::strong_ordering::equal},
        {".5.", "0.5.0", std::strong_ordering::equal},
        {"18446744073709551615", "18446744073709551614.9", std::strong_ordering::greater},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compare_workflow_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
        // Swapping the arguments must give the mirrored result, so each case is also checked in
        // reverse; equal stays equal.
        const auto reverse = c.order == std::strong_ordering::less      ? std::strong_ordering::greater
                             : c.order == std::strong_ordering::greater ? std::strong_ordering::less
                                                                         : std::strong_ordering::equal;
        EXPECT_EQ(compare_workflow_versions(c.b, c.a), reverse) << c.b << " vs " << c.a;
    }
}

}  // namespace
}  // namespace vantiro::core
