#include "core/runtime/run/input_assembly.hpp"

#include <algorithm>

#include "core/runtime/run/run_context.hpp"

namespace vantiro::core {

namespace {

// `produced(source)` is the output map of node `source` in the run, or null.
template <class Produced>
ValueMap assemble(const Workflow& workflow, NodeIndex node_index, const Produced& produced,
                  const ValueMap& workflow_inputs) {
    if (node_index >= workflow.node_count()) return {};
    const auto incoming = workflow.incoming(node_index);
    // The configuration with room for what comes in as well, so that it
    // lands without a reallocation: one allocation for the whole map. (The
    // configuration is appended entry by entry, in its key order, which costs
    // no move; assigning it would replace the room made with a copy of its
    // own size.)
    const ValueMap& config = workflow.node(node_index).config;
    // Nothing comes in: the configuration as it is, copied in one pass.
    if (incoming.empty() && workflow_inputs.empty()) return config;
    ValueMap map;
    if (!config.empty()) {
        map.reserve(config.size() + (incoming.empty() ? workflow_inputs.size() : incoming.size()));
        for (const auto& [key, value] : config) map.insert_or_assign(key, value);
    }
    if (incoming.empty()) {
        // An entry node: the workflow inputs replace configuration entries.
        for (const auto& [key, value] : workflow_inputs) map.insert_or_assign(key, value);
        return map;
    }
    // Handled in list order (most recently added first), so for two
    // connections into one input the one added first is applied last and wins.
    for (const auto& connection : incoming) {
        if (connection.source >= workflow.node_count()) continue;
        const ValueMap* outputs = produced(connection.source);
        if (outputs == nullptr) continue;
        const Value* value = outputs->find(connection.source_output.view());
        if (value == nullptr) continue;
        map.insert_or_assign(connection.target_input, *value);
    }
    return map;
}

}  // namespace

ValueMap assemble_node_inputs(const Workflow& workflow, NodeIndex node_index, const NodeOutputs& outputs,
                              const ValueMap& workflow_inputs) {
    auto produced = [&](NodeIndex source) -> const ValueMap* {
        auto it = outputs.find(workflow.node(source).node_id);
        return it == outputs.end() ? nullptr : &it->second;
    };
    return assemble(workflow, node_index, produced, workflow_inputs);
}

std::vector<std::string> unknown_input_names(const Node& node, const ValueMap& inputs,
                                             std::span<const IncomingConnection> incoming) {
    std::vector<std::string> unknown;
    for (const auto& [key, value] : inputs) {
        if (!accepts_input_name(node, key.view(), incoming)) unknown.emplace_back(key.view());
    }
    return unknown;
}

ValueMap assemble_run_node_inputs(const RunContext& run, NodeIndex node_index) {
    auto produced = [&](NodeIndex source) -> const ValueMap* {
        return source < run.output_of.size() ? run.output_of[source] : nullptr;
    };
    return assemble(*run.workflow, node_index, produced, run.inputs);
}

}  // namespace vantiro::core
