/*
 * Tests a node that builds a new object from "data" by following a "mapping" of source paths to
 * target keys. The inputs are written as JSON, and outcome_json turns each run into one string,
 * either the output map or the error message. The tables cover successful mappings and refusals
 * separately, and a last test checks where the mapping is read from and that nested values arrive
 * intact.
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

// The configuration is empty unless a test passes one; the node takes its mapping from the inputs
// of each run.
NodePtr make_node(ValueMap config = {}) {
    return testing::make_node(*make_data_mapper_factory(), std::move(config));
}

// A path may step through object keys and array indexes: items.0.id goes to the array, its first
// element and then the id, giving 7. A path that leads nowhere is skipped without an error.
TEST(DataMapperNode, CopiesSourcePathsToTargetKeys) {
    struct Case {
        const char* inputs;
        const char* expected;
    } cases[] = {
        {R"({"data":{"user":{"name":"Ada"}},"mapping":{"user.name":"full_name","missing":"x"}})",
         R"({"result":{"full_name":"Ada"}})"},
        // The target is one key, never split into levels.
        {R"({"data":{"a":1},"mapping":{"a":"x.y"}})", R"({"result":{"x.y":1}})"},
        // Sources are taken in ascending key order: the later one wins a shared target.
        {R"({"data":{"a":1,"b":2},"mapping":{"b":"t","a":"t"}})", R"({"result":{"t":2}})"},
        // A source that names a null leaves no key.
        {R"({"data":{"a":null,"b":false},"mapping":{"a":"x","b":"y"}})", R"({"result":{"y":false}})"},
        {R"({"data":{"items":[{"id":7}]},"mapping":{"items.0.id":"id","items":"all"}})",
         R"({"result":{"all":[{"id":7}],"id":7}})"},
        {R"({"data":{"a":1},"mapping":{}})", R"({"result":{}})"},
        // Any kind of data is taken; the empty path names the data itself.
        {R"({"data":5,"mapping":{"":"whole","x":"y"}})", R"({"result":{"whole":5}})"},
        {R"({"data":[10,20],"mapping":{"1":"second"}})", R"({"result":{"second":20}})"},
        {R"({"data":null,"mapping":{"":"t"}})", R"({"result":{}})"},
    };
    const NodePtr node = make_node();
    // One node serves all rows, so a result must not depend on the runs before it.
    for (const auto& c : cases) {
        EXPECT_EQ(outcome_json(testing::run_node(*node, inputs_of(c.inputs))), c.expected) << c.inputs;
    }
}

TEST(DataMapperNode, RefusesBadInputs) {
    struct Case {
        const char* inputs;
        const char* expected;
    } cases[] = {
        {R"({"mapping":{}})", "missing required input: data"},
        {R"({"mapping":5})", "missing required input: data"},
        {R"({"data":{}})", "missing required input: mapping"},
        {R"({"data":{},"mapping":["a"]})", "invalid input 'mapping': expected object, got array"},
        {R"({"data":{},"mapping":null})", "invalid input 'mapping': expected object, got null"},
        {R"({"data":{"a":1},"mapping":{"a":3}})",
         "invalid input 'mapping': expected string value for target path, got integer"},
        // An earlier entry that mapped fine does not save the execution.
        {R"({"data":{"a":1,"b":2},"mapping":{"a":"x","b":null}})",
         "invalid input 'mapping': expected string value for target path, got null"},
    };
    const NodePtr node = make_node();
    for (const auto& c : cases) {
        EXPECT_EQ(outcome_json(testing::run_node(*node, inputs_of(c.inputs))), c.expected) << c.inputs;
    }
}

TEST(DataMapperNode, CopiesValuesOutOfTheInputs) {
    // The configuration names the target "ignored" for the same source, so the key "b" in the
    // result shows that the run's own mapping was used.
    const NodePtr node = make_node(inputs_of(R"({"mapping":{"a":"ignored"},"other":1})"));
    auto r = testing::run_node(*node, inputs_of(R"({"data":{"a":{"deep":[1,2.0]}},"mapping":{"a":"b"}})"));
    ASSERT_TRUE(r);
    // The input map was a temporary of the call above, so the result has to hold its own data by
    // now. The 2.0 also shows that a float is not turned into an integer on the way.
    EXPECT_EQ(base::json::to_json(*r), R"({"result":{"b":{"deep":[1,2.0]}}})");
}

}  // namespace
}  // namespace vantiro::core
