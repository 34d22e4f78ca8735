/*
 * Implements the checkpoint store over a sharded map keyed by checkpoint id. Since run id, level
 * and pending nodes are not indexed, run deletion, latest lookup and the incomplete list each walk
 * the whole map and filter. Garbage collection turns an age into a UTC text cutoff and erases by
 * comparing creation texts.
 */
#include "core/stores/in_memory_checkpoint_store.hpp"

#include <chrono>
#include <utility>

#include "base/time/time_text.hpp"

namespace vantiro::core::stores {

std::vector<std::string> run_checkpoint_ids(const base::ShardedMap<WorkflowCheckpoint>& map, std::string_view run_id) {
    std::vector<std::string> ids;
    map.for_each([&](const std::string& key, const WorkflowCheckpoint& checkpoint) {
        if (checkpoint.run_id == run_id) ids.push_back(key);
    });
    return ids;
}

bool checkpoint_more_recent(const WorkflowCheckpoint& candidate, const WorkflowCheckpoint& best) noexcept {
    // The level decides first: level 3 beats level 2 even when the latter was created later.
    if (candidate.current_level != best.current_level) return candidate.current_level > best.current_level;
    return candidate.created_at > best.created_at;
}

std::string age_cutoff(std::int64_t now_secs, std::uint64_t max_age_secs) {
    // A clock before 1970 counts as 0, so the conversion to unsigned cannot produce a huge value.
    const auto now = static_cast<std::uint64_t>(now_secs < 0 ? 0 : now_secs);
    // Comparing first keeps the unsigned subtraction from wrapping: now 1000 and age 400 give 600,
    // that is 1970-01-01T00:10:00Z, while any age of 1000 or more gives 0.
    const std::uint64_t cutoff = max_age_secs >= now ? 0 : now - max_age_secs;
    return base::format_utc_iso8601_seconds(static_cast<std::int64_t>(cutoff));
}

StoreOp<std::string, DurabilityError> InMemoryCheckpointStore::save(WorkflowCheckpoint checkpoint) {
    // Copied before the checkpoint is moved away, because the id serves as both map key and
    // result.
    std::string key = checkpoint.checkpoint_id;
    map_.insert(key, std::move(checkpoint));
    co_return key;
}

StoreOp<std::uint64_t, DurabilityError> InMemoryCheckpointStore::delete_run(std::string run_id) {
    // The whole selection is made before anything is removed; a key another
    // task removes meanwhile is not counted.
    std::uint64_t removed = 0;
    for (const std::string& id : run_checkpoint_ids(map_, run_id)) {
        if (map_.erase(id)) ++removed;
    }
    co_return removed;
}

StoreOp<std::optional<WorkflowCheckpoint>, DurabilityError> InMemoryCheckpointStore::load(
    std::string checkpoint_id) {
    co_return map_.get(checkpoint_id);
}

StoreOp<std::optional<WorkflowCheckpoint>, DurabilityError> InMemoryCheckpointStore::load_latest(
    std::string run_id) {
    std::optional<WorkflowCheckpoint> best;
    map_.for_each([&](const std::string&, const WorkflowCheckpoint& checkpoint) {
        if (checkpoint.run_id != run_id) return;
        // The comparison is strict, so a full tie keeps the checkpoint already held; an unknown
        // run leaves the result empty.
        if (!best || checkpoint_more_recent(checkpoint, *best)) best = checkpoint;
    });
    co_return best;
}

StoreOp<std::vector<WorkflowCheckpoint>, DurabilityError> InMemoryCheckpointStore::list_incomplete() {
    std::vector<WorkflowCheckpoint> out;
    map_.for_each([&](const std::string&, const WorkflowCheckpoint& checkpoint) {
        if (!checkpoint.pending_node_ids.empty()) out.push_back(checkpoint);
    });
    co_return out;
}

StoreOp<base::Unit, DurabilityError> InMemoryCheckpointStore::remove(std::string checkpoint_id) {
    map_.erase(checkpoint_id);
    co_return base::Unit{};
}

std::uint64_t InMemoryCheckpointStore::remove_created_before(std::string_view cutoff) {
    // Strictly earlier, so a checkpoint created exactly at the cutoff stays. Text order equals
    // time order only while creation texts share the cutoff's fixed-width format.
    return map_.erase_if([&](const WorkflowCheckpoint& checkpoint) { return checkpoint.created_at < cutoff; });
}

StoreOp<std::uint64_t, DurabilityError> InMemoryCheckpointStore::gc(std::uint64_t max_age_secs) {
    // Whole seconds, matching the cutoff text's precision.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    co_return remove_created_before(age_cutoff(now, max_age_secs));
}

}  // namespace vantiro::core::stores
