/*
 * Tests the operators behind ABAC conditions: their names, the equality they rest on, the result
 * of each for matching and mismatched types, and the treatment of missing attributes. A type
 * mismatch gives a plain false, or true for the negated operators, and not an error. The regex
 * cache tests watch a compile counter to tell a cached pattern from a fresh one and depend on the
 * order of their searches. The last test fixes the debug text of values, which the tables here
 * also use in their failure messages.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "enterprise/abac/operators.hpp"
#include "core/value_debug.hpp"

namespace vantiro::enterprise {
namespace {

using core::Value;
using core::ValueArray;
using core::ValueMap;
using O = AbacOperator;

Value arr(std::initializer_list<Value> items) { return Value(ValueArray(items)); }

TEST(AbacOperators, TextsRoundTripAndUnknownTextsAreRefused) {
    // Walks the operators by number, 0 to 15. An operator added to the enum needs a higher bound
    // here and in the missing-attribute test.
    for (std::size_t i = 0; i < 16; ++i) {
        const auto op = static_cast<O>(i);
        EXPECT_EQ(parse_operator(operator_text(op)), op);
    }
    // Names must match exactly: no other case, no shortened form and no spaces.
    for (const char* bad : {"equal", "EQUALS", "Equals", "", "is null"}) EXPECT_FALSE(parse_operator(bad)) << bad;
}

TEST(AbacOperators, ValuesEqual) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case { Value a, b; bool equal; };
    // Floats are equal within a small tolerance: a difference of 5e-11 is accepted and one of 1e-7
    // is not. Two integers are compared exactly, since 9007199254740993 would round to its
    // neighbour as a double. Numbers and strings do not convert into each other. Arrays, objects
    // and bytes are unequal even to an identical copy, so conditions on them cannot rely on
    // Equals.
    const Case cases[] = {
        {Value(), Value(), true},
        {Value(true), Value(true), true},
        {Value(true), Value(false), false},
        {Value(5), Value(5.0), true},
        {Value(5.0), Value(5), true},
        {Value(0.1 + 0.2), Value(0.3), true},
        {Value(1.0), Value(1.0000001), false},
        {Value(1.0), Value(1.0 + 5e-11), true},
        {Value(nan), Value(nan), false},
        {Value(std::int64_t{9007199254740993}), Value(std::int64_t{9007199254740992}), false},  // exact as integers
        {Value("a"), Value("a"), true},
        {Value("5"), Value(5), false},
        {Value(), Value(false), false},
        {arr({Value(1)}), arr({Value(1)}), false},
        {Value(ValueMap{}), Value(ValueMap{}), false},
        {Value::from_bytes(std::vector<std::uint8_t>{1}), Value::from_bytes(std::vector<std::uint8_t>{1}), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(values_equal(c.a, c.b), c.equal) << value_debug(c.a) << " vs " << value_debug(c.b);
    }
}

TEST(AbacOperators, OperatorTable) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case { O op; Value a, v; bool holds; };
    // The attribute comes first and the policy's value second. Negated operators are the exact
    // opposite of their counterparts, so they hold for unsuitable types too: NotContains on the
    // number 5 is true, and so is NotEquals on two identical arrays. Ordering works on numbers
    // only. Between includes both ends and wants an array of exactly two numbers, so three
    // elements give false. A pattern that does not compile also gives false.
    const Case cases[] = {
        {O::Equals, Value(5), Value(5.0), true},
        {O::NotEquals, arr({Value(1)}), arr({Value(1)}), true},
        {O::Equals, arr({Value(1)}), arr({Value(1)}), false},
        {O::Contains, arr({Value("a"), Value("b")}), Value("b"), true},
        {O::Contains, Value("engineering"), Value("gin"), true},
        {O::Contains, Value("x"), Value(""), true},
        {O::Contains, Value(5), Value(5), false},
        {O::NotContains, Value(5), Value(5), true},
        {O::NotContains, arr({Value(1.0)}), Value(1), false},
        {O::NotContains, Value("abc"), Value("z"), true},
        {O::StartsWith, Value("engineering"), Value("eng"), true},
        {O::StartsWith, Value(5), Value("5"), false},
        {O::EndsWith, Value("engineering"), Value("ing"), true},
        {O::GreaterThan, Value("b"), Value("a"), false},
        {O::GreaterThan, Value("a"), Value("b"), false},
        {O::GreaterThan, Value(3), Value(2.5), true},
        {O::GreaterThan, Value(nan), Value(1), false},
        {O::GreaterThanOrEqual, Value(3), Value(3), true},
        {O::LessThan, Value(2), Value(2.5), true},
        {O::LessThanOrEqual, Value(nan), Value(nan), false},
        {O::InList, Value("a"), arr({Value("b"), Value("a")}), true},
        {O::InList, Value("a"), Value("a"), false},
        {O::NotInList, Value("a"), Value("a"), true},
        {O::NotInList, Value(2), arr({Value(2.0)}), false},
        {O::Between, Value(1), arr({Value(1), Value(10)}), true},
        {O::Between, Value(10), arr({Value(1), Value(10)}), true},
        {O::Between, Value(5.5), arr({Value(1), Value(10)}), true},
        {O::Between, Value(10.5), arr({Value(1), Value(10)}), false},
        {O::Between, Value(5), arr({Value(1), Value(5), Value(10)}), false},
        {O::Between, Value(5), arr({Value("1"), Value(10)}), false},
        {O::Between, Value("5"), arr({Value(1), Value(10)}), false},
        {O::IsNull, Value(), Value(), true},
        {O::IsNull, Value(0), Value(), false},
        {O::IsNotNull, Value(0), Value(), true},
        {O::RegexMatch, Value("engineering"), Value("^eng"), true},
        {O::RegexMatch, Value("reengineering"), Value("^eng"), false},
        {O::RegexMatch, Value("a-eng-b"), Value("eng"), true},  // unanchored search
        {O::RegexMatch, Value("x"), Value("("), false},
        {O::RegexMatch, Value(5), Value("5"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(apply_operator(c.op, c.a, c.v), c.holds)
            << operator_text(c.op) << " " << value_debug(c.a) << " " << value_debug(c.v);
    }
}

TEST(AbacOperators, MissingAttributeSatisfiesOnlyIsNull) {
    const ValueMap attrs{{"present", Value(1)}};
    for (std::size_t i = 0; i < 16; ++i) {
        // The two-number array is a well-formed operand for Between, so that operator fails
        // because of the missing attribute and not because of its value.
        const AbacCondition c{"absent", static_cast<O>(i), arr({Value(1), Value(2)})};
        // Negated operators fail here as well: NotEquals, NotContains and NotInList do not hold
        // for an absent attribute, so a policy cannot apply just because data is missing.
        EXPECT_EQ(c.holds(attrs), c.op == O::IsNull) << operator_text(c.op);
    }
    EXPECT_TRUE((AbacCondition{"present", O::Equals, Value(1.0)}.holds(attrs)));
}

TEST(AbacRegexCache, FailedPatternsAreCachedAndTheCacheIsBounded) {
    // The counter includes compilations from earlier tests in the same process, so only
    // differences are compared.
    const std::size_t before = regex_compile_count();
    // The pattern is invalid. The first search compiles it and remembers the failure; the second
    // finds that entry, hence one compilation for two calls.
    EXPECT_FALSE(regex_search("((cache-test", "x"));
    EXPECT_FALSE(regex_search("((cache-test", "x"));
    EXPECT_EQ(regex_compile_count(), before + 1);

    // Patterns far beyond the cap are refused without compiling.
    const std::string huge(k_regex_max_pattern_bytes + 1, 'a');
    EXPECT_FALSE(regex_search(huge, huge));
    EXPECT_EQ(regex_compile_count(), before + 1);
    // The cap itself is allowed; one byte more, as above, is refused.
    const std::string at_cap(k_regex_max_pattern_bytes, 'a');
    EXPECT_TRUE(regex_search(at_cap, at_cap));

    // Only fills the cache, so the search results are ignored. The distinct patterns exceed the
    // capacity by 50, which forces out older entries and leaves the cache exactly full.
    for (std::size_t i = 0; i < k_regex_cache_capacity + 50; ++i) regex_search("p" + std::to_string(i), "p1");
    EXPECT_EQ(regex_cache_size(), k_regex_cache_capacity);
    // The most recent patterns are kept; the oldest went out and compile again.
    const std::size_t mid = regex_compile_count();
    // The last pattern added is still cached, so the counter stays where it was.
    EXPECT_TRUE(regex_search("p" + std::to_string(k_regex_cache_capacity + 49), "p" + std::to_string(k_regex_cache_capacity + 49)));
    EXPECT_EQ(regex_compile_count(), mid);
    // "p0" was the first of the filling patterns and has been pushed out, so finding it again
    // costs one compilation.
    EXPECT_TRUE(regex_search("p0", "p0"));
    EXPECT_EQ(regex_compile_count(), mid + 1);
}

TEST(ValueDebug, VariantNamesAndPayloads) {
    EXPECT_EQ(value_debug(Value()), "Null");
    EXPECT_EQ(value_debug(Value(true)), "Bool(true)");
    EXPECT_EQ(value_debug(Value(5)), "Integer(5)");
    // The trailing ".0" keeps a whole float distinguishable from an integer in messages.
    EXPECT_EQ(value_debug(Value(1.0)), "Float(1.0)");
    // Quotes inside a string are escaped, so the end of the text stays clear.
    EXPECT_EQ(value_debug(Value("a\"b")), "String(\"a\\\"b\")");
    // Elements carry their own type names, so nested values can be read without guessing.
    EXPECT_EQ(value_debug(arr({Value(1), Value("x")})), "Array([Integer(1), String(\"x\")])");
    EXPECT_EQ(value_debug(Value(ValueMap{{"k", Value()}})), "Object({\"k\": Null})");
}

}  // namespace
}  // namespace vantiro::enterprise
