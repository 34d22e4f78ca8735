/*
 * Checks the published shape of four transform node types and the way the whole family enters a
 * registry. A table of expected names, tags and ports drives the first test, which compares every
 * row twice: with the factory's metadata and with a node made by that factory. The other two tests
 * run the family registration on an empty registry and on one where a name is already taken. Both
 * of these read one list of type names, and its order must match the registration order.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/nodes/transform/text_math_nodes.hpp"
#include "core/nodes/transform/transform_nodes.hpp"

namespace vantiro::core {
namespace {

// Expected values of one port. It has no default value field, because expect_ports requires that
// each port has none. The description is compared just for instance ports.
struct Port {
    const char* name;
    ParamType type;
    bool required;
    const char* description;
};

// One row of the table. The factory is named by a plain function pointer, so building the table
// makes no factory; the test calls make itself.
struct TypeCase {
    std::unique_ptr<NodeFactory> (*make)();
    const char* type_name;
    const char* description;
    std::vector<std::string> tags;
    std::vector<Port> inputs;
    std::vector<Port> outputs;
};

const ParamType kString = ParamType::of(ParamKind::String);
const ParamType kInteger = ParamType::of(ParamKind::Integer);
const ParamType kAny = ParamType::of(ParamKind::Any);
const ParamType kArray = ParamType::array_of(ParamKind::Any);

// The rows are built when a test calls this, after the ParamType constants above are initialised.
// Ports are compared by index, so their order in a row must be the order the node declares, inputs
// and outputs alike.
std::vector<TypeCase> type_cases() {
    return {
        {&make_text_transform_factory,
         "TextTransformNode",
         "String manipulation operations",
         {"transform", "text", "string"},
         {{"text", kString, true, "The text to transform"},
          {"operation", kString, true, "The operation to perform"},
          {"count", kInteger, false, "Repeat count (for repeat operation)"},
          {"pattern", kString, false, "Literal pattern (for replace operation)"},
          {"replacement", kString, false, "Replacement text (for replace operation)"}},
         {{"result", kAny, false, "The transformed text"}}},
        {&make_string_operations_factory,
         "StringOperationsNode",
         "String utility operations",
         {"transform", "string", "utility"},
         {{"text", kString, false, "The text to operate on"},
          {"operation", kString, true, "The operation to perform"},
          {"delimiter", kString, false, "Delimiter for split/join"},
          {"pattern", kString, false, "Pattern for contains/starts_with/ends_with"},
          {"start", kInteger, false, "Start index for substring"},
          {"end", kInteger, false, "End index for substring"},
          {"index", kInteger, false, "Character index for char_at"},
          {"width", kInteger, false, "Width for pad_left/pad_right"},
          {"pad_char", kString, false, "Padding character (default space)"},
          {"array", kArray, false, "Array input for join operation"}},
         {{"result", kAny, false, "String or other value depending on operation"}}},
        {&make_math_operations_factory,
         "MathOperationsNode",
         "Arithmetic and statistical operations",
         {"transform", "math", "arithmetic"},
         {{"operation", kString, true, "The operation to perform"},
          {"a", kAny, false, "First operand"},
          {"b", kAny, false, "Second operand"},
          {"array", kArray, false, "Array of numbers"}},
         {{"result", kAny, false, "The result"}}},
        {&make_array_operations_factory,
         "ArrayOperationsNode",
         "Array manipulation operations",
         {"transform", "array", "collection"},
         {{"array", kArray, true, "The array to operate on"},
          {"operation", kString, true, "The operation to perform"},
          {"start", kInteger, false, "Start index (for slice)"},
          {"end", kInteger, false, "End index (for slice, exclusive)"}},
         {{"result", kAny, false, "Array or single value depending on operation"}}},
    };
}

// The registry's ports carry no descriptions; the instance's the same ports
// with descriptions.
void expect_ports(const std::vector<ParamDef>& got, const std::vector<Port>& expected, bool with_descriptions,
                  const std::string& where) {
    // ASSERT_EQ returns from this helper only, not from the calling test. That keeps the loop from
    // reading past the end of the shorter list, while the caller goes on with its next check.
    ASSERT_EQ(got.size(), expected.size()) << where;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const ParamDef& p = got[i];
        const Port& e = expected[i];
        EXPECT_EQ(p.name.view(), e.name) << where;
        // The comparison sits inside EXPECT_TRUE, so a mismatch prints the label and port name but
        // not the two types.
        EXPECT_TRUE(p.param_type == e.type) << where << " " << e.name;
        EXPECT_EQ(p.required, e.required) << where << " " << e.name;
        EXPECT_FALSE(p.default_value.has_value()) << where << " " << e.name;
        // The expected text is wrapped in an optional, so a missing description fails even where
        // the text would be empty. In the other branch the field must be unset; an empty string
        // would fail.
        if (with_descriptions) EXPECT_EQ(p.description, std::optional<std::string>(e.description)) << where;
        else EXPECT_FALSE(p.description.has_value()) << where << " " << e.name;
    }
}

TEST(TextAndMathNodeTypes, MetadataAndInstancePorts) {
    for (const auto& c : type_cases()) {
        // The factory stays in a local because meta below is a reference into it.
        const auto factory = c.make();
        const NodeMetadata& meta = factory->metadata();
        // Compares addresses, not contents: two calls must give the same object.
        EXPECT_EQ(&meta, &factory->metadata()) << "metadata is not copied";
        EXPECT_EQ(meta.type_name, c.type_name);
        EXPECT_EQ(meta.description, c.description);
        EXPECT_EQ(meta.category, "transform");
        EXPECT_EQ(meta.version, "0.1.0");
        EXPECT_EQ(meta.author, "Vantiro Authors");
        EXPECT_EQ(meta.tags, c.tags);
        expect_ports(meta.inputs, c.inputs, false, std::string(c.type_name) + " metadata inputs");
        expect_ports(meta.outputs, c.outputs, false, std::string(c.type_name) + " metadata outputs");

        // The configuration has a key that is no port of these types and an operation called x,
        // and it leaves out required inputs such as text. Creation must still succeed, so such
        // mistakes cannot be reported at this point.
        auto node = factory->create(ValueMap{{"unknown", 1}, {"operation", "x"}});
        // Guards the double dereference below: the first star opens the result, the second reaches
        // the node.
        ASSERT_TRUE(node) << c.type_name;
        EXPECT_EQ((*node)->type_name(), c.type_name);
        expect_ports((*node)->input_params(), c.inputs, true, std::string(c.type_name) + " instance inputs");
        expect_ports((*node)->output_params(), c.outputs, true, std::string(c.type_name) + " instance outputs");
    }
}

// Kept in registration order. The refusal test relies on ArrayOperationsNode being at index 5 and
// JSONTransformNode at index 0.
const std::vector<std::string> kTransformTypes = {
    "JSONTransformNode",   "TextTransformNode",   "DataMapperNode",       "SchemaValidatorNode",
    "FormatConverterNode", "ArrayOperationsNode", "StringOperationsNode", "MathOperationsNode"};

TEST(RegisterTransformNodes, RegistersTheEightTypes) {
    NodeRegistry registry;
    ASSERT_TRUE(register_transform_nodes(registry));
    // The size check together with the lookups rules out extra types: eight distinct names are
    // found in a registry of size eight.
    EXPECT_EQ(registry.size(), kTransformTypes.size());
    for (const auto& name : kTransformTypes) {
        const NodeMetadata* meta = registry.metadata(name);
        ASSERT_NE(meta, nullptr) << name;
        EXPECT_EQ(meta->type_name, name);
        // An empty configuration must be enough to create each type.
        EXPECT_TRUE(registry.create(name, ValueMap{})) << name;
    }
}

TEST(RegisterTransformNodes, StopsAtTheFirstRefusedRegistration) {
    // ArrayOperationsNode is taken: the types after it are not registered.
    NodeRegistry registry;
    // Takes the name first, so the family's own attempt at it is the one refused.
    ASSERT_TRUE(registry.register_factory(make_array_operations_factory()));
    const auto r = register_transform_nodes(registry);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().type_name, "ArrayOperationsNode");
    EXPECT_EQ(r.error().to_string(), "node type 'ArrayOperationsNode' is already registered");
    for (std::size_t i = 0; i < kTransformTypes.size(); ++i) {
        // Indexes 0 to 4 come from the partial run, which is not rolled back, and 5 from the
        // factory registered by hand. Indexes 6 and 7 must be absent.
        const bool expected = i <= 5;  // up to and including ArrayOperationsNode
        EXPECT_EQ(registry.metadata(kTransformTypes[i]) != nullptr, expected) << kTransformTypes[i];
    }

    // A second run stops at once.
    const auto again = register_transform_nodes(registry);
    // The first run left JSONTransformNode registered, so the error now names that type instead of
    // ArrayOperationsNode.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().type_name, "JSONTransformNode");
}

}  // namespace
}  // namespace vantiro::core
