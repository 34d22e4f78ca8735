/*
 * Compares the messages of workflow build errors with their exact expected text, in the display
 * form and in the debug form. It also checks that a creation failure keeps the node error that
 * caused it.
 */
#include "core/workflow/workflow_build_error.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

namespace vantiro::core {
namespace {

struct TextCase {
    std::string got, want;
};

TEST(WorkflowBuildError, DisplayTexts) {
    // The word "component" is singular for 1 only, so 0 and 3 both take the plural. The display
    // text of a creation failure names the node and its type but leaves out the cause. Formatting
    // through fmt must give the same text as to_string().
    const TextCase cases[] = {
        {WorkflowBuildError::unknown_node_type("Nope").to_string(), "unknown node type: Nope"},
        {WorkflowBuildError::duplicate_node_id("n1").to_string(), "duplicate node ID: n1"},
        {WorkflowBuildError::invalid_connection("a", "out", "b", "in", "no such input").to_string(),
         "invalid connection from a.out to b.in: no such input"},
        {WorkflowBuildError::cycle_detected({"a", "b", "c"}).to_string(), "cycle detected involving nodes: a, b, c"},
        {WorkflowBuildError::disconnected_graph(1).to_string(), "disconnected graph with 1 component"},
        {WorkflowBuildError::disconnected_graph(3).to_string(), "disconnected graph with 3 components"},
        {WorkflowBuildError::disconnected_graph(0).to_string(), "disconnected graph with 0 components"},
        {WorkflowBuildError::node_creation_failed("n1", "Http", NodeError::missing_input("url")).to_string(),
         "failed to create node 'n1' (type: Http)"},
        {WorkflowBuildError::empty_workflow().to_string(), "workflow has no nodes"},
        {fmt::format("{}", WorkflowBuildError::empty_workflow()), "workflow has no nodes"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(WorkflowBuildError, DebugFormsAndTheNodeErrorOfACreationFailure) {
    // Unlike the display text, the debug form shows the cause of a creation failure, here as
    // "source: Cancelled". Strings are quoted and lists stand in brackets.
    const TextCase cases[] = {
        {WorkflowBuildError::node_creation_failed("n", "T", NodeError::cancelled()).debug(),
         "NodeCreationFailed { node_id: \"n\", type_name: \"T\", source: Cancelled }"},
        {WorkflowBuildError::disconnected_graph(2).debug(), "DisconnectedGraph { components: 2 }"},
        {WorkflowBuildError::cycle_detected({"a", "b"}).debug(), "CycleDetected { nodes: [\"a\", \"b\"] }"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
    const auto failed = WorkflowBuildError::node_creation_failed("n2", "Http", NodeError::missing_input("url"));
    // Stops the test on a null pointer, since the next line dereferences it.
    ASSERT_NE(failed.node_error(), nullptr);
    EXPECT_EQ(*failed.node_error(), NodeError::missing_input("url"));
    EXPECT_EQ(WorkflowBuildError::empty_workflow().node_error(), nullptr);
    // Pins the number behind this kind, so a change to the enum that shifts it fails here.
    EXPECT_EQ(static_cast<int>(WorkflowBuildError::empty_workflow().kind()), 6);
}

}  // namespace
}  // namespace vantiro::core
