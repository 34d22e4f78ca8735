#include "core/workflow/workflow.hpp"

#include <cassert>

namespace vantiro::core {

const WorkflowNode& Workflow::node(NodeIndex index) const {
    assert(index < nodes_.size() && "Workflow::node index out of range");
    return nodes_[index];
}

std::span<const IncomingConnection> Workflow::incoming(NodeIndex index) const {
    assert(index < incoming_.size() && "Workflow::incoming index out of range");
    return incoming_[index];
}

std::optional<NodeIndex> Workflow::index_of(std::string_view node_id) const {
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
        definition.connections.push_back(ConnectionDefinition{nodes_[e.source].node_id, e.source_output.str(),
                                                              nodes_[e.target].node_id, e.target_input.str()});
    }
    definition.enable_cycles = has_cycles_;
    return definition;
}

}  // namespace vantiro::core
