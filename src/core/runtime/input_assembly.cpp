#include "core/runtime/input_assembly.hpp"

namespace vantiro::core {

ValueMap assemble_node_inputs(const Workflow& workflow, NodeIndex node_index, const NodeOutputs& outputs,
                              const ValueMap& workflow_inputs) {
    if (node_index >= workflow.node_count()) return {};
    ValueMap map = workflow.node(node_index).config;
    const auto incoming = workflow.incoming(node_index);
    if (incoming.empty()) {
        // An entry node: the workflow inputs replace configuration entries.
        for (const auto& [key, value] : workflow_inputs) map.insert_or_assign(key, value);
        return map;
    }
    // Handled in list order (most recently added first), so for two
    // connections into one input the one added first is applied last and wins.
    for (const auto& connection : incoming) {
        if (connection.source >= workflow.node_count()) continue;
        auto produced = outputs.find(workflow.node(connection.source).node_id);
        if (produced == outputs.end()) continue;
        const Value* value = produced->second.find(connection.source_output.view());
        if (value == nullptr) continue;
        map.insert_or_assign(connection.target_input, *value);
    }
    return map;
}

}  // namespace vantiro::core
