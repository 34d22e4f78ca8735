/*
 * Pins down the exact text produced for doubles in three styles and for nanosecond durations. The
 * JSON style switches to an exponent for very large or small values, while the display and plain
 * styles write every finite value positionally. Tables fix the text at the boundaries where a
 * format changes, and a randomized test checks that finite values survive a trip through text and
 * back. The small wrappers turn the appending functions into ones that return a string, so tables
 * can compare results directly.
 */
#include "base/text/number_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace vb = vantiro::base;
using namespace std::chrono_literals;

namespace {

struct FloatCase {
    double v;
    const char* text;
};

std::string json_float(double v) {
    std::string out;
    vb::append_json_float(out, v);
    return out;
}

std::string plain_float(double v) {
    std::string out;
    vb::append_plain_float(out, v);
    return out;
}

constexpr double k_inf = std::numeric_limits<double>::infinity();
// 2^63, one more than the largest int64_t and exactly representable as a double. It probes the
// edge where a conversion to int64_t no longer fits.
constexpr double k_two63 = 9223372036854775808.0;

}  // namespace

// E is the decimal exponent of the first digit. From -5 to 15 the text is positional, and whole
// numbers get ".0"; outside that range it is scientific, with no ".0" added, so 1e16 stays "1e16".
TEST(JsonFloat, Table) {
    const FloatCase cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {3.0, "3.0"},
        {-3.0, "-3.0"},
        {100.0, "100.0"},
        {0.5, "0.5"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.0 / 3.0, "0.3333333333333333"},
        {123.456, "123.456"},
        {-123.456, "-123.456"},
        {0.00001, "0.00001"},     // E = -5: still positional
        {0.000015, "0.000015"},
        {0.000001, "1e-6"},       // E = -6: scientific
        {1.5e-7, "1.5e-7"},
        {1e15, "1000000000000000.0"},  // E = 15: still positional
        {1234567890123456.8, "1234567890123456.8"},
        {1e16, "1e16"},           // E = 16: scientific
        {1.5e16, "1.5e16"},
        {123456789012345680.0, "1.2345678901234568e17"},
        {-2.5e300, "-2.5e300"},
        {5e-324, "5e-324"},
        {-5e-324, "-5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
        {k_two63, "9.223372036854776e18"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_float(c.v), c.text) << c.text;
}

TEST(JsonFloat, AppendsToExistingText) {
    std::string out = "x=";
    vb::append_json_float(out, 2.5);
    EXPECT_EQ(out, "x=2.5");
}

// The fixed seed makes failures repeatable. Random bit patterns reach all magnitudes and both
// signs, far more evenly than random values from a numeric range would; infinities and NaNs are
// skipped.
TEST(JsonFloat, ReadsBackAndHasPointOrExponent) {
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 20000; ++i) {
        std::uint64_t bits = rng();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        if (!std::isfinite(v)) continue;
        const std::string t = json_float(v);
        EXPECT_NE(t.find_first_of(".e"), std::string::npos) << t;
        const double back = std::strtod(t.c_str(), nullptr);
        // Compares bits instead of using ==, which would accept 0.0 for -0.0 and hide a lost sign.
        EXPECT_EQ(std::memcmp(&back, &v, sizeof v), 0) << t;

        // The display and plain forms read back too, and never use an exponent.
        for (const std::string& p : {vb::value_float_text(v), plain_float(v)}) {
            EXPECT_EQ(p.find('e'), std::string::npos) << p;
            const double q = std::strtod(p.c_str(), nullptr);
            EXPECT_EQ(std::memcmp(&q, &v, sizeof v), 0) << p;
        }
    }
}

