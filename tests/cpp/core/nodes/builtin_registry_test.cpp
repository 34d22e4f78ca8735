/*
 * Pins what make_builtin_registry() hands out: a fixed set of type names that can be looked up,
 * names that stay bound to their first factory, and a workflow that can be built against it and
 * written back as exact JSON. Each test makes its own registry, so the registration attempted in
 * one cannot reach another.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/nodes/builtin_registry.hpp"
#include "core/workflow/builder.hpp"
#include "support/test_nodes.hpp"

namespace vantiro::core {
namespace {

TEST(BuiltinRegistry, HoldsTheEighteenCoreTypes) {
    const NodeRegistry registry = make_builtin_registry();
    // Presence is all that is checked, so further types do not fail the test, while dropping or
    // renaming one of these does.
    std::vector<std::string_view> expected = {
        "NoOpNode",          "LogNode",           "SwitchNode",          "MergeNode",
        "LoopNode",          "ConditionalNode",   "WaitNode",            "ParallelNode",
        "ErrorHandlerNode",  "RetryNode",         "JSONTransformNode",   "TextTransformNode",
        "DataMapperNode",    "SchemaValidatorNode", "FormatConverterNode", "ArrayOperationsNode",
        "StringOperationsNode", "MathOperationsNode"};
    // The node library's types follow; only the core ones are fixed here.
    for (std::string_view name : expected) EXPECT_NE(registry.metadata(name), nullptr) << name;
}

TEST(BuiltinRegistry, LaterRegistrationsCannotReplaceACoreType) {
    NodeRegistry registry = make_builtin_registry();
    auto refused = registry.register_factory(std::make_unique<testing::EchoFactory>("TextTransformNode", "mine"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "node type 'TextTransformNode' is already registered");
    // The refusal alone would not show that the old entry survived, so its description is read
    // back; this check guards the dereference after it.
    ASSERT_NE(registry.metadata("TextTransformNode"), nullptr);
    EXPECT_EQ(registry.metadata("TextTransformNode")->description, "String manipulation operations");
}

TEST(BuiltinRegistry, BuildsAndWritesBackACoreWorkflow) {
    const NodeRegistry registry = make_builtin_registry();
    WorkflowBuilder b;
    // Ids come from the type name plus a counter: the two calls give no_op_node_0 and
    // no_op_node_1, as the expected JSON shows.
    const std::string first = b.add_node_auto_id("NoOpNode");
    const std::string second = b.add_node_auto_id("NoOpNode");
    b.connect(first, "data", second, "data");
    // Building consumes the builder, so b must not be used after this.
    auto built = std::move(b).build(registry);
    ASSERT_TRUE(built) << built.error().to_string();
    // The text is compared whole, so key order, spacing and the written-out defaults (empty
    // config, enable_cycles false) are part of the expectation.
    EXPECT_EQ(WorkflowDefinition::serialize((*built)->to_definition()),
              R"({"version":"1.0","nodes":[{"type_name":"NoOpNode","node_id":"no_op_node_0","config":{}},)"
              R"({"type_name":"NoOpNode","node_id":"no_op_node_1","config":{}}],)"
              R"("connections":[{"source_node":"no_op_node_0","source_output":"data",)"
              R"("target_node":"no_op_node_1","target_input":"data"}],"enable_cycles":false})");
}

}  // namespace
}  // namespace vantiro::core
