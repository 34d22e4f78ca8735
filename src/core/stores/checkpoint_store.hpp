#pragma once
// The checkpoint store contract: the WorkflowCheckpoints the runtime saves
// while a run progresses, for resuming runs that did not finish.
//
// Checkpoints stay until `remove`, `delete_run` or `gc` takes them; completing
// a run does not remove its checkpoints by itself. Every operation fails only
// with a DurabilityError; an absent checkpoint is nothing, zero or an empty
// list, never an error.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/stores/durability_error.hpp"
#include "core/stores/store_op.hpp"
#include "core/workflow/checkpoint.hpp"

namespace vantiro::core {

class CheckpointStore {
public:
    virtual ~CheckpointStore() = default;
    // Stores the checkpoint under its checkpoint id, replacing the one stored
    // with that id; returns the id.
    virtual StoreOp<std::string, DurabilityError> save(WorkflowCheckpoint checkpoint) = 0;
    // The checkpoint with that id, or nothing.
    virtual StoreOp<std::optional<WorkflowCheckpoint>, DurabilityError> load(std::string checkpoint_id) = 0;
    // The run's latest checkpoint: the highest `current_level`, then the
    // greatest `created_at` text; or nothing when the run has none.
    virtual StoreOp<std::optional<WorkflowCheckpoint>, DurabilityError> load_latest(std::string run_id) = 0;
    // Every checkpoint that still has pending nodes.
    virtual StoreOp<std::vector<WorkflowCheckpoint>, DurabilityError> list_incomplete() = 0;
    // Removes the checkpoint with that id; an unknown id is no error (the
    // contract's `delete`).
    virtual StoreOp<base::Unit, DurabilityError> remove(std::string checkpoint_id) = 0;
    // Removes every checkpoint of the run; the number removed.
    virtual StoreOp<std::uint64_t, DurabilityError> delete_run(std::string run_id) = 0;
    // Removes every checkpoint whose `created_at` text sorts before the UTC
    // time `max_age_secs` before now (saturating at 1970-01-01T00:00:00Z); a
    // checkpoint created in the cut-off second stays. The number removed.
    virtual StoreOp<std::uint64_t, DurabilityError> gc(std::uint64_t max_age_secs) = 0;
};

}  // namespace vantiro::core