// Whole numbers up to 2^63 in magnitude show all their exact digits and ".0". Beyond that, the
// shortest digits are padded with zeros and ".0" is dropped, so 1e19 ends in a bare zero. NaN
// shows no sign.
TEST(ValueFloatText, Table) {
    const FloatCase cases[] = {
        {std::nan(""), "NaN"},
        {-std::nan(""), "NaN"},
        {k_inf, "Infinity"},
        {-k_inf, "-Infinity"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {2.0, "2.0"},
        {3.0, "3.0"},
        {-7.0, "-7.0"},
        {2.5, "2.5"},
        {-1.5, "-1.5"},
        {0.1, "0.1"},
        {123.456, "123.456"},
        {1e-7, "0.0000001"},
        {1.5e-7, "0.00000015"},
        {1e15, "1000000000000000.0"},
        {1e16, "10000000000000000.0"},
        {1e18, "1000000000000000000.0"},
        {4611686018427387904.0, "4611686018427387904.0"},   // 2^62
        {k_two63, "9223372036854775808.0"},                 // saturates, still integral
        {-k_two63, "-9223372036854775808.0"},
        {1e19, "10000000000000000000"},                     // beyond the saturated range
        {-1e19, "-10000000000000000000"},
        {1e20, "100000000000000000000"},
        {18446744073709551616.0, "18446744073709552000"},  // 2^64: shortest digits, then zeros
        {1.5e25, "15000000000000000000000000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vb::value_float_text(c.v), c.text) << c.text;
        std::string out = ">";
        vb::append_value_float_text(out, c.v);
        EXPECT_EQ(out, std::string(">") + c.text);
    }
}

// The shortest digits set the text, not the exact binary value: 1e300 is a 1 and 300 zeros, and
// 5e-324 puts its 5 in the 324th decimal place.
TEST(ValueFloatText, HugeAndTinyValuesArePositional) {
    EXPECT_EQ(vb::value_float_text(1e300), "1" + std::string(300, '0'));
    EXPECT_EQ(vb::value_float_text(-1e300), "-1" + std::string(300, '0'));
    EXPECT_EQ(vb::value_float_text(5e-324), "0." + std::string(323, '0') + "5");
}

// Unlike the display form, whole numbers have no ".0", infinity is "inf", and 2^63 is already
// rounded to its shortest digits, 9223372036854776000.
TEST(PlainFloat, Table) {
    const FloatCase cases[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {1.0, "1"},
        {-3.0, "-3"},
        {0.5, "0.5"},
        {-2.5, "-2.5"},
        {123.456, "123.456"},
        {1e-7, "0.0000001"},
        {1e15, "1000000000000000"},
        {1e20, "100000000000000000000"},
        {k_two63, "9223372036854776000"},
        {std::nan(""), "NaN"},
        {k_inf, "inf"},
        {-k_inf, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(plain_float(c.v), c.text) << c.text;
    EXPECT_EQ(vb::plain_float_text(-2.5), "-2.5");
}

// The unit is the largest one the magnitude reaches, stopping at seconds, and the fraction is
// exact with trailing zeros cut: 999'999ns stays "999.999µs" instead of rounding to 1ms. The
// minimum count matters because its magnitude does not fit in int64_t, so simple negation would
// overflow.
TEST(FormatDuration, Table) {
    struct Case {
        std::chrono::nanoseconds d;
        const char* text;
    };
    const Case cases[] = {
        {0ns, "0ns"},
        {1ns, "1ns"},
        {100ns, "100ns"},
        {999ns, "999ns"},
        {1us, "1\u00b5s"},
        {10us, "10\u00b5s"},
        {1500ns, "1.5\u00b5s"},
        {1001ns, "1.001\u00b5s"},
        {999'999ns, "999.999\u00b5s"},
        {1ms, "1ms"},
        {250ms, "250ms"},
        {1'000'001ns, "1.000001ms"},
        {999'999'999ns, "999.999999ms"},
        {1s, "1s"},
        {30s, "30s"},
        {1500ms, "1.5s"},
        {1'500'000'001ns, "1.500000001s"},
        {3600s, "3600s"},
        {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max()), "9223372036.854775807s"},
        {-1500ms, "-1.5s"},
        {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min()), "-9223372036.854775808s"},
    };
    for (const auto& c : cases) EXPECT_EQ(vb::format_duration(c.d), c.text) << c.text;
}

TEST(FormatDuration, MicroSignIsUtf8) {
    EXPECT_EQ(vb::format_duration(10us), "10\xc2\xb5s");
}
