/*
 * Runs the JSON reader over many short documents and checks that its Fast and Careful modes give
 * the same results. read() parses one value in a chosen mode and also demands the end of the
 * input, so each text counts as a whole document. The first test only compares the modes with each
 * other; the second pins actual values and number kinds, using Fast mode alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "base/json/codec.hpp"

namespace vantiro::base::json {
namespace {

JResult<JsonValue> read(std::string_view text, Reader::Mode mode) {
    Reader r(text, mode);
    auto v = read_json_value(r);
    if (!v) return v;
    // Leftover text after a good value turns the result into an error here.
    if (auto e = r.end(); !e) return unexpected(std::move(e.error()));
    return v;
}

// The fast scanners and the careful path give the same tree or the same
// message, number kinds and float bits included.
TEST(JsonReader, FastAndCarefulAgree) {
    const std::string long_plain(40, 'x');
    // Many entries sit on a boundary. 18446744073709551616 is one past the u64 maximum, 1e22 is
    // the largest power of ten a double holds exactly, and 9007199254740993 is 2^53 + 1, which no
    // double can hold. Plain runs of 15, 16 and 40 characters put the closing quote or a bad byte
    // at different offsets.
    const std::string texts[] = {
        "0", "-0", "7", "-7", "1234567890123456789", "12345678901234567890", "18446744073709551616",
        "-9223372036854775808", "-9223372036854775809", "0.1", "-0.0", "2.5e-3", "1E+2", "1e22", "1e23",
        "1e-22", "1e-23", "9007199254740993.0", "123456789012345.678", "0.14285714285714285", "1e400",
        "1e-400", "01", "1.", "1.e5", "1e", "1e+", "-", "-x", "[1,2.5,-3e2]", "1e0001", "1e10000",
        "\"\"", "\"" + long_plain + "\"", "\"" + long_plain + "\\n" + long_plain + "\"",
        "\"" + long_plain, "\"" + std::string(15, 'y') + "\"", "\"" + std::string(16, 'y') + "\"",
        "\"caf\xc3\xa9 " + long_plain + "\"", "\"" + long_plain + "\xff\"", "\"\xed\xa0\x80\"",
        "\"" + long_plain + "\x01\"", "\"\\u00e9\\ud83d\\ude00\"", "\"\\udc00\"", "{\"a\":1,\"a\":2}",
        "{\"k\" : [true, false, null]}", "[1,]", "{\"a\":1,}", "[1 2]", "{\"a\" 1}", "{1:2}",
        "   [\n\t{ \"deep\" : [ [ ] ] } ]  ", "[[[", "{\"a\":", "nul", "[tru]",
        // Decimals past the exact shortcut, and their limits.
        "3.14159265358979323846264338327950288", "-123456789012345678901234.5e-3", "1.7976931348623157e308",
        "1.8e308", "-1.8e308", "4.9e-324", "2.4e-324", "0.0000000000000000000000000001", "12345678901234567890.5",
        "1234567890123456789012345678901234567890", "1.00000000000000011102230246251565404236316680908203125",
        // Members in every shape the one-step key reader takes or leaves.
        "{ \"a\" : 1 ,\n \"b\":2 }", "{\"\\u0061\":1}", "{\"caf\xc3\xa9\":1}", "{\"\xff\":1}", "{\"a\x01\":1}",
        "{,\"a\":1}", "{\"a\":1,,\"b\":2}", "{\"a\"", "{\"a\" ", "{\"a\":1 \"b\":2}", "{\"a\":1,\"b\"}",
        "{\"a\":1,}", "{\"\":{\"\":[]}}",
    };
    for (const auto& text : texts) {
        auto fast = read(text, Reader::Mode::Fast);
        auto careful = read(text, Reader::Mode::Careful);
        ASSERT_EQ(fast.has_value(), careful.has_value()) << text;
        // With both reads failed there is no tree to compare, only the messages and their
        // positions.
        if (!fast) {
            EXPECT_EQ(fast.error().to_string(), careful.error().to_string()) << text;
            continue;
        }
        EXPECT_EQ(*fast, *careful) << text;
        std::string a, b;
        // -0.0 == 0.0 holds for floats, so the written text serves as a second comparison of the
        // two trees.
        write_json_value(a, *fast);
        write_json_value(b, *careful);
        EXPECT_EQ(a, b) << text;
    }
}

TEST(JsonReader, NumbersKeepTheirKindAndExactValue) {
    auto number = [](std::string_view text) {
        auto v = read(text, Reader::Mode::Fast);
        EXPECT_TRUE(v && v->kind() == JsonValue::Kind::Number) << text;
        // A failed parse yields a default Number, so the remaining checks still run.
        return v ? v->as_number() : Number{};
    };
    EXPECT_EQ(number("1234567890123456789").u, 1234567890123456789u);
    EXPECT_EQ(number("18446744073709551615").u, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(number("-9223372036854775808").i, std::numeric_limits<std::int64_t>::min());
    // Integers have no negative zero, so -0 becomes an F64 to keep its sign.
    Number negzero = number("-0");
    EXPECT_EQ(negzero.kind, Number::Kind::F64);
    EXPECT_TRUE(std::signbit(negzero.f));
    EXPECT_EQ(number("0.1").f, 0.1);
    EXPECT_EQ(number("1e23").f, 1e23);
    // 2^53 + 1 lies halfway between two doubles and rounds to the even one, 2^53.
    EXPECT_EQ(number("9007199254740993.0").f, 9007199254740992.0);
    EXPECT_EQ(number("-2.5e-3").f, -0.0025);
    // The exponent makes this an F64 even though the value is whole.
    EXPECT_EQ(number("1e5").kind, Number::Kind::F64);
    EXPECT_EQ(number("1e-400").f, 0.0);
}

}  // namespace
}  // namespace vantiro::base::json
