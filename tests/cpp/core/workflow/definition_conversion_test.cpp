/*
 * Checks the conversions between WorkflowDefinition, WorkflowBuilder and a built workflow.
 * Definitions are read from JSON, loaded into a builder, and written back either from the builder
 * or from the workflow it builds. Both routes write version "1.0" whatever was read, but they
 * differ on enable_cycles: the builder repeats its setting, the workflow reports whether its graph
 * really has a cycle. Faults in the content surface at build, not while reading or loading.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "core/workflow/builder.hpp"
#include "core/workflow/definition.hpp"
#include "support/test_nodes.hpp"

namespace vantiro::core {
namespace {

WorkflowDefinition read(std::string_view text) {
    auto d = WorkflowDefinition::deserialize(text);
    // EXPECT is used because ASSERT cannot return from a function that has a result. After a
    // failed read the test is marked as failed and goes on with an empty definition.
    EXPECT_TRUE(d) << d.error().to_string();
    return d ? std::move(d).value() : WorkflowDefinition{};
}

TEST(WorkflowDefinitionConversion, BuilderRoundTripWritesVersionOneZero) {
    // Node b is listed before a so that any sorting of nodes on the way through the builder would
    // show. The version differs from "1.0" to prove that it is not carried over.
    const WorkflowDefinition in = read(
        R"({"version":"2.5","nodes":[{"type_name":"Echo","node_id":"b","config":{"k":[1,"x"]}},)"
        R"({"type_name":"Echo","node_id":"a","config":{}}],)"
        R"("connections":[{"source_node":"b","source_output":"o","target_node":"a","target_input":"i"}],)"
        R"("enable_cycles":true})");
    const WorkflowBuilder builder = WorkflowBuilder::from_definition(in);
    EXPECT_TRUE(builder.cycles_enabled());
    const WorkflowDefinition out = builder.to_definition();
    EXPECT_EQ(out.version, "1.0");
    // The version is the one permitted difference, so the rest of the input serves as the expected
    // result.
    WorkflowDefinition expected = in;
    expected.version = "1.0";
    EXPECT_EQ(out, expected);
    EXPECT_EQ(WorkflowDefinition::serialize(out),
              R"({"version":"1.0","nodes":[{"type_name":"Echo","node_id":"b","config":{"k":[1,"x"]}},)"
              R"({"type_name":"Echo","node_id":"a","config":{}}],)"
              R"("connections":[{"source_node":"b","source_output":"o","target_node":"a","target_input":"i"}],)"
              R"("enable_cycles":true})");
}

TEST(WorkflowDefinitionConversion, BuilderDefinitionFollowsLaterAdditions) {
    WorkflowBuilder builder = WorkflowBuilder::from_definition(read(
        R"({"version":"","nodes":[{"type_name":"NoOpNode","node_id":"a","config":{}}],"connections":[],"enable_cycles":false})"));
    // Additions go after what the definition supplied, so the new node is at index 1. No build is
    // needed to see them in the definition.
    builder.add_node("NoOpNode", "b").connect("a", "data", "b", "data").enable_cycles(true);
    const WorkflowDefinition d = builder.to_definition();
    ASSERT_EQ(d.nodes.size(), 2u);
    EXPECT_EQ(d.nodes[1].node_id, "b");
    ASSERT_EQ(d.connections.size(), 1u);
    EXPECT_EQ(d.connections[0], (ConnectionDefinition{"a", "data", "b", "data"}));
    EXPECT_TRUE(d.enable_cycles);
}

TEST(WorkflowDefinitionConversion, WorkflowWritesWhetherItHasCycles) {
    const NodeRegistry registry = testing::echo_registry({"Echo"});
    // The graphs are a simple edge from a to b, a loop through both nodes, and a node connected to
    // itself. Every input has enable_cycles set to true, so the first case must turn it to false
    // while the other two keep it.
    const struct {
        const char* connections;
        bool written_cycles;
    } cases[] = {
        {R"([{"source_node":"a","source_output":"o","target_node":"b","target_input":"i"}])", false},
        {R"([{"source_node":"a","source_output":"o","target_node":"b","target_input":"i"},)"
         R"({"source_node":"b","source_output":"o","target_node":"a","target_input":"i"}])",
         true},
        {R"([{"source_node":"b","source_output":"o","target_node":"b","target_input":"i"}])", true},
    };
    for (const auto& c : cases) {
        const WorkflowDefinition in =
            read(std::string(R"({"version":"2.5","nodes":[{"type_name":"Echo","node_id":"a","config":{"n":1}},)"
                             R"({"type_name":"Echo","node_id":"b","config":{}}],"connections":)") +
                 c.connections + R"(,"enable_cycles":true})");
        auto built = WorkflowBuilder::from_definition(in).build(registry);
        ASSERT_TRUE(built) << built.error().to_string();
        const WorkflowDefinition out = (*built)->to_definition();
        WorkflowDefinition expected = in;
        expected.version = "1.0";
        expected.enable_cycles = c.written_cycles;
        // Comparing whole definitions also checks that nodes, configs and connections survive the
        // build unchanged and in order.
        EXPECT_EQ(out, expected) << c.connections;
    }
}

TEST(WorkflowDefinitionConversion, ContentIsCheckedOnlyByBuild) {
    const NodeRegistry registry = testing::echo_registry({"Echo"});
    const WorkflowDefinition empty =
        read(R"({"version":"","nodes":[],"connections":[],"enable_cycles":false})");
    auto no_nodes = WorkflowBuilder::from_definition(empty).build(registry);
    ASSERT_FALSE(no_nodes);
    EXPECT_EQ(no_nodes.error(), WorkflowBuildError::empty_workflow());

    const WorkflowDefinition dangling = read(
        R"({"version":"1.0","nodes":[{"type_name":"Echo","node_id":"a","config":{}}],)"
        R"("connections":[{"source_node":"a","source_output":"o","target_node":"ghost","target_input":"i"}],)"
        R"("enable_cycles":false})");
    const WorkflowBuilder builder = WorkflowBuilder::from_definition(dangling);
    // The connection to the unknown node ghost is kept as it is; the builder neither drops nor
    // rejects it at this point.
    EXPECT_EQ(builder.connections().size(), 1u);
    // Builds from a temporary copy, as the builder itself is const.
    auto built = WorkflowBuilder(builder).build(registry);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind(), WorkflowBuildError::Kind::InvalidConnection);
}

}  // namespace
}  // namespace vantiro::core
