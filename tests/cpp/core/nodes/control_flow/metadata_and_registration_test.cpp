// The family's metadata, the instances' port declarations, and registration.
#include <algorithm>
#include <string>
#include <vector>


#include "control_flow_test_support.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "support/node_type_cases.hpp"

namespace vantiro::core {
namespace {

using vantiro::testing::make_node;
using vantiro::testing::run_node;
using vantiro::testing::run_node_cancelled;

using testing::kAnyPort;
using testing::kArrayPort;
using testing::kBoolPort;
using testing::kIntegerPort;
using testing::kObjectPort;
using testing::NodeTypeCase;

// The family's types in registration order. The registry's ports and the
// instances' are the same apart from descriptions, and from RetryNode's
// `attempt`, whose default only the instance declares.
const std::vector<NodeTypeCase>& expected_types() {
    // Built on the first call and then shared by the tests, which receive a reference. A type
    // added to the family needs a row here at its place in the order, and the literal sizes and
    // name lists in the registration tests change with it.
    static const std::vector<NodeTypeCase> rows = {
        {&make_switch_node_factory, "SwitchNode", "Routes execution based on condition value matching",
         "control_flow", {"control_flow", "switch", "routing"},
         {{"condition", kAnyPort, true}, {"data", kAnyPort}}, {{"matched", kAnyPort}, {"data", kAnyPort}}},
        {&make_merge_node_factory, "MergeNode", "Combines inputs from multiple sources into a single object",
         "control_flow", {"control_flow", "merge", "combine"}, {}, {{"merged", kObjectPort}}},
        {&make_loop_node_factory, "LoopNode", "Iterates over items in an array", "control_flow",
         {"control_flow", "loop", "iteration"},
         {{"items", kArrayPort, true}, {"max_iterations", kIntegerPort, false, nullptr, Value(100)}},
         {{"results", kArrayPort}, {"count", kIntegerPort}}},
        {&make_conditional_node_factory, "ConditionalNode", "If/else branching based on truthiness", "control_flow",
         {"control_flow", "conditional", "if_else"},
         {{"condition", kAnyPort, true}, {"if_value", kAnyPort}, {"else_value", kAnyPort}}, {{"result", kAnyPort}}},
        {[] { return make_wait_node_factory(); }, "WaitNode", "Delays execution for a specified duration",
         "control_flow", {"control_flow", "wait", "delay"}, {{"data", kAnyPort}, {"duration_ms", kIntegerPort}},
         {{"data", kAnyPort}}},
        {[] { return make_parallel_node_factory(); }, "ParallelNode", "Forks input data to multiple named branches",
         "control_flow", {"control_flow", "parallel", "fork"}, {{"data", kAnyPort, true}},
         {{"results", kObjectPort}}},
        {&make_error_handler_node_factory, "ErrorHandlerNode", "Try/catch wrapper with fallback mechanism",
         "control_flow", {"control_flow", "error_handling", "fallback"},
         {{"data", kAnyPort}, {"fallback_value", kAnyPort}}, {{"result", kAnyPort}, {"error", kAnyPort}}},
        {&make_retry_node_factory, "RetryNode", "Retry with exponential backoff", "control_flow",
         {"control_flow", "retry", "backoff"},
         {{"data", kAnyPort, true},
          {"attempt", kIntegerPort, false, "Current attempt number (0-based, default 0)", std::nullopt, Value(0)},
          {"error", kAnyPort}},
         {{"result", kAnyPort}, {"attempts", kIntegerPort}, {"retry", kBoolPort}, {"delay_ms", kIntegerPort}},
         "0.2.0"},
    };
    return rows;
}

TEST(ControlFlowMetadata, FactoriesAndInstancesDescribeTheirTypes) {
    for (const NodeTypeCase& c : expected_types()) testing::expect_node_type(c);
}

// A factory for a name of the family, registered before the family.
class PlaceholderFactory final : public NodeFactory {
public:
    // The type name comes from the caller, so the factory can occupy a chosen name. The
    // description "placeholder" is what later tells its metadata from that of the real type.
    explicit PlaceholderFactory(std::string_view type_name)
        : metadata_(nodes::make_metadata(type_name, "placeholder", "test", {}, {}, {})) {}
    // No node is needed from this factory, since its test looks only at which names are taken.
    // Creation therefore reports an error whatever the configuration.
    CreateResult create(ValueMap) const override { return base::unexpected(NodeError::internal("placeholder")); }
    const NodeMetadata& metadata() const override { return metadata_; }

private:
    // Held by value because metadata() hands out a reference, which stays valid as long as the
    // factory lives.
    NodeMetadata metadata_;
};

TEST(ControlFlowRegistration, RegistersTheEightTypes) {
    NodeRegistry registry;
    ASSERT_TRUE(register_control_flow_nodes(registry));
    // The exact size, together with the lookup of the eight table names below, rules out a missing
    // type as well as an unexpected one.
    EXPECT_EQ(registry.size(), 8u);
    for (const NodeTypeCase& e : expected_types()) {
        const NodeMetadata* m = registry.metadata(e.type_name);
        // This must be fatal: the next line dereferences the pointer, and an unknown name gives
        // null.
        ASSERT_NE(m, nullptr) << e.type_name;
        EXPECT_EQ(m->description, e.description);
    }
    // Type names are matched with their case, so a lower-case spelling finds nothing.
    EXPECT_EQ(registry.metadata("switchnode"), nullptr);

    // The registered Wait and Parallel factories carry their defaults: a wait
    // (1000 ms, so a timer) and no branches.
    auto wait = registry.create("WaitNode", {});
    ASSERT_TRUE(wait);
    // With no inputs the delay can come from the factory's default alone. The run is abandoned at
    // the timer, so the test does not spend the 1000 ms.
    EXPECT_FALSE(run_node_cancelled(**wait, {}).has_value());
    auto parallel = registry.create("ParallelNode", {});
    ASSERT_TRUE(parallel);
    // `data` is a required port of ParallelNode, so it is supplied even though no branch will
    // receive it.
    auto forked = run_node(**parallel, {{"data", 1}});
    ASSERT_TRUE(forked);
    EXPECT_EQ(*forked, ValueMap({{"results", Value(ValueMap{})}}));

    // A creation failure passes through the registry unchanged.
    auto bad = registry.create("SwitchNode", {{"cases", 1}});
    // The registry finds the factory here, so the failure must come from the factory's own check
    // of `cases`.
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), NodeError::invalid_input("cases", "object", "non-object"));
}

