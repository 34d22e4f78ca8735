/*
 * Tests a node that looks up a dotted path, given as "expression", inside its "data" input and
 * returns what it finds. A path that leads nowhere is a successful run with a null result, whereas
 * a missing input or an expression of the wrong kind is an error. The tables run through
 * outcome_json, which gives one string for both outcomes. The remaining tests cover the empty path
 * and a configuration that must have no effect.
 */
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "core/nodes/transform/data_nodes.hpp"
#include "core/value_json.hpp"
#include "support/node_runner.hpp"

namespace vantiro::core {
namespace {

using testing::inputs_of;
using testing::outcome_json;

NodePtr make_node(ValueMap config = {}) {
    return testing::make_node(*make_json_transform_factory(), std::move(config));
}

TEST(JsonTransformNode, ResolvesDottedPaths) {
    // The document holds two awkward keys: "k.x" contains the separator, and "a" contains an empty
    // key.
    const std::string data =
        R"({"user":{"name":"Ada","tags":["x"]},"items":[10,20,30],"k.x":1,"a":{"":{"b":2}},"s":"text"})";
    // The path is split at each dot and followed segment by segment: a..b gives "a", "" and "b",
    // which leads to 2. On an array the segment must be an index in digits, with an optional plus
    // sign; a minus, a space or an index past the end gives null. The long index is 2^64, one more
    // than an unsigned 64-bit number can hold, and also ends in null, not in an error.
    struct Case {
        const char* expression;
        const char* expected;
    } cases[] = {
        {"user.name", R"({"result":"Ada"})"},
        {"user.age", R"({"result":null})"},
        {"items.1", R"({"result":20})"},
        {"items.+1", R"({"result":20})"},
        {"items.01", R"({"result":20})"},  // leading zeros allowed
        {"items.-1", R"({"result":null})"},
        {"items.3", R"({"result":null})"},
        {"items.+", R"({"result":null})"},
        {"items. 1", R"({"result":null})"},
        {"items.18446744073709551616", R"({"result":null})"},  // beyond u64
        {"user.tags.0", R"({"result":"x"})"},
        {"user.name.first", R"({"result":null})"},  // a string is never looked into
        {"s.0", R"({"result":null})"},
        {"user.age.x", R"({"result":null})"},  // stays null once null
        {"k.x", R"({"result":null})"},         // a dotted key cannot be reached
        {"a..b", R"({"result":2})"},           // empty segments are keys
        {"items.", R"({"result":null})"},      // an empty index segment
        {"User.name", R"({"result":null})"},   // keys match case-sensitively
    };
    const NodePtr node = make_node();
    for (const auto& c : cases) {
        ValueMap in = inputs_of(R"({"data":)" + data + "}");
        // The expression is added as a value and not spliced into the JSON text, so it needs no
        // escaping.
        in.insert_or_assign(std::string_view("expression"), Value(c.expression));
        EXPECT_EQ(outcome_json(testing::run_node(*node, std::move(in))), c.expected) << c.expression;
    }
}

TEST(JsonTransformNode, EmptyExpressionGivesTheWholeData) {
    const NodePtr node = make_node();
    // The empty expression is not split into one empty key; it stands for the data itself,
    // whatever its kind.
    EXPECT_EQ(outcome_json(testing::run_node(*node, inputs_of(R"({"data":{"b":[1,2.5]},"expression":""})"))),
              R"({"result":{"b":[1,2.5]}})");
    EXPECT_EQ(outcome_json(testing::run_node(*node, inputs_of(R"({"data":7,"expression":""})"))), R"({"result":7})");
    // A number has no members to step into, so a non-empty path gives null.
    EXPECT_EQ(outcome_json(testing::run_node(*node, inputs_of(R"({"data":7,"expression":"a"})"))),
              R"({"result":null})");
}

TEST(JsonTransformNode, ChecksInputsInOrder) {
    // Presence of "data" is checked first, so a wrong expression without data reports the data. An
    // expression that is present but null counts as the wrong kind, not as missing.
    struct Case {
        const char* inputs;
        const char* expected;
    } cases[] = {
        {R"({})", "missing required input: data"},
        {R"({"expression":7})", "missing required input: data"},
        {R"({"data":1})", "missing required input: expression"},
        {R"({"data":1,"expression":42})", "invalid input 'expression': expected string, got integer"},
        {R"({"data":1,"expression":null})", "invalid input 'expression': expected string, got null"},
        {R"({"data":1,"expression":["a"]})", "invalid input 'expression': expected string, got array"},
        // A present null is data like any other.
        {R"({"data":null,"expression":""})", R"({"result":null})"},
        // Keys nobody reads are ignored.
        {R"({"data":{"a":1},"expression":"a","extra":true})", R"({"result":1})"},
    };
    const NodePtr node = make_node();
    for (const auto& c : cases) {
        EXPECT_EQ(outcome_json(testing::run_node(*node, inputs_of(c.inputs))), c.expected) << c.inputs;
    }
}

TEST(JsonTransformNode, IgnoresItsConfiguration) {
    // The configured expression "a" would give 1; the expected 2 comes from the run's own
    // expression "b". The unknown key does not stop the node from being created.
    const NodePtr node = make_node(inputs_of(R"({"expression":"a","unknown":[1,2]})"));
    EXPECT_EQ(outcome_json(testing::run_node(*node, inputs_of(R"({"data":{"a":1,"b":2},"expression":"b"})"))),
              R"({"result":2})");
}

}  // namespace
}  // namespace vantiro::core
