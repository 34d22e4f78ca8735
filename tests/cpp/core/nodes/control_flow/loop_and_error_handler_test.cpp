// LoopNode and ErrorHandlerNode.
#include <string>

#include "control_flow_test_support.hpp"

namespace vantiro::core {
namespace {

using vantiro::testing::make_node;
using vantiro::testing::run_node;

Value array(std::initializer_list<Value> items) { return Value(ValueArray(items)); }

// The items are 0 to n - 1, so numbers(100) equals the first hundred items of numbers(150). That
// lets the default-limit rows below compare the results with a shorter list.
ValueArray numbers(int n) {
    ValueArray out;
    for (int i = 0; i < n; ++i) out.emplace_back(i);
    return out;
}

TEST(LoopNode, TakesItemsUpToTheLimit) {
    // A configuration key the node does not know must not stop it from being created or change its
    // results.
    const auto node = make_node(*make_loop_node_factory(), {{"unknown", 1}});
    const struct {
        ValueMap inputs;
        Value results;
    } rows[] = {
        {{{"items", array({1, 2, 3})}}, array({1, 2, 3})},
        {{{"items", array({1, 2, 3})}, {"max_iterations", 2}}, array({1, 2})},
        {{{"items", array({1, 2, 3})}, {"max_iterations", 0}}, array({})},
        {{{"items", array({1, 2, 3})}, {"max_iterations", -1}}, array({1, 2, 3})},  // never reached
        {{{"items", array({1, 2, 3})}, {"max_iterations", 5}}, array({1, 2, 3})},
        {{{"items", array({1, 2, 3})}, {"max_iterations", 2.0}}, array({1, 2, 3})},  // not an Integer: 100
        {{{"items", array({1, 2, 3})}, {"max_iterations", "2"}}, array({1, 2, 3})},
        {{{"items", Value(numbers(150))}}, Value(numbers(100))},  // the default limit
        {{{"items", Value(numbers(150))}, {"max_iterations", 2.0}}, Value(numbers(100))},
        {{{"items", array({})}}, array({})},
    };
    for (const auto& row : rows) {
        auto out = run_node(*node, row.inputs);
        ASSERT_TRUE(out) << row.inputs.to_text();
        // The count follows from the expected results, not from the input: 150 items under the
        // default limit must report 100.
        const auto count = static_cast<std::int64_t>(row.results.as_array().size());
        // Comparing whole maps makes an additional or missing output port fail as well as a wrong
        // value.
        EXPECT_EQ(*out, ValueMap({{"count", count}, {"results", row.results}})) << row.inputs.to_text();
    }
}

TEST(LoopNode, RejectsMissingOrNonArrayItems) {
    const auto node = make_node(*make_loop_node_factory());
    // A limit is given here so that `items` is the one input whose absence can cause the error.
    auto missing = run_node(*node, {{"max_iterations", 2}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), NodeError::missing_input("items"));

    // The got text is the value's display form, not its kind name.
    const struct {
        Value items;
        std::string got;
    } rows[] = {
        {Value("abc"), "\"abc\""},
        {Value(5), "5"},
        {Value(), "null"},
        {Value(ValueMap{{"k", 1}}), "{\"k\": 1}"},
    };
    for (const auto& row : rows) {
        auto out = run_node(*node, {{"items", row.items}});
        ASSERT_FALSE(out) << row.got;
        EXPECT_EQ(out.error(), NodeError::invalid_input("items", "array", row.got));
    }
    // This pins the full sentence a user reads. The quotes around abc come from the display form
    // of a string; the number 5 would stand bare.
    EXPECT_EQ(run_node(*node, {{"items", "abc"}}).error().to_string(),
              "invalid input 'items': expected array, got \"abc\"");
}

TEST(ErrorHandlerNode, ForwardsDataOrFallback) {
    const auto node = make_node(*make_error_handler_node_factory());
    const struct {
        ValueMap inputs;
        Value result;
    } rows[] = {
        {{{"data", 0}, {"fallback_value", "fb"}}, Value(0)},  // 0 is not null
        {{{"data", "x"}, {"fallback_value", "fb"}}, "x"},
        {{{"data", Value()}, {"fallback_value", "fb"}}, "fb"},
        {{{"fallback_value", 5}}, Value(5)},
        {{{"fallback_value", Value()}}, Value()},
        {{{"data", Value()}}, Value()},
        {{}, Value()},
    };
    // Absent data and null data must give the same result: the fallback if there is one, else
    // null. `error` is expected as a null entry in every row, even where the fallback was used, so
    // it cannot be read as a sign that data was missing.
    for (const auto& row : rows) {
        auto out = run_node(*node, row.inputs);
        ASSERT_TRUE(out) << row.inputs.to_text();
        EXPECT_EQ(*out, ValueMap({{"error", Value()}, {"result", row.result}})) << row.inputs.to_text();
    }
}

}  // namespace
}  // namespace vantiro::core
