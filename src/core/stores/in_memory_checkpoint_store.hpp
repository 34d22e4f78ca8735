#pragma once
// InMemoryCheckpointStore: checkpoints kept in process memory, keyed by their
// checkpoint id, for tests and development.
//
// Nothing is persisted and nothing expires on its own: entries leave through
// `remove`, `delete_run`, `gc` or replacement by a save with the same id. No
// operation fails; the DurabilityError of the contract never occurs. The
// operations never wait on anything, so each completes in one pass over its
// coroutine.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sharded_map.hpp"
#include "core/stores/checkpoint_store.hpp"

namespace vantiro::core::stores {

// The keys of the checkpoints whose run id equals `run_id` byte for byte.
std::vector<std::string> run_checkpoint_ids(const base::ShardedMap<WorkflowCheckpoint>& map, std::string_view run_id);

// Whether `candidate` is more recent than `best`: a deeper level, or the same
// level and a later creation text (byte-wise).
bool checkpoint_more_recent(const WorkflowCheckpoint& candidate, const WorkflowCheckpoint& best) noexcept;

class InMemoryCheckpointStore final : public CheckpointStore {
public:
    // Inserts a copy under its checkpoint id; last write wins.
    StoreOp<std::string, DurabilityError> save(WorkflowCheckpoint checkpoint) override;
    StoreOp<std::optional<WorkflowCheckpoint>, DurabilityError> load(std::string checkpoint_id) override;
    // On a full tie of level and `created_at`, the one met first.
    StoreOp<std::optional<WorkflowCheckpoint>, DurabilityError> load_latest(std::string run_id) override;
    // Every checkpoint with pending nodes, in the map's order.
    StoreOp<std::vector<WorkflowCheckpoint>, DurabilityError> list_incomplete() override;
    StoreOp<base::Unit, DurabilityError> remove(std::string checkpoint_id) override;
    StoreOp<std::uint64_t, DurabilityError> delete_run(std::string run_id) override;
    StoreOp<std::uint64_t, DurabilityError> gc(std::uint64_t max_age_secs) override;

    // The same age-out against a given cutoff text.
    std::uint64_t remove_created_before(std::string_view cutoff);
    std::size_t size() const { return map_.size(); }

private:
    base::ShardedMap<WorkflowCheckpoint> map_;
};

// The UTC cutoff text of an age-out: now minus `max_age_secs`, saturating at
// 1970-01-01T00:00:00Z.
std::string age_cutoff(std::int64_t now_secs, std::uint64_t max_age_secs);

}  // namespace vantiro::core::stores
