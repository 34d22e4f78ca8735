/*
 * Exercises the JSON conversion of `Value` and `ValueMap` in both directions through `to_json` and
 * `from_json`. Write tests compare exact text, while read tests check the resulting variant or the
 * exact error message with its line and column. Several tests feed one direction into the other,
 * so they depend on the writer emitting keys in sorted order without spaces. The later tests read
 * repeatedly on one thread, or during thread exit, to cover state that outlives a single read.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/value_json.hpp"

namespace vantiro::core {
namespace {

using base::json::from_json;
using base::json::to_json;

std::string write(const Value& v) { return to_json(v); }

// The writer is lossy for some variants: NaN and infinity become `null`, and bytes become padded
// base64, so {1, 2} gives `AQI=`. Doubles keep a fraction or exponent, which lets 1.0 read back as
// a float, and non-ASCII UTF-8 passes through unescaped.
TEST(ValueJson, WritesEachVariant) {
    const std::uint8_t three[] = {1, 2, 3};
    const std::uint8_t two[] = {1, 2};
    struct Case {
        Value value;
        const char* text;
    } cases[] = {
        {Value(), "null"},
        {Value(true), "true"},
        {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {Value(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
        {Value(1.0), "1.0"},
        {Value(-0.0), "-0.0"},
        {Value(1e16), "1e16"},
        {Value(0.00001), "0.00001"},
        {Value(std::nan("")), "null"},
        {Value(-std::numeric_limits<double>::infinity()), "null"},
        {Value::from_bytes(three), "\"AQID\""},
        {Value::from_bytes(two), "\"AQI=\""},
        {Value::from_bytes({}), "\"\""},
        {Value("line\n\"q\" \xc3\xa9"), "\"line\\n\\\"q\\\" \xc3\xa9\""},
        {Value(ValueArray{Value(1), Value("x"), Value(ValueArray{})}), "[1,\"x\",[]]"},
        {Value(ValueMap{{"b", Value(1)}, {"a", Value(2)}}), "{\"a\":2,\"b\":1}"},
    };
    for (const auto& c : cases) EXPECT_EQ(write(c.value), c.text);
}

TEST(ValueJson, ReadsNumbersByTheirLiteral) {
    // One past the int64 maximum, so the reader falls back to a double. The value is 2^63, which a
    // double holds exactly, hence the exact comparison.
    auto big = from_json<Value>("9223372036854775808");
    ASSERT_TRUE(big);
    EXPECT_TRUE(big->is_float());
    EXPECT_EQ(big->as_float(), 9223372036854775808.0);
    auto max = from_json<Value>("9223372036854775807");
    ASSERT_TRUE(max && max->is_int());
    auto neg = from_json<Value>("-9223372036854775809");
    ASSERT_TRUE(neg && neg->is_float());
    // An integer cannot carry the sign of zero, so `-0` has to become a float.
    auto negzero = from_json<Value>("-0");
    ASSERT_TRUE(negzero && negzero->is_float());
    EXPECT_TRUE(std::signbit(negzero->as_float()));
    auto one = from_json<Value>("1.0");
    ASSERT_TRUE(one && one->is_float());
    // Column 6 is the last digit of the literal, counting the bracket as column 1.
    auto out = from_json<Value>("[1e400]");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), "number out of range at line 1 column 6");
}

TEST(ValueJson, RoundTripKeepsEverythingButBytesAndNonFinite) {
    // The second `a` replaces the first, so the array is parsed but absent from the output.
    auto v = from_json<Value>(R"({"b":1,"a":[true,null,2.5,"t\u00e9"],"a":{"z":{}},"c":-7})");
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_EQ(write(*v), R"({"a":{"z":{}},"b":1,"c":-7})");
    auto again = from_json<Value>(write(*v));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *v);
    const std::uint8_t bytes[] = {1, 2, 3};
    // JSON text carries no mark for bytes, so the base64 form comes back as an ordinary string.
    auto b = from_json<Value>(write(Value::from_bytes(bytes)));
    ASSERT_TRUE(b && b->is_string());
    EXPECT_EQ(b->as_string(), "AQID");
}

// Small maps sort in place, large ones by merging; both keep the last of a
// repeated key.
TEST(ValueJson, KeysSortedAndTheLastRepeatWinsAtAnySize) {
    // Each document holds count + 1 members, because `k00` appears twice, yet the map must end up
    // with count entries. Keys arrive in descending order, and the two-digit padding makes text
    // order match numeric order.
    for (int count : {3, 16, 17, 40}) {
        std::string text = "{";
        for (int i = count - 1; i >= 0; --i) text += fmt::format("\"k{:02}\":{},", i, i);
        text += "\"k00\":-1}";
        auto v = from_json<Value>(text);
        ASSERT_TRUE(v && v->is_object()) << text;
        const ValueMap& m = v->as_object();
        ASSERT_EQ(m.size(), static_cast<std::size_t>(count));
        std::string expected = "{\"k00\":-1";
        for (int i = 1; i < count; ++i) expected += fmt::format(",\"k{:02}\":{}", i, i);
        EXPECT_EQ(write(*v), expected + "}");
    }
}

// Keys and short texts are shared between documents once seen twice; keys
// that differ in a single byte, at any length, must still come back apart.
TEST(ValueJson, SharedKeysAndTextsStayDistinct) {
    std::string text = "{";
    std::vector<std::string> keys;
    for (std::size_t n = 1; n <= 70; ++n) {
        // Short lengths repeat positions: n = 1 yields index 0 three times, and n = 2 yields 0, 1,
        // 1. The duplicates are removed below.
        for (std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
            std::string k(n, 'k');
            k[at] = 'Q';
            keys.push_back(k);
        }
    }
    // Sorting serves `std::unique`, which drops only adjacent repeats, and also lets index `i`
    // follow the map's iteration order in the checks.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        text += fmt::format("{}\"{}\":[\"{}\",{}]", i ? "," : "", keys[i], keys[i], i);
    }
    text += "}";
    // Later passes meet keys and texts that earlier passes have already shown to the reader.
    for (int pass = 0; pass < 3; ++pass) {
        auto v = from_json<Value>(text);
        ASSERT_TRUE(v && v->is_object());
        ASSERT_EQ(v->as_object().size(), keys.size());
        std::size_t i = 0;
        for (const auto& [k, item] : v->as_object()) {
            EXPECT_EQ(k.view(), keys[i]);
            EXPECT_EQ(item.as_array()[0].as_string(), keys[i]);
            EXPECT_EQ(item.as_array()[1].as_int(), static_cast<std::int64_t>(i));
            ++i;
        }
        EXPECT_EQ(write(*v), text);
    }
}

TEST(ValueJson, NestingBudgetIs127Levels) {
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(from_json<Value>(nested(127)));
    // The 128th opening bracket exceeds the budget, so the error points at column 128.
    auto deep = from_json<Value>(nested(128));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().to_string(), "recursion limit exceeded at line 1 column 128");
}

TEST(ValueJson, MapReaderWantsAnObject) {
    // The type mismatch is reported at column 0, before the bracket counts as consumed.
    auto r = from_json<ValueMap>("[1]");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "invalid type: sequence, expected a map at line 1 column 0");
    auto tail = from_json<ValueMap>("{} x");
    ASSERT_FALSE(tail);
    EXPECT_EQ(tail.error().to_string(), "trailing characters at line 1 column 4");
}

// A read from a thread_local destructor that runs after the thread's
// reader stacks and text caches are gone (they were made after it, so they
// go first) still reads, with stacks and caches of its own.
TEST(ValueJson, ReadsAtThreadExitAfterTheCachesAreGone) {
    std::atomic<int> read_at_exit{0};
    std::thread([&read_at_exit] {
        struct ReadsAtExit {
            std::atomic<int>* out;
            // Stores 1 for success and 2 for a wrong result; 0 remains if the destructor never
            // ran.
            ~ReadsAtExit() {
                auto v = from_json<Value>(R"({"k": [1, "two", {"n": null}], "k2": "two"})");
                auto m = from_json<ValueMap>(R"({"a": "b"})");
                out->store(v && m && v->as_object().find("k2")->as_string() == "two" ? 1 : 2);
            }
        };
        // Must be constructed before the first read on this thread, since thread_locals are
        // destroyed in reverse order of construction.
        thread_local ReadsAtExit reader{&read_at_exit};
        (void)reader;
        // The stacks and caches come into being after `reader`.
        ASSERT_TRUE(from_json<Value>(R"({"k": [1, "two"], "k2": "two"})"));
        ASSERT_TRUE(from_json<ValueMap>(R"({"a": "b"})"));
    }).join();
    // `join` returns only after the thread's thread_local destructors finish, so the result is
    // already stored.
    EXPECT_EQ(read_at_exit.load(), 1);
}

}  // namespace
}  // namespace vantiro::core
