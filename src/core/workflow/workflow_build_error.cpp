/*
 * Builds the cases of the workflow build error and turns a finished error into text. Each factory
 * moves its arguments into a case struct, which converts to WorkflowBuildError through the
 * constructors inherited from the base class. Both text functions dispatch on the stored case with
 * one lambda per case: to_string gives a short message for people, debug gives the case name with
 * its fields. A node failure keeps its cause behind a shared pointer, which node_error hands out.
 */
#include "core/workflow/workflow_build_error.hpp"

#include <fmt/format.h>

#include "base/text/quote.hpp"

namespace vantiro::core {

using base::debug_quoted;

WorkflowBuildError WorkflowBuildError::unknown_node_type(std::string type_name) {
    return UnknownNodeType{std::move(type_name)};
}

WorkflowBuildError WorkflowBuildError::duplicate_node_id(std::string node_id) {
    return DuplicateNodeId{std::move(node_id)};
}

WorkflowBuildError WorkflowBuildError::invalid_connection(std::string source_node, std::string source_output,
                                                          std::string target_node, std::string target_input,
                                                          std::string reason) {
    return InvalidConnection{std::move(source_node), std::move(source_output), std::move(target_node),
                             std::move(target_input), std::move(reason)};
}

WorkflowBuildError WorkflowBuildError::cycle_detected(std::vector<std::string> nodes) {
    return CycleDetected{std::move(nodes)};
}

WorkflowBuildError WorkflowBuildError::disconnected_graph(std::uint64_t components) {
    return DisconnectedGraph{components};
}

WorkflowBuildError WorkflowBuildError::node_creation_failed(std::string node_id, std::string type_name,
                                                            NodeError source) {
    // The cause moves to the heap and is shared as const, so copies of the error point to one
    // NodeError. Creating it here is what keeps source non-null for debug() and operator==, which
    // dereference it unchecked.
    return NodeCreationFailed{std::move(node_id), std::move(type_name),
                              std::make_shared<const NodeError>(std::move(source))};
}

WorkflowBuildError WorkflowBuildError::empty_workflow() { return EmptyWorkflow{}; }

// The pointer leads into the shared cause, so it stays valid only while this error or a copy of it
// still holds that cause.
const NodeError* WorkflowBuildError::node_error() const noexcept {
    const auto* e = get_if<NodeCreationFailed>();
    return e ? e->source.get() : nullptr;
}

std::string WorkflowBuildError::to_string() const {
    return visit(
        [](const UnknownNodeType& e) { return fmt::format("unknown node type: {}", e.type_name); },
        [](const DuplicateNodeId& e) { return fmt::format("duplicate node ID: {}", e.node_id); },
        [](const InvalidConnection& e) {
            // Node a, output out, node b, input in and reason "bad type" give "invalid connection
            // from a.out to b.in: bad type".
            return fmt::format("invalid connection from {}.{} to {}.{}: {}", e.source_node, e.source_output,
                               e.target_node, e.target_input, e.reason);
        },
        [](const CycleDetected& e) {
            return fmt::format("cycle detected involving nodes: {}", fmt::join(e.nodes, ", "));
        },
        [](const DisconnectedGraph& e) {
            // Only a count of 1 takes the singular: 1 gives "1 component", while 0 and 3 give "0
            // components" and "3 components".
            return fmt::format("disconnected graph with {} component{}", e.components, e.components == 1 ? "" : "s");
        },
        [](const NodeCreationFailed& e) {
            // The cause is left out of this message; it is reached through node_error() or
            // debug().
            return fmt::format("failed to create node '{}' (type: {})", e.node_id, e.type_name);
        },
        [](const EmptyWorkflow&) { return std::string("workflow has no nodes"); });
}

std::string WorkflowBuildError::debug() const {
    return visit(
        [](const UnknownNodeType& e) {
            // fmt reads a doubled brace as one literal brace, so the output has the form
            // UnknownNodeType { type_name: ... }.
            return fmt::format("UnknownNodeType {{ type_name: {} }}", debug_quoted(e.type_name));
        },
        [](const DuplicateNodeId& e) {
            return fmt::format("DuplicateNodeId {{ node_id: {} }}", debug_quoted(e.node_id));
        },
        [](const InvalidConnection& e) {
            return fmt::format(
                "InvalidConnection {{ source_node: {}, source_output: {}, target_node: {}, "
                "target_input: {}, reason: {} }}",
                debug_quoted(e.source_node), debug_quoted(e.source_output), debug_quoted(e.target_node),
                debug_quoted(e.target_input), debug_quoted(e.reason));
        },
        [](const CycleDetected& e) { return fmt::format("CycleDetected {{ nodes: {} }}", base::debug_list(e.nodes)); },
        [](const DisconnectedGraph& e) { return fmt::format("DisconnectedGraph {{ components: {} }}", e.components); },
        [](const NodeCreationFailed& e) {
            return fmt::format("NodeCreationFailed {{ node_id: {}, type_name: {}, source: {} }}",
                               debug_quoted(e.node_id), debug_quoted(e.type_name), e.source->debug());
        },
        [](const EmptyWorkflow&) { return std::string("EmptyWorkflow"); });
}

}  // namespace vantiro::core
