#pragma once
// InMemoryExecutionStore: execution records kept in process memory, one per
// run id, with a bound on their number, for tests and development; and the
// ExecutionQuery its searches take.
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

#include "core/runtime/stores.hpp"
#include "core/stores/sharded_map.hpp"

namespace vantiro::core::stores {

// The conditions of a search; every one that is set must hold (logical AND).
// `since` is inclusive, `until` exclusive; both compare as plain text, byte
// by byte. `limit` is applied by the search, not by the filter.
struct ExecutionQuery {
    static constexpr std::uint64_t kDefaultLimit = 100;

    std::optional<ExecutionStatus> status;
    std::optional<std::string> since;
    std::optional<std::string> until;
    std::optional<std::string> workflow_hash;
    TextMap metadata;
    std::uint64_t limit = kDefaultLimit;
};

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

    // The matching records, newest `started_at` first, at most `limit`.
    StoreOp<std::vector<ExecutionRecord>, DurabilityError> search(ExecutionQuery query);
    // The `limit` records with the greatest `started_at`, newest first.
    StoreOp<std::vector<ExecutionRecord>, DurabilityError> list_recent(std::uint64_t limit);
    // Whether a record was there.
    StoreOp<bool, DurabilityError> remove(std::string run_id);

    std::uint64_t max_records() const noexcept { return max_records_; }
    std::size_t size() const { return map_.size(); }

private:
    void evict_oldest();

    const std::uint64_t max_records_;
    std::mutex admission_;  // serialises the records of new run ids
    ShardedMap<ExecutionRecord> map_;
};

}  // namespace vantiro::core::stores
