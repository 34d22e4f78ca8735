#pragma once
// The input map a node receives in a run: its configuration, then the
// upstream outputs that flow in by connection, or, for an entry node (no
// incoming connection), the workflow inputs.
#include "core/value.hpp"
#include "core/workflow/checkpoint.hpp"
#include "core/workflow/workflow.hpp"

namespace vantiro::core {

// Never fails; the caller holds the run's outputs lock.
ValueMap assemble_node_inputs(const Workflow& workflow, NodeIndex node_index, const NodeOutputs& outputs,
                              const ValueMap& workflow_inputs);

}  // namespace vantiro::core
