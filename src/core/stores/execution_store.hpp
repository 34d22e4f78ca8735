#pragma once
// The execution store contract: one ExecutionRecord per workflow run, written
// by the runtime at the start and at the end of each run, and searched by
// operators.
//
// A runtime has no store attached by default, and every write it makes to one
// is best effort: a failed write is logged and the run goes on. Times are UTC
// texts of the form YYYY-MM-DDTHH:MM:SSZ and compare as text, byte by byte
// (with that fixed width text order is time order).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/stores/durability_error.hpp"
#include "core/stores/store_op.hpp"

namespace vantiro::core {

enum class ExecutionStatus : std::uint8_t { Running, Completed, Failed, Cancelled };
// "Running", "Completed", "Failed", "Cancelled".
std::string_view execution_status_text(ExecutionStatus status) noexcept;

using TextMap = std::map<std::string, std::string, std::less<>>;

struct ExecutionRecord {
    std::string run_id;
    std::string workflow_hash;
    ExecutionStatus status = ExecutionStatus::Running;
    std::string started_at;
    std::optional<std::string> completed_at;
    std::optional<std::uint64_t> duration_us;
    std::uint64_t node_count = 0;
    std::optional<std::string> error;
    TextMap metadata;
};

// The conditions of a search; every one that is set must hold (logical AND).
// `since` is inclusive, `until` exclusive; both compare with `started_at` as
// plain text. Every pair of `metadata` must be present in the record's
// metadata with an equal value (empty: no filter). `limit` caps the result.
struct ExecutionQuery {
    static constexpr std::uint64_t kDefaultLimit = 100;

    std::optional<ExecutionStatus> status;
    std::optional<std::string> since;
    std::optional<std::string> until;
    std::optional<std::string> workflow_hash;
    TextMap metadata;
    std::uint64_t limit = kDefaultLimit;
};

// Every operation fails only with a DurabilityError; an absent record is
// nothing, false or an empty list, never an error.
class ExecutionStore {
public:
    virtual ~ExecutionStore() = default;
    // Inserts the record of its run id or updates the stored one (a later
    // record of a run carries its end: status, completion, duration, error,
    // metadata).
    virtual StoreOp<base::Unit, DurabilityError> record(ExecutionRecord record) = 0;
    // The record of the run, or nothing when the run is unknown.
    virtual StoreOp<std::optional<ExecutionRecord>, DurabilityError> get(std::string run_id) = 0;
    // The records matching the query, newest `started_at` first, at most
    // `query.limit`. (A store that filters metadata after applying the limit
    // may return fewer than `limit` although more runs match.)
    virtual StoreOp<std::vector<ExecutionRecord>, DurabilityError> search(ExecutionQuery query) = 0;
    // At most `limit` records, newest `started_at` first; limit 0 gives none.
    virtual StoreOp<std::vector<ExecutionRecord>, DurabilityError> list_recent(std::uint64_t limit) = 0;
    // Removes the run's record: true when one was removed, false when there
    // was none (the contract's `delete`).
    virtual StoreOp<bool, DurabilityError> remove(std::string run_id) = 0;
};

}  // namespace vantiro::core
