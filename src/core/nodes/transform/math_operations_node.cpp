// MathOperationsNode: arithmetic on two operands, rounding of one, and
// statistics over an array of numbers, all in 64-bit floating point.
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "core/nodes/common/inputs.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "core/nodes/transform/text_math_nodes.hpp"

namespace vantiro::core {
namespace {

constexpr std::string_view kTypeName = "MathOperationsNode";

// The order carries meaning twice. Each position is the index of the name in kOperations, and
// math_operation tells the groups apart by comparing with Abs (6) and Sum (11): "round" is 9, so
// it takes one operand. A new operation must go inside its group and at the same place in the name
// list.
enum class Op : std::size_t {
    Add, Subtract, Multiply, Divide, Modulo, Power,  // two operands
    Abs, Ceil, Floor, Round, Negate,                  // one operand
    Sum, Average, Min, Max, Count,                    // over `array`
};
constexpr std::array<std::string_view, 16> kOperations = {
    "add", "subtract", "multiply", "divide", "modulo", "power", "abs", "ceil",
    "floor", "round", "negate", "sum", "average", "min", "max", "count"};

// Only `operation` is declared required, as the choice of operation decides which of the other
// inputs are needed.
std::vector<ParamDef> input_ports() {
    using nodes::port;
    const auto any = ParamType::of(ParamKind::Any);
    return {
        port("operation", ParamType::of(ParamKind::String), true, {}, "The operation to perform"),
        port("a", any, false, {}, "First operand"),
        port("b", any, false, {}, "Second operand"),
        port("array", ParamType::array_of(ParamKind::Any), false, {}, "Array of numbers"),
    };
}

std::vector<ParamDef> output_ports() {
    return {nodes::port("result", ParamType::of(ParamKind::Any), false, {}, "The result")};
}

// Integral results become Integers: finite, without fraction and of magnitude
// at most 2^63, converted with saturation (2^63 itself gives the largest
// Integer). Everything else stays a Float.
Value numeric_result(double x) {
    constexpr double two_63 = 9223372036854775808.0;
    // These tests must precede the cast below, because converting a double outside the Integer
    // range is undefined behaviour. 6 / 2 gives 3.0 and becomes Integer 3; 7 / 2 gives 3.5 and
    // stays a Float, as does 1e300, which is whole but too large.
    if (!std::isfinite(x) || std::trunc(x) != x || std::fabs(x) > two_63) return Value(x);
    // 2^63 passes the test above, yet is one more than the largest Integer, so it cannot be cast.
    if (x >= two_63) return Value(std::numeric_limits<std::int64_t>::max());
    return Value(static_cast<std::int64_t>(x));  // -2^63 is exact; -0.0 gives 0
}

// Every element as a 64-bit float; the first element that is not a number
// fails as array[i].
nodes::InputResult<std::vector<double>> array_items_as_floats(const ValueArray& items) {
    std::vector<double> out;
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Value& item = items[i];
        // Integers beyond 2^53 in magnitude may be rounded here: 2^53 + 1 becomes 2^53.
        if (item.is_int()) out.push_back(static_cast<double>(item.as_int()));
        else if (item.is_float()) out.push_back(item.as_float());
        else return base::unexpected(nodes::invalid_kind(fmt::format("array[{}]", i), "number", &item));
    }
    return out;
}

NodeError failed(std::string message) { return NodeError::execution_failed(std::move(message)); }

// Expects an operation from Add to Power; the default branch is Power's. A zero divisor is refused
// for both division and modulo, and the comparison catches -0.0 as well.
nodes::InputResult<double> two_operands(Op op, double a, double b) {
    switch (op) {
    case Op::Add: return a + b;
    case Op::Subtract: return a - b;
    case Op::Multiply: return a * b;
    case Op::Divide:
        if (b == 0.0) return base::unexpected(failed("division by zero"));
        return a / b;
    case Op::Modulo:
        if (b == 0.0) return base::unexpected(failed("division by zero"));
        // The remainder takes the sign of the first operand: -7 modulo 3 is -1, not 2.
        return std::fmod(a, b);
    default: return std::pow(a, b);
    }
}

// Expects an operation from Abs to Negate, with Negate as the default branch. None of these can
// fail, hence the plain double.
double one_operand(Op op, double a) {
    switch (op) {
    case Op::Abs: return std::fabs(a);
    case Op::Ceil: return std::ceil(a);
    case Op::Floor: return std::floor(a);
    case Op::Round: return std::round(a);  // halves away from zero
    default: return -a;
    }
}

// Expects an operation from Sum to Max. Count never arrives, since math_operation answers it
// first, so the default branch means Max. Only Sum accepts an empty array.
nodes::InputResult<double> statistic(Op op, const std::vector<double>& xs) {
    const auto empty = [&](std::string_view what) {
        return base::unexpected(failed(fmt::format("cannot compute {} of empty array", what)));
    };
    switch (op) {
    case Op::Sum:
    case Op::Average: {
        if (op == Op::Average && xs.empty()) return empty("average");
        // Adding to -0.0 leaves every number as it is, -0.0 included, which a start of 0.0 would
        // not. For an empty array the -0.0 goes on to numeric_result and comes out as Integer 0.
        double sum = -0.0;
        for (double x : xs) sum += x;
        return op == Op::Sum ? sum : sum / static_cast<double>(xs.size());
    }
    case Op::Min: {
        if (xs.empty()) return empty("min");
        // Infinity lets any smaller number take over: for [3, 1, 2], m becomes 3, then 1, and
        // stays there.
        double m = std::numeric_limits<double>::infinity();
        for (double x : xs) {
            if (x < m) m = x;  // NaN never compares less: passed over
        }
        return m;
    }
    default: {
        if (xs.empty()) return empty("max");
        double m = -std::numeric_limits<double>::infinity();
        for (double x : xs) {
            if (x > m) m = x;
        }
        return m;
    }
    }
}

// Picks the inputs to read by the operation's group, so a bad value in an input the operation does
// not use goes unnoticed.
NodeResult math_operation(const ValueMap& inputs) {
    auto op_index = nodes::require_operation(inputs, kOperations);
    if (!op_index) return base::unexpected(std::move(op_index.error()));
    const auto op = static_cast<Op>(*op_index);

    if (op >= Op::Sum) {
        auto array = nodes::require_array(inputs, "array");
        if (!array) return base::unexpected(std::move(array.error()));
        auto xs = array_items_as_floats(**array);
        if (!xs) return base::unexpected(std::move(xs.error()));
        // Counting comes after the conversion, so an element that is not a number fails count too.
        // An empty array gives 0.
        if (op == Op::Count) return nodes::result_map(Value(static_cast<std::int64_t>(xs->size())));
        auto r = statistic(op, *xs);
        if (!r) return base::unexpected(std::move(r.error()));
        return nodes::result_map(numeric_result(*r));
    }

    auto a = nodes::require_number(inputs, "a");
    if (!a) return base::unexpected(std::move(a.error()));
    // Array operations have already returned, so this leaves exactly the one-operand group, and
    // `b` is not looked at.
    if (op >= Op::Abs) return nodes::result_map(numeric_result(one_operand(op, *a)));
    auto b = nodes::require_number(inputs, "b");
    if (!b) return base::unexpected(std::move(b.error()));
    auto r = two_operands(op, *a, *b);
    if (!r) return base::unexpected(std::move(r.error()));
    return nodes::result_map(numeric_result(*r));
}

// The frame owns the map, keeping it alive while math_operation reads it by reference.
NodeTask execute_node(ValueMap inputs, const ExecutionContext&) { co_return math_operation(inputs); }

}  // namespace

std::unique_ptr<NodeFactory> make_math_operations_factory() {
    return nodes::make_stateless_node_factory({
        .type_name = std::string(kTypeName),
        .description = "Arithmetic and statistical operations",
        .category = "transform",
        .tags = {"transform", "math", "arithmetic"},
        .inputs = input_ports(),
        .outputs = output_ports(),
        .execute = &execute_node,
        .never_waits = true,
    });
}

}  // namespace vantiro::core
