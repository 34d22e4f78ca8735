/*
 * Tests the arithmetic node with tables of named cases, each comparing the displayed result or the
 * error message with a text. The operations fall into three groups by the inputs they read: "a"
 * and "b", "a" alone, or "array". Results are computed as floats and come back as integers when
 * they are whole and in range, a rule that many expected texts depend on. Results near the limit
 * of that range get a test of their own that also compares kinds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/nodes/transform/text_math_nodes.hpp"
#include "support/node_runner.hpp"

namespace vantiro::core {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using testing::NodeCase;

void run_cases(const std::vector<NodeCase>& cases) {
    testing::run_cases(*make_math_operations_factory(), cases);
}

// A null second operand means that "b" is left out, so ab("add", 1) produces the missing-input
// case; a null "b" cannot be passed this way. "a" is stored even when null, which the test for a
// null "a" relies on.
ValueMap ab(const char* operation, Value a, Value b = Value()) {
    ValueMap m{{"operation", operation}, {"a", std::move(a)}};
    if (!b.is_null()) m.insert_or_assign(std::string_view("b"), std::move(b));
    return m;
}

// Builds the inputs for the operations that work on a whole array.
ValueMap over(const char* operation, ValueArray array) { return {{"operation", operation}, {"array", std::move(array)}}; }

TEST(MathOperationsNode, TwoOperands) {
    // Operands are converted to double first, so 2^53 + 1 has already become 2^53 before 0 is
    // added. A whole result such as 0.5 + 0.5 is displayed as 1. The zero check on the divisor
    // also catches -0.0, which compares equal to 0, but lets NaN through, and the result is then
    // NaN. Modulo keeps the sign of the left operand: -7 is -2 times 3 with -1 left over.
    run_cases({
        {"add integers", ab("add", 2, 3), "5"},
        {"add stays float", ab("add", 0.1, 0.2), "0.30000000000000004"},
        {"integral float becomes integer", ab("add", 0.5, 0.5), "1"},
        {"add overflows to infinity", ab("add", 1e308, 1e308), "Infinity"},
        {"precision is lost beyond 2^53", ab("add", std::int64_t{9007199254740993}, 0), "9007199254740992"},
        {"subtract", ab("subtract", 1, 3), "-2"},
        {"multiply", ab("multiply", 2.5, 4), "10"},
        {"divide", ab("divide", 7, 2), "3.5"},
        {"divide exactly", ab("divide", 6, 3), "2"},
        {"divide by zero", ab("divide", 1, 0), "node execution failed: division by zero"},
        {"divide by negative zero", ab("divide", 1, -0.0), "node execution failed: division by zero"},
        {"divide by NaN", ab("divide", 1, kNaN), "NaN"},
        {"modulo truncates", ab("modulo", -7, 3), "-1"},
        {"modulo of floats", ab("modulo", 5.5, 2), "1.5"},
        {"modulo by negative zero", ab("modulo", 1, -0.0), "node execution failed: division by zero"},
        {"anything to the power 0", ab("power", kNaN, 0), "1"},
        {"negative base, fractional power", ab("power", -8, 1.0 / 3.0), "NaN"},
    });
}

TEST(MathOperationsNode, OneOperand) {
    // Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3. Negating 0 shows 0 and not
    // -0, since a whole result becomes an integer, which has no negative zero. Operations on one
    // operand ignore "b" even if it is not a number.
    run_cases({
        {"abs of negative zero", ab("abs", -0.0), "0"},
        {"abs", ab("abs", -3.5), "3.5"},
        {"ceil", ab("ceil", 1.2), "2"},
        {"ceil negative", ab("ceil", -1.5), "-1"},
        {"floor negative", ab("floor", -1.5), "-2"},
        {"round half up", ab("round", 2.5), "3"},
        {"round half away from zero", ab("round", -2.5), "-3"},
        {"negate", ab("negate", 5), "-5"},
        {"negate zero", ab("negate", 0), "0"},
        {"negate infinity", ab("negate", std::numeric_limits<double>::infinity()), "-Infinity"},
        {"b is not read", ab("abs", -1, "not a number"), "1"},
    });
}

// Large integral floats display like Integers, so the kinds at the edge of
// the Integer range are checked directly.
TEST(MathOperationsNode, IntegralResultsAtTheEdgeOfTheIntegerRange) {
    auto node = make_math_operations_factory()->create(ValueMap{});
    ASSERT_TRUE(node);
    // The largest integer is 2^63 - 1, so the float 2^63 is one too large and comes back as that
    // maximum. The smallest integer is exactly -2^63 and loses nothing. Results further out, such
    // as 2^64, stay floats.
    const struct {
        const char* name;
        ValueMap inputs;
        Value expected;
    } cases[] = {
        {"2^63 saturates", ab("power", 2, 63), Value(std::numeric_limits<std::int64_t>::max())},
        {"-2^63 is exact", ab("power", -2, 63), Value(std::numeric_limits<std::int64_t>::min())},
        {"2^64 stays float", ab("power", 2, 64), Value(18446744073709551616.0)},
        {"-2^64 stays float", ab("negate", 18446744073709551616.0), Value(-18446744073709551616.0)},
        {"huge round stays float", ab("round", 1e300), Value(1e300)},
    };
    for (const auto& c : cases) {
        const NodeResult r = testing::run_node(**node, c.inputs);
        ASSERT_TRUE(r) << c.name;
        const Value* result = r->find("result");
        ASSERT_NE(result, nullptr) << c.name;
        // The kind is checked first, because an integer and a float of this size could look the
        // same in a failure message.
        EXPECT_EQ(result->kind(), c.expected.kind()) << c.name;
        EXPECT_EQ(*result, c.expected) << c.name;
    }
}

TEST(MathOperationsNode, Statistics) {
    // For an empty array, sum and count give 0, while average, min and max have no answer and
    // fail. Min and max pass over NaN; if nothing else is left, they give Infinity and -Infinity,
    // the neutral starting values of the two searches. Count includes NaN, so {1, 2.5, NaN} gives
    // 3.
    run_cases({
        {"sum of empty", over("sum", {}), "0"},
        {"sum", over("sum", {1, 2.5}), "3.5"},
        {"sum of negative zero", over("sum", {-0.0}), "0"},
        {"average", over("average", {1, 2}), "1.5"},
        {"average integral", over("average", {2, 4}), "3"},
        {"average of empty", over("average", {}), "node execution failed: cannot compute average of empty array"},
        {"min passes NaN over", over("min", {kNaN, 3}), "3"},
        {"max passes NaN over", over("max", {kNaN, 3, -1, kNaN}), "3"},
        {"min of NaN only", over("min", {kNaN}), "Infinity"},
        {"max of NaN only", over("max", {kNaN}), "-Infinity"},
        {"min", over("min", {4, -2.5, 7}), "-2.5"},
        {"min of empty", over("min", {}), "node execution failed: cannot compute min of empty array"},
        {"max of empty", over("max", {}), "node execution failed: cannot compute max of empty array"},
        {"count", over("count", {1, 2.5, kNaN}), "3"},
        {"count of empty", over("count", {}), "0"},
    });
}

TEST(MathOperationsNode, InputChecksRunInOrder) {
    // The order of the names is part of the message, so a new operation in the node has to be
    // added here at the same place.
    const std::string one_of =
        "one of: add, subtract, multiply, divide, modulo, power, abs, ceil, floor, round, negate, sum, average, min, "
        "max, count";
    // The operation is checked before any operand, and "a" is fully checked before "b" is looked
    // at. Numeric strings and bools are not converted. Array elements are checked from the front
    // and the first bad one is named by its zero-based index: in {1, "2", null} that is array[1].
    // Even count checks them, though it needs no values. The average case holds one empty array as
    // its element, so it is not empty itself and fails on that element's kind.
    run_cases({
        {"operation absent", ValueMap{{"a", 1}}, "missing required input: operation"},
        {"operation wrong kind", ValueMap{{"operation", ValueArray{}}},
         "invalid input 'operation': expected string, got array"},
        {"unknown operation", ValueMap{{"operation", "ADD"}}, "invalid input 'operation': expected " + one_of + ", got ADD"},
        {"a absent", ValueMap{{"operation", "add"}, {"b", 1}}, "missing required input: a"},
        {"a as a numeric string", ab("add", "1", 2), "invalid input 'a': expected number, got string"},
        {"a null", ab("negate", Value()), "invalid input 'a': expected number, got null"},
        {"b absent after a accepted", ab("add", 1), "missing required input: b"},
        {"b bool", ab("add", 1, true), "invalid input 'b': expected number, got bool"},
        {"array absent", ValueMap{{"operation", "sum"}}, "missing required input: array"},
        {"array wrong kind", ValueMap{{"operation", "sum"}, {"array", ValueMap{}}},
         "invalid input 'array': expected array, got object"},
        {"count checks elements", over("count", {"x"}), "invalid input 'array[0]': expected number, got string"},
        {"first bad element reported", over("sum", {1, "2", Value()}), "invalid input 'array[1]': expected number, got string"},
        {"bool is no number", over("max", {1, true}), "invalid input 'array[1]': expected number, got bool"},
        {"element check before empty check", over("average", {ValueArray{}}),
         "invalid input 'array[0]': expected number, got array"},
    });
}

}  // namespace
}  // namespace vantiro::core
