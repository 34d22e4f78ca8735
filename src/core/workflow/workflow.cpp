/*
 * Answers questions about a built workflow: whether a node accepts an input name, which index a
 * node id has, and what definition describes the graph. The export reads the stored nodes and
 * edges and leaves the workflow unchanged.
 */
#include "core/workflow/workflow.hpp"

#include <algorithm>
#include <cassert>

namespace vantiro::core {

bool accepts_input_name(const Node& node, std::string_view name, std::span<const IncomingConnection> incoming) {
    const auto& params = node.input_params();
    const auto configuration = node.configuration_keys();
    return std::any_of(params.begin(), params.end(), [&](const ParamDef& p) { return p.name.view() == name; }) ||
           std::find(configuration.begin(), configuration.end(), name) != configuration.end() ||
           std::any_of(incoming.begin(), incoming.end(),
                       [&](const IncomingConnection& c) { return c.target_input.view() == name; });
}

std::optional<NodeIndex> Workflow::index_of(std::string_view node_id) const {
    // The map's transparent hash lets the view be searched directly, without building a string.
    const auto it = node_index_.find(node_id);
    if (it == node_index_.end()) return std::nullopt;
    return it->second;
}

WorkflowDefinition Workflow::to_definition() const {
    WorkflowDefinition definition;
    definition.version = "1.0";
    definition.nodes.reserve(nodes_.size());
    for (const WorkflowNode& n : nodes_) {
        definition.nodes.push_back(NodeDefinition{std::string(n.node->type_name()), n.node_id, n.config});
    }
    definition.connections.reserve(edges_.size());
    for (const WorkflowEdge& e : edges_) {
        // Edges refer to nodes by index, so both ends are translated back to node ids, which a
        // definition uses instead.
        definition.connections.push_back(ConnectionDefinition{nodes_[e.source].node_id, e.source_output.str(),
                                                              nodes_[e.target].node_id, e.target_input.str()});
    }
    // Records whether a cycle exists, not whether cycles were allowed.
    definition.enable_cycles = has_cycles_;
    return definition;
}

}  // namespace vantiro::core
