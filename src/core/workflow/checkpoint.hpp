#pragma once
// WorkflowCheckpoint: the captured state of one workflow run, enough to
// resume it: the finished nodes with their outputs, the nodes still to run,
// the run's inputs and the level the run had reached.
//
// Plain data, copied whole between tasks and threads. Its JSON text is what
// the SQL checkpoint stores keep verbatim: members in field order, no white
// space; read back with the record reader's rules and messages (object or
// nine-element array form, unknown members skipped, every field required).
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/record.hpp"
#include "core/value.hpp"
#include "core/value_json.hpp"

namespace vantiro::core {

class Workflow;

// Node id to that node's complete output map. Ordered, so a checkpoint's text
// lists its completed nodes in ascending node id.
using NodeOutputs = std::map<std::string, ValueMap, std::less<>>;

struct WorkflowCheckpoint {
    // A lower-case hyphenated UUID v4, the key under which stores keep it.
    std::string checkpoint_id;
    std::string run_id;
    // As supplied by the creator; opaque here.
    std::string workflow_hash;
    NodeOutputs completed_nodes;
    // The nodes without an entry in completed_nodes, in execution order.
    std::vector<std::string> pending_node_ids;
    ValueMap workflow_inputs;
    // After a whole level: the number of levels finished; after one node: the
    // index of that node's level.
    std::uint64_t current_level = 0;
    // UTC, "2024-03-01T08:05:09Z": text order is time order.
    std::string created_at;
    // Format version, carried unchanged; 1 for every record made here.
    std::uint32_t version = 1;

    static constexpr std::string_view json_name = "WorkflowCheckpoint";
    static constexpr auto json_fields() {
        using base::json::field;
        using S = WorkflowCheckpoint;
        return std::tuple{field("checkpoint_id", &S::checkpoint_id),
                          field("run_id", &S::run_id),
                          field("workflow_hash", &S::workflow_hash),
                          field("completed_nodes", &S::completed_nodes),
                          field("pending_node_ids", &S::pending_node_ids),
                          field("workflow_inputs", &S::workflow_inputs),
                          field("current_level", &S::current_level),
                          field("created_at", &S::created_at),
                          field("version", &S::version)};
    }
    friend bool operator==(const WorkflowCheckpoint&, const WorkflowCheckpoint&) = default;

    // A fresh, empty checkpoint: new checkpoint id, current time, level 0,
    // version 1.
    static WorkflowCheckpoint create(std::string run_id, std::string workflow_hash);

    // The stored text. Never fails.
    static std::string to_json(const WorkflowCheckpoint& checkpoint);
    // Reads one checkpoint from a whole text; the error carries the reader's
    // message and position. Nothing is returned in part.
    static base::json::JResult<WorkflowCheckpoint> from_json(std::string_view text);
};

// A checkpoint of a running workflow: `completed_nodes` is the given copy of
// the run's outputs (entries from before the run included); the pending ids
// walk the workflow's levels in order, leaving out every completed node.
WorkflowCheckpoint build_checkpoint(std::string run_id, const Workflow& workflow, std::string workflow_hash,
                                    NodeOutputs outputs_copy, ValueMap workflow_inputs,
                                    std::uint64_t current_level);

}  // namespace vantiro::core
