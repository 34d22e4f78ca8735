/*
 * Exercises the array node by running tables of named cases, each pairing an input map with the
 * text expected back. That text is either the displayed result or the error message, so successes
 * and refusals share one table. Two sort tests run the node directly, because the displayed text
 * would not suit what they check: the sign of zeros and elements whose order is not fixed. The
 * slice and input-check tables also pin down which bad inputs are refused and which are tolerated.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/nodes/transform/text_math_nodes.hpp"
#include "support/node_runner.hpp"

namespace vantiro::core {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Lets the tables write byte values as brace lists, as in bytes({1, 2}).
Value bytes(std::vector<std::uint8_t> b) { return Value::from_bytes(b); }

using testing::NodeCase;

// Each call makes its own factory, so the tables of different tests share no state.
void run_cases(const std::vector<NodeCase>& cases) {
    testing::run_cases(*make_array_operations_factory(), cases);
}

// Builds an input map from the two inputs common to all operations plus optional extras. The
// extras go in first and insert_or_assign overwrites, so an "operation" or "array" key among them
// would lose to the arguments.
ValueMap op(const char* operation, ValueArray array, ValueMap more = {}) {
    more.insert_or_assign(std::string_view("operation"), Value(operation));
    more.insert_or_assign(std::string_view("array"), Value(std::move(array)));
    return more;
}

TEST(ArrayOperationsNode, SimpleOperations) {
    // Flatten opens one level: [1, [2, 3], [[4]]] becomes [1, 2, 3, [4]], and an empty inner array
    // adds nothing. The filter_null case keeps [null] because just the top-level elements are
    // tested. For an empty array, first and last give null and not an error.
    run_cases({
        {"length", op("length", {1, "a", Value()}), "3"},
        {"length of empty", op("length", {}), "0"},
        {"reverse", op("reverse", {1, "a", Value()}), R"([null, "a", 1])"},
        {"reverse of empty", op("reverse", {}), "[]"},
        {"flatten one level", op("flatten", {1, ValueArray{2, 3}, ValueArray{ValueArray{4}}}), "[1, 2, 3, [4]]"},
        {"flatten keeps objects", op("flatten", {ValueMap{{"a", 1}}, ValueArray{}}), R"([{"a": 1}])"},
        {"first", op("first", {1, 2}), "1"},
        {"last", op("last", {1, 2}), "2"},
        {"first of empty", op("first", {}), "null"},
        {"last of empty", op("last", {}), "null"},
        {"filter_null", op("filter_null", {Value(), 1, Value(), "x", ValueArray{Value()}}), R"([1, "x", [null]])"},
    });
}

TEST(ArrayOperationsNode, UniqueComparesValues) {
    // Equality takes the kind into account, so 1 and 1.0 both stay. Bytes are displayed by length
    // alone; in that case two entries left out of three show that the content was compared, since
    // {1, 2} occurs twice and {3, 4} once. NaN is unequal even to itself, so repeated NaNs are not
    // collapsed.
    run_cases({
        {"integer and float differ", op("unique", {1, 1.0, 1}), "[1, 1.0]"},
        {"integer and string differ", op("unique", {1, "1", "1"}), R"([1, "1"])"},
        {"bytes of equal length but other content differ",
         op("unique", {bytes({1, 2}), bytes({3, 4}), bytes({1, 2})}), "[<2 bytes>, <2 bytes>]"},
        {"equal objects collapse", op("unique", {ValueMap{{"a", 1}}, ValueMap{{"a", 1}}, ValueMap{{"a", 2}}}),
         R"([{"a": 1}, {"a": 2}])"},
        {"nested arrays", op("unique", {ValueArray{1, 2}, ValueArray{1, 2}, ValueArray{2, 1}}), "[[1, 2], [2, 1]]"},
        {"zero and negative zero are equal", op("unique", {0.0, -0.0}), "[0.0]"},
        {"NaN equals nothing", op("unique", {kNaN, kNaN}), "[NaN, NaN]"},
        {"first occurrences in order", op("unique", {"b", "a", "b", Value(), "a", Value()}), R"(["b", "a", null])"},
        {"empty", op("unique", {}), "[]"},
    });
}

TEST(ArrayOperationsNode, SortOrdersByKindThenContent) {
    // The kinds rank null, bool, integer, float, string, bytes, array, object, and values are
    // compared within a kind. That is why 10 comes before 2.5: an integer ranks below a float
    // whatever their sizes.
    run_cases({
        {"integers before floats", op("sort", {2.5, 10, Value()}), "[null, 10, 2.5]"},
        {"all kinds",
         op("sort", {ValueMap{{"a", 1}}, ValueArray{1}, bytes({9}), "b", "a", 1.5, -3, true, false, Value()}),
         R"([null, false, true, -3, 1.5, "a", "b", <1 bytes>, [1], {"a": 1}])"},
        {"empty", op("sort", {}), "[]"},
    });
}

TEST(ArrayOperationsNode, SortIsStable) {
    // 0.0 and -0.0 are equal in the order but distinguishable by sign.
    const NodePtr node = testing::make_node(*make_array_operations_factory());
    // The zeros enter in the order +, -, -, + and a stable sort must keep them so between -1.0 and
    // 1.0.
    const NodeResult r = testing::run_node(*node, op("sort", {1.0, 0.0, -0.0, -1.0, -0.0, 0.0}));
    ASSERT_TRUE(r);
    const ValueArray& sorted = r->find("result")->as_array();
    ASSERT_EQ(sorted.size(), 6u);
    std::vector<double> got;
    for (const Value& v : sorted) got.push_back(v.as_float());
    // This comparison treats 0.0 and -0.0 as equal, so it proves the numeric order but not the
    // stability; the signbit checks below do that.
    EXPECT_EQ(got, (std::vector<double>{-1.0, 0.0, -0.0, -0.0, 0.0, 1.0}));
    EXPECT_FALSE(std::signbit(got[1]));
    EXPECT_TRUE(std::signbit(got[2]));
    EXPECT_TRUE(std::signbit(got[3]));
    EXPECT_FALSE(std::signbit(got[4]));
}

TEST(ArrayOperationsNode, SortWithNaNKeepsEveryElement) {
    const NodePtr node = testing::make_node(*make_array_operations_factory());
    // Seven elements go in: two NaNs, three finite floats, one integer and one string. NaN has no
    // numeric order against the other floats, so the test does not fix where the floats land among
    // themselves.
    const NodeResult r = testing::run_node(*node, op("sort", {3.0, kNaN, 1.0, kNaN, 2, "x", 0.5}));
    ASSERT_TRUE(r);
    const ValueArray& sorted = r->find("result")->as_array();
    ASSERT_EQ(sorted.size(), 7u);
    int nans = 0;
    std::vector<double> finite;
    for (const Value& v : sorted) {
        // The kind is tested before as_float is called, because the result also holds an integer
        // and a string.
        if (v.is_float() && std::isnan(v.as_float())) ++nans;
        else if (v.is_float()) finite.push_back(v.as_float());
    }
    EXPECT_EQ(nans, 2);
    // The finite floats are sorted here first, so the check asks whether they all survived and not
    // in which order the node left them.
    std::sort(finite.begin(), finite.end());
    EXPECT_EQ(finite, (std::vector<double>{0.5, 1.0, 3.0}));
    // The kinds still come in their order around the floats.
    EXPECT_EQ(sorted.front(), Value(2));
    EXPECT_EQ(sorted.back(), Value("x"));
}

TEST(ArrayOperationsNode, Slice) {
    const ValueArray five{0, 1, 2, 3, 4};
    // Leaving out the second argument leaves the "end" key out of the map, which differs from
    // passing a value of the wrong kind.
    const auto slice = [&](Value start, std::optional<Value> end = {}) {
        ValueMap m{{"start", start}};
        if (end) m.insert_or_assign(std::string_view("end"), *end);
        return op("slice", five, std::move(m));
    };
    // The range is half-open: from 1 to 3 gives the elements at 1 and 2. Negative positions do not
    // count from the back: a negative start gives an empty array, a negative end runs to the end.
    // The two bounds also differ in strictness. An end of 4.0 is treated as absent, so slice(3,
    // 4.0) gives [3, 4] and not [3], while a start of 1.0 is refused.
    run_cases({
        {"range", slice(1, 3), "[1, 2]"},
        {"start after end", slice(3, 1), "[]"},
        {"negative start", slice(-1), "[]"},
        {"negative end means to the end", slice(1, -1), "[1, 2, 3, 4]"},
        {"end beyond means to the end", slice(1, 99), "[1, 2, 3, 4]"},
        {"end of another kind is not given", slice(3, 4.0), "[3, 4]"},
        {"whole", slice(0, 5), "[0, 1, 2, 3, 4]"},
        {"start at the end", slice(5), "[]"},
        {"start far beyond", slice(std::numeric_limits<std::int64_t>::max()), "[]"},
        {"start absent", op("slice", five), "missing required input: start"},
        {"start float", slice(1.0), "invalid input 'start': expected integer, got float"},
    });
}

TEST(ArrayOperationsNode, InputChecksRunInOrder) {
    // The message lists the operations in this order, so adding or moving one in the node changes
    // the expected text.
    const std::string one_of = "one of: length, reverse, flatten, first, last, unique, sort, filter_null, slice";
    // Presence and kind of "array" are settled before "operation" is looked at, so a map with both
    // faults reports the array. Inputs an operation does not use are not checked: length accepts a
    // "start" that is a string.
    run_cases({
        {"array first", ValueMap{}, "missing required input: array"},
        {"array before operation", ValueMap{{"array", Value()}}, "invalid input 'array': expected array, got null"},
        {"array wrong kind", ValueMap{{"array", "1,2"}, {"operation", "length"}},
         "invalid input 'array': expected array, got string"},
        {"operation absent", ValueMap{{"array", ValueArray{}}}, "missing required input: operation"},
        {"operation wrong kind", ValueMap{{"array", ValueArray{}}, {"operation", 1.5}},
         "invalid input 'operation': expected string, got float"},
        {"case-sensitive", op("Sort", {}), "invalid input 'operation': expected " + one_of + ", got Sort"},
        {"extra inputs ignored", op("length", {1}, {{"start", "x"}, {"other", 1}}), "1"},
    });
}

}  // namespace
}  // namespace vantiro::core
