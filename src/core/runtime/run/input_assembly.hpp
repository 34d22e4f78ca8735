#pragma once
// The input map a node receives in a run: its configuration, then the
// upstream outputs that flow in by connection, or, for an entry node (no
// incoming connection), the workflow inputs.
#include <span>
#include <string>
#include <vector>

#include "core/node_api/node.hpp"
#include "core/value.hpp"
#include "core/workflow/checkpoint.hpp"
#include "core/workflow/workflow.hpp"

namespace vantiro::core {

// Never fails; the caller holds the run's outputs lock.
ValueMap assemble_node_inputs(const Workflow& workflow, NodeIndex node_index, const NodeOutputs& outputs,
                              const ValueMap& workflow_inputs);

// The input names the strict input check refuses: the keys of `inputs`, in
// key order, that are neither an input parameter nor a configuration key of
// `node`, nor the target of one of its `incoming` connections.
std::vector<std::string> unknown_input_names(const Node& node, const ValueMap& inputs,
                                             std::span<const IncomingConnection> incoming);

}  // namespace vantiro::core
