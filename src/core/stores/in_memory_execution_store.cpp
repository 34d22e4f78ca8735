/*
 * Reads collect copies of the matching records from the map, then sort and cut them through one
 * shared helper. Writes try an in-place update first, and only a new run id goes on to the
 * admission lock, where room is made before the insert. Every comparison of start times is a
 * comparison of text, so filters, order and eviction follow time only while the texts share one
 * sortable format.
 */
#include "core/stores/in_memory_execution_store.hpp"

#include <algorithm>
#include <utility>

namespace vantiro::core::stores {

bool execution_query_matches(const ExecutionQuery& query, const ExecutionRecord& record) {
    if (query.status && *query.status != record.status) return false;
    if (query.since && record.started_at < *query.since) return false;
    // The window is half open: since 10:00 until 11:00 takes a record started at 10:00 and leaves
    // out one started at 11:00.
    if (query.until && !(record.started_at < *query.until)) return false;
    if (query.workflow_hash && *query.workflow_hash != record.workflow_hash) return false;
    // Every pair asked for must be present with an equal value; further keys of the record are
    // ignored, and an empty filter matches all.
    for (const auto& [key, value] : query.metadata) {
        const auto it = record.metadata.find(key);
        if (it == record.metadata.end() || it->second != value) return false;
    }
    return true;
}

void newest_first(std::vector<ExecutionRecord>& records, std::uint64_t limit) {
    std::stable_sort(records.begin(), records.end(),
                     [](const ExecutionRecord& a, const ExecutionRecord& b) { return a.started_at > b.started_at; });
    // The cast cannot lose digits, because the limit is already known to be below the size.
    if (limit < records.size()) records.resize(static_cast<std::size_t>(limit));
}

void InMemoryExecutionStore::evict_oldest() {
    std::optional<std::string> oldest_key;
    std::string oldest_started;
    map_.for_each([&](const std::string& key, const ExecutionRecord& stored) {
        // The strict comparison keeps the first record visited when several share the smallest
        // text.
        if (!oldest_key || stored.started_at < oldest_started) {
            oldest_key = key;
            oldest_started = stored.started_at;
        }
    });
    // The erase waits until the traversal has ended, so the map is not changed from inside its own
    // visit.
    if (oldest_key) map_.erase(*oldest_key);
}

StoreOp<std::optional<ExecutionRecord>, DurabilityError> InMemoryExecutionStore::get(std::string run_id) {
    co_return map_.get(run_id);
}

StoreOp<base::Unit, DurabilityError> InMemoryExecutionStore::record(ExecutionRecord record) {
    if (map_.assign_existing(record.run_id, std::move(record))) co_return base::Unit{};
    {
        // Checked again under the admission lock: the run id may have
        // arrived meanwhile, and then this is an update.
        std::lock_guard lock(admission_);
        if (!map_.contains(record.run_id) && map_.size() >= max_records_) evict_oldest();
        std::string key = record.run_id;
        map_.insert(std::move(key), std::move(record));
    }
    co_return base::Unit{};
}

StoreOp<std::vector<ExecutionRecord>, DurabilityError> InMemoryExecutionStore::search(ExecutionQuery query) {
    std::vector<ExecutionRecord> out;
    map_.for_each([&](const std::string&, const ExecutionRecord& stored) {
        if (execution_query_matches(query, stored)) out.push_back(stored);
    });
    // The limit cuts the sorted result, so every match is copied before it applies.
    newest_first(out, query.limit);
    co_return out;
}

StoreOp<std::vector<ExecutionRecord>, DurabilityError> InMemoryExecutionStore::list_recent(std::uint64_t limit) {
    std::vector<ExecutionRecord> out;
    map_.for_each([&](const std::string&, const ExecutionRecord& stored) { out.push_back(stored); });
    newest_first(out, limit);
    co_return out;
}

StoreOp<bool, DurabilityError> InMemoryExecutionStore::remove(std::string run_id) { co_return map_.erase(run_id); }

}  // namespace vantiro::core::stores
