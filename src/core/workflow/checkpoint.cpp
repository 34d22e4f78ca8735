/*
 * Makes checkpoints of a workflow run and turns them into JSON text and back. build_checkpoint
 * starts from create, which supplies the id, time and version, then adds the progress made so far.
 * The JSON pair leaves the record to the shared codec, driven by json_fields.
 */
#include "core/workflow/checkpoint.hpp"

#include <utility>

#include "base/hash/hash.hpp"
#include "base/time/time_text.hpp"
#include "core/workflow/workflow.hpp"

namespace vantiro::core {

WorkflowCheckpoint WorkflowCheckpoint::create(std::string run_id, std::string workflow_hash) {
    WorkflowCheckpoint checkpoint;
    // A failing random source throws; nothing here catches it, so the process ends.
    checkpoint.checkpoint_id = base::Uuid::v4().to_string();
    checkpoint.run_id = std::move(run_id);
    checkpoint.workflow_hash = std::move(workflow_hash);
    checkpoint.created_at = base::utc_now_iso8601();
    checkpoint.version = 1;
    return checkpoint;
}

std::string WorkflowCheckpoint::to_json(const WorkflowCheckpoint& checkpoint) {
    return base::json::to_json(checkpoint);
}

base::json::JResult<WorkflowCheckpoint> WorkflowCheckpoint::from_json(std::string_view text) {
    return base::json::from_json<WorkflowCheckpoint>(text);
}

WorkflowCheckpoint build_checkpoint(std::string run_id, const Workflow& workflow, std::string workflow_hash,
                                    NodeOutputs outputs_copy, ValueMap workflow_inputs,
                                    std::uint64_t current_level) {
    WorkflowCheckpoint checkpoint = WorkflowCheckpoint::create(std::move(run_id), std::move(workflow_hash));
    const auto nodes = workflow.nodes();
    for (const auto& level : workflow.levels()) {
        for (const NodeIndex index : level) {
            // An index past the end of nodes is skipped, as reading nodes[index] with it would be
            // undefined.
            if (index >= nodes.size()) continue;
            const std::string& id = nodes[index].node_id;
            // With levels {a}, {b, c} and outputs for a and b, just c ends up pending.
            if (outputs_copy.contains(id)) continue;
            checkpoint.pending_node_ids.push_back(id);
        }
    }
    // Moved after the loop, which still looks ids up in outputs_copy; moved earlier, finished
    // nodes could be listed as pending.
    checkpoint.completed_nodes = std::move(outputs_copy);
    checkpoint.workflow_inputs = std::move(workflow_inputs);
    checkpoint.current_level = current_level;
    return checkpoint;
}

}  // namespace vantiro::core
