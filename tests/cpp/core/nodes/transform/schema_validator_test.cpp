/*
 * Runs the schema validator node on pairs of data and schema and checks the verdict. Two kinds of
 * failure are kept apart. Data that breaks the schema still gives a successful run, with valid set
 * to false and a list of errors, while an absent input or a schema that is not an object makes the
 * run itself fail with a message. Each test reuses one node for its whole table, so a result must
 * not depend on the runs before it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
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

// Inside vantiro::core the name testing means the project's helper namespace, not gtest's.
NodePtr make_node(ValueMap config = {}) {
    return testing::make_node(*make_schema_validator_factory(), std::move(config));
}

TEST(SchemaValidatorNode, TypeWordsMatchKinds) {
    const std::uint8_t raw[] = {1, 2};
    const Value null_v, bool_v(true), int_v(3), float_v(1.5), string_v("7"), bytes_v = Value::from_bytes(raw),
        array_v(ValueArray{}), object_v(ValueMap{});
    // The rows point at the values above, so those locals must outlive the loop. An integer
    // satisfies 'float' and 'number', but a float does not satisfy 'integer'. An unknown word such
    // as 'any' or 'Integer' is a mismatch rather than an ignored rule, and 'bytes' is unknown even
    // for a bytes value.
    struct Case {
        const char* word;
        const Value* value;
        bool matches;
    } cases[] = {
        {"null", &null_v, true},       {"null", &int_v, false},       {"bool", &bool_v, true},
        {"boolean", &bool_v, true},    {"bool", &int_v, false},       {"integer", &int_v, true},
        {"integer", &float_v, false},  {"float", &int_v, true},       {"float", &float_v, true},
        {"number", &int_v, true},      {"number", &float_v, true},    {"number", &string_v, false},
        {"string", &string_v, true},   {"string", &bytes_v, false},   {"array", &array_v, true},
        {"array", &object_v, false},   {"object", &object_v, true},   {"object", &null_v, false},
        {"bytes", &bytes_v, false},    {"Integer", &int_v, false},    {"any", &int_v, false},
        {"", &null_v, false},
    };
    const NodePtr node = make_node();
    for (const auto& c : cases) {
        ValueMap in;
        in.insert_or_assign(std::string_view("data"), *c.value);
        in.insert_or_assign(std::string_view("schema"), Value(ValueMap{{"type", Value(c.word)}}));
        auto r = testing::run_node(*node, std::move(in));
        // A mismatch is still a successful run, so this must hold for both outcomes; stopping here
        // also keeps the lines below from reading outputs that do not exist.
        ASSERT_TRUE(r) << c.word;
        const Value* valid = r->find("valid");
        ASSERT_NE(valid, nullptr);
        EXPECT_EQ(valid->as_bool(), c.matches) << c.word << " on " << c.value->kind_name();
        const Value* errors = r->find("errors");
        ASSERT_NE(errors, nullptr);
        EXPECT_EQ(errors->as_array().size(), c.matches ? 0u : 1u) << c.word;
    }
}

// Whole outputs are compared as text, so the wording and order of the errors both count. With
// required listing a, b, 3 and c against data holding just a, the 3 is skipped as not a string,
// and b and c are reported. Data that is an array passes required and properties untouched.
TEST(SchemaValidatorNode, ReportsEveryViolationInOrder) {
    struct Case {
        const char* data;
        const char* schema;
        const char* expected;
    } cases[] = {
        {"1.5", R"({"type":"integer"})", R"({"errors":["expected type 'integer', got 'float'"],"valid":false})"},
        {"3", R"({"type":"number"})", R"({"errors":[],"valid":true})"},
        {R"({"a":1})", R"({"required":["a","b",3,"c"]})",
         R"({"errors":["missing required field: 'b'","missing required field: 'c'"],"valid":false})"},
        {R"(["a"])", R"({"required":["a"],"properties":{"0":{"type":"string"}}})", R"({"errors":[],"valid":true})"},
        {R"({"age":"7"})", R"({"properties":{"age":{"type":"integer"}}})",
         R"({"errors":["field 'age': expected type 'integer', got 'string'"],"valid":false})"},
        {R"({})", R"({"properties":{"age":{"type":"integer"}}})", R"({"errors":[],"valid":true})"},
        // Properties in ascending key order.
        {R"({"z":1,"a":null})", R"({"properties":{"z":{"type":"string"},"a":{"type":"bool"}}})",
         R"({"errors":["field 'a': expected type 'bool', got 'null'","field 'z': expected type 'string', got 'integer'"],"valid":false})"},
        // Type first, then required, then properties.
        {R"({"b":1})", R"({"properties":{"b":{"type":"string"}},"required":["a"],"type":"array"})",
         R"({"errors":["expected type 'array', got 'object'","missing required field: 'a'","field 'b': expected type 'string', got 'integer'"],"valid":false})"},
        // Entries of other kinds are ignored, and so are unknown keys.
        {R"({"b":1})", R"({"type":1,"required":"b","properties":["b"],"minimum":3})", R"({"errors":[],"valid":true})"},
        {R"({"b":1})", R"({"properties":{"b":"string"}})", R"({"errors":[],"valid":true})"},
        {R"({"b":1})", R"({"properties":{"b":{"type":3}}})", R"({"errors":[],"valid":true})"},
        // One level deep: a property's own rules are not examined.
        {R"({"a":{}})", R"({"properties":{"a":{"type":"object","required":["x"]}}})", R"({"errors":[],"valid":true})"},
        {"null", R"({"type":"null"})", R"({"errors":[],"valid":true})"},
        {"null", R"({})", R"({"errors":[],"valid":true})"},
    };
    const NodePtr node = make_node();
    for (const auto& c : cases) {
        // Both texts are spliced in as raw JSON, so the row text null becomes a null value that is
        // present, not an absent input.
        const std::string in = std::string(R"({"data":)") + c.data + R"(,"schema":)" + c.schema + "}";
        EXPECT_EQ(outcome_json(testing::run_node(*node, inputs_of(in))), c.expected) << in;
    }
}

// Data is checked before schema: with data absent and a schema of the wrong kind, the data is
// reported. A null schema counts as present but of the wrong kind.
TEST(SchemaValidatorNode, RefusesBadInputs) {
    struct Case {
        const char* inputs;
        const char* expected;
    } cases[] = {
        {R"({"schema":{}})", "missing required input: data"},
        {R"({"schema":"x"})", "missing required input: data"},
        {R"({"data":1})", "missing required input: schema"},
        {R"({"data":1,"schema":"object"})", "invalid input 'schema': expected object, got string"},
        {R"({"data":1,"schema":null})", "invalid input 'schema': expected object, got null"},
    };
    const NodePtr node = make_node();
    for (const auto& c : cases) {
        EXPECT_EQ(outcome_json(testing::run_node(*node, inputs_of(c.inputs))), c.expected) << c.inputs;
    }
}

}  // namespace
}  // namespace vantiro::core