TEST(ControlFlowRegistration, StopsAtTheFirstRefusedName) {
    NodeRegistry registry;
    // WaitNode is fifth in the family's order, which leaves names on both sides of the refused one
    // to check.
    ASSERT_TRUE(registry.register_factory(std::make_unique<PlaceholderFactory>("WaitNode")));

    auto result = register_control_flow_nodes(registry);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), DuplicateNodeType{"WaitNode"});
    EXPECT_EQ(result.error().to_string(), "node type 'WaitNode' is already registered");

    // The types before the refused one are registered, those after it are not,
    // and the earlier WaitNode stays.
    for (const char* name : {"SwitchNode", "MergeNode", "LoopNode", "ConditionalNode"}) {
        // Registration is not rolled back on a refusal: a caller that gets the error still holds
        // these four types.
        EXPECT_NE(registry.metadata(name), nullptr) << name;
    }
    for (const char* name : {"ParallelNode", "ErrorHandlerNode", "RetryNode"}) {
        EXPECT_EQ(registry.metadata(name), nullptr) << name;
    }
    // The description shows that the refused factory did not replace the one registered earlier.
    EXPECT_EQ(registry.metadata("WaitNode")->description, "placeholder");
    // One placeholder plus the four types ahead of WaitNode make five.
    EXPECT_EQ(registry.size(), 5u);

    // Run again on a registry that holds the family: refused at the first name.
    NodeRegistry full;
    ASSERT_TRUE(register_control_flow_nodes(full));
    // The second call meets SwitchNode, the first name in the order, and so must add nothing.
    auto again = register_control_flow_nodes(full);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), DuplicateNodeType{"SwitchNode"});
    // The size is unchanged, so the refused second call neither removed nor duplicated an entry.
    EXPECT_EQ(full.size(), 8u);
}

}  // namespace
}  // namespace vantiro::core
