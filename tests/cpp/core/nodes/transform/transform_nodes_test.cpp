/*
 * Checks what the transform node types declare about themselves and how they are registered as a
 * group. A table gives the expected metadata and ports for the factories, and a shared helper
 * compares each row with the real type. The registration tests then fill a NodeRegistry through
 * register_transform_nodes and look types up by name. They also fix what a refused registration
 * leaves behind: the call stops at the first name already taken and keeps the types it had
 * registered before that.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/nodes/transform/data_nodes.hpp"
#include "core/nodes/transform/text_math_nodes.hpp"
#include "core/nodes/transform/transform_nodes.hpp"
#include "support/node_type_cases.hpp"

namespace vantiro::core {
namespace {

using testing::kAnyPort;
using testing::kArrayPort;
using testing::kBoolPort;
using testing::kIntegerPort;
using testing::kObjectPort;
using testing::kStringPort;
using testing::NodeTypeCase;

// The errors output of the validator declares its element kind as well, unlike the array inputs in
// the table, which use the plain array port.
const ParamType kStringArrayPort = ParamType::array_of(ParamKind::String);

// Every type of the family; its nodes ignore their configuration.
std::vector<NodeTypeCase> type_cases() {
    // The members are given by position, so their order must follow NodeTypeCase; rows that stop
    // after the outputs leave the remaining members at their defaults. The flag in an input port
    // tells whether the input is declared as required for the type as a whole, not for one
    // operation. That is why text is false for StringOperationsNode, since join works without it,
    // and why count is false for TextTransformNode, although repeat refuses to run without one.
    return {
        {&make_text_transform_factory,
         "TextTransformNode",
         "String manipulation operations",
         "transform",
         {"transform", "text", "string"},
         {{"text", kStringPort, true, "The text to transform"},
          {"operation", kStringPort, true, "The operation to perform"},
          {"count", kIntegerPort, false, "Repeat count (for repeat operation)"},
          {"pattern", kStringPort, false, "Literal pattern (for replace operation)"},
          {"replacement", kStringPort, false, "Replacement text (for replace operation)"}},
         {{"result", kAnyPort, false, "The transformed text"}}},
        {&make_string_operations_factory,
         "StringOperationsNode",
         "String utility operations",
         "transform",
         {"transform", "string", "utility"},
         {{"text", kStringPort, false, "The text to operate on"},
          {"operation", kStringPort, true, "The operation to perform"},
          {"delimiter", kStringPort, false, "Delimiter for split/join"},
          {"pattern", kStringPort, false, "Pattern for contains/starts_with/ends_with"},
          {"start", kIntegerPort, false, "Start index for substring"},
          {"end", kIntegerPort, false, "End index for substring"},
          {"index", kIntegerPort, false, "Character index for char_at"},
          {"width", kIntegerPort, false, "Width for pad_left/pad_right"},
          {"pad_char", kStringPort, false, "Padding character (default space)"},
          {"array", kArrayPort, false, "Array input for join operation"}},
         {{"result", kAnyPort, false, "String or other value depending on operation"}}},
        {&make_math_operations_factory,
         "MathOperationsNode",
         "Arithmetic and statistical operations",
         "transform",
         {"transform", "math", "arithmetic"},
         {{"operation", kStringPort, true, "The operation to perform"},
          {"a", kAnyPort, false, "First operand"},
          {"b", kAnyPort, false, "Second operand"},
          {"array", kArrayPort, false, "Array of numbers"}},
         {{"result", kAnyPort, false, "The result"}}},
        {&make_array_operations_factory,
         "ArrayOperationsNode",
         "Array manipulation operations",
         "transform",
         {"transform", "array", "collection"},
         {{"array", kArrayPort, true, "The array to operate on"},
          {"operation", kStringPort, true, "The operation to perform"},
          {"start", kIntegerPort, false, "Start index (for slice)"},
          {"end", kIntegerPort, false, "End index (for slice, exclusive)"}},
         {{"result", kAnyPort, false, "Array or single value depending on operation"}}},
        {&make_json_transform_factory,
         "JSONTransformNode",
         "Dot-notation path access on Value data",
         "transform",
         {"transform", "json", "path"},
         {{"data", kAnyPort, true, "The data to traverse"},
          {"expression", kStringPort, true, "Dot-separated path (e.g., \"user.name\")"}},
         {{"result", kAnyPort, false, "The value at the given path"}},
         "0.1.0",
         ValueMap{{"expression", "a"}, {"unknown", 1}}},
        {&make_schema_validator_factory,
         "SchemaValidatorNode",
         "Basic type validation",
         "transform",
         {"transform", "validation", "schema"},
         {{"data", kAnyPort, true, "The data to validate"},
          {"schema", kObjectPort, true, "The validation schema"}},
         {{"valid", kBoolPort, false, "Whether the data matches the schema"},
          {"errors", kStringArrayPort, false, "Array of error description strings"}}},
        {&make_data_mapper_factory,
         "DataMapperNode",
         "Map fields between objects using a mapping configuration",
         "transform",
         {"transform", "mapper", "mapping"},
         {{"data", kObjectPort, true, "The source data object"},
          {"mapping", kObjectPort, true, "Maps source_path to target_path"}},
         {{"result", kObjectPort, false, "The mapped data"}}},
        {&make_format_converter_factory,
         "FormatConverterNode",
         "Convert Value to/from JSON string",
         "transform",
         {"transform", "format", "json"},
         {{"data", kAnyPort, true, "The data to convert"},
          {"operation", kStringPort, true, "\"serialize\" or \"deserialize\""}},
         {{"result", kAnyPort, false, "The converted data"}}},
    };
}

TEST(TransformNodeTypes, MetadataAndInstancePorts) {
    // The loop keeps the returned vector alive until it ends, so holding each row by reference is
    // valid.
    for (const NodeTypeCase& c : type_cases()) testing::expect_node_type(c);
}

// The order carries meaning, unlike that of the table above: JSONTransformNode is the first to be
// registered, and the types ahead of ArrayOperationsNode are those registered before it. The test
// of a refused registration relies on both, so a change in registration order has to be made here
// too.
const std::vector<std::string> kTransformTypes = {
    "JSONTransformNode",   "TextTransformNode",   "DataMapperNode",       "SchemaValidatorNode",
    "FormatConverterNode", "ArrayOperationsNode", "StringOperationsNode", "MathOperationsNode"};

TEST(RegisterTransformNodes, RegistersTheEightTypes) {
    NodeRegistry registry;
    ASSERT_TRUE(register_transform_nodes(registry));
    // Equal sizes together with a successful lookup of each of the eight distinct names mean that
    // nothing else was registered.
    EXPECT_EQ(registry.size(), kTransformTypes.size());
    for (const auto& name : kTransformTypes) {
        const NodeMetadata* meta = registry.metadata(name);
        ASSERT_NE(meta, nullptr) << name;
        EXPECT_EQ(meta->type_name, name);
        // Creation must succeed with an empty config, so no type in the group may demand a
        // setting.
        EXPECT_TRUE(registry.create(name, ValueMap{})) << name;
    }
}

TEST(RegisterTransformNodes, StopsAtTheFirstRefusedRegistration) {
    // ArrayOperationsNode is taken: the types after it are not registered.
    NodeRegistry registry;
    // Taking this name beforehand forces a clash in the middle of the group, with five types ahead
    // of it and two behind it.
    ASSERT_TRUE(registry.register_factory(make_array_operations_factory()));
    const auto r = register_transform_nodes(registry);
    ASSERT_FALSE(r);
    // The error carries the name of the refused type, so a caller can tell how far the
    // registration got.
    EXPECT_EQ(r.error().type_name, "ArrayOperationsNode");
    EXPECT_EQ(r.error().to_string(), "node type 'ArrayOperationsNode' is already registered");
    for (std::size_t i = 0; i < kTransformTypes.size(); ++i) {
        // Indexes 0 to 4 come from the failed call, which does not undo them, and index 5 is
        // present because the test registered it itself. Indexes 6 and 7, StringOperationsNode and
        // MathOperationsNode, were never reached.
        const bool expected = i <= 5;  // up to and including ArrayOperationsNode
        EXPECT_EQ(registry.metadata(kTransformTypes[i]) != nullptr, expected) << kTransformTypes[i];
    }

    // A second run stops at once.
    const auto again = register_transform_nodes(registry);
    // The first run left JSONTransformNode in the registry, so the second is refused at its very
    // first type. Calling the function again on the same registry therefore cannot complete a
    // registration that stopped halfway.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().type_name, "JSONTransformNode");
}

}  // namespace
}  // namespace vantiro::core
