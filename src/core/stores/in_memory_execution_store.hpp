#pragma once
// InMemoryExecutionStore: execution records kept in process memory, one per
// run id, with a bound on their number, for tests and development.
//
// At the bound, recording a new run id first evicts the record with the
// smallest `started_at` text; an update of a stored run id never evicts.
// Records of new run ids are admitted one at a time (count, evict, insert),
// so the bound holds exactly whatever the number of writers; updates of
// stored run ids go on in parallel. No operation fails; the DurabilityError
// of the contract never occurs.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/sharded_map.hpp"
#include "core/stores/execution_store.hpp"

namespace vantiro::core::stores {

// Whether the record meets every condition of the query (the limit aside).
bool execution_query_matches(const ExecutionQuery& query, const ExecutionRecord& record);

// Sorts by `started_at`, greatest first, stably, and keeps the first `limit`.
void newest_first(std::vector<ExecutionRecord>& records, std::uint64_t limit);

class InMemoryExecutionStore final : public ExecutionStore {
public:
    static constexpr std::uint64_t kDefaultMaxRecords = 10000;

    explicit InMemoryExecutionStore(std::uint64_t max_records = kDefaultMaxRecords) : max_records_(max_records) {}

    StoreOp<std::optional<ExecutionRecord>, DurabilityError> get(std::string run_id) override;
    // Inserts or replaces the record of its run id, evicting the oldest
    // record first when a new run id arrives at the bound.
    StoreOp<base::Unit, DurabilityError> record(ExecutionRecord record) override;
    StoreOp<std::vector<ExecutionRecord>, DurabilityError> search(ExecutionQuery query) override;
    StoreOp<std::vector<ExecutionRecord>, DurabilityError> list_recent(std::uint64_t limit) override;
    StoreOp<bool, DurabilityError> remove(std::string run_id) override;

    std::uint64_t max_records() const noexcept { return max_records_; }
    std::size_t size() const { return map_.size(); }

private:
    void evict_oldest();

    const std::uint64_t max_records_;
    std::mutex admission_;  // serialises the records of new run ids
    base::ShardedMap<ExecutionRecord> map_;
};

}  // namespace vantiro::core::stores
