#pragma once
// The history store contract: the record of each run and of each node's
// start and end within it, written best effort by the runtime.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/stores/durability_error.hpp"
#include "core/stores/execution_store.hpp"
#include "core/stores/store_op.hpp"
#include "core/value.hpp"

namespace vantiro::core {

// One node's entry in the run history (status Running for the start record).
struct NodeHistoryRecord {
    std::string node_id;
    std::string node_type;
    ExecutionStatus status = ExecutionStatus::Running;
    std::string started_at;
    std::optional<std::string> completed_at;
    std::optional<std::uint64_t> duration_us;
    std::optional<std::string> error;
    std::optional<ValueMap> output;
};

struct WorkflowHistoryRecord {
    std::string run_id;
    std::string workflow_hash;
    std::optional<std::string> workflow_name;
    ExecutionStatus status = ExecutionStatus::Running;
    std::string started_at;
    std::optional<std::string> completed_at;
    std::optional<std::uint64_t> duration_us;
    std::optional<std::string> tenant_id;
    std::optional<std::string> agent_id;
    std::optional<std::string> error;
    std::uint64_t node_count = 0;
    TextMap metadata;
    // Redaction tallies of the node outputs recorded for the run.
    std::uint64_t classification_first = 0;
    std::uint64_t classification_second = 0;
    std::vector<NodeHistoryRecord> nodes;
};

class HistoryStore {
public:
    virtual ~HistoryStore() = default;
    // Inserts or replaces the run's record.
    virtual StoreOp<base::Unit, DurabilityError> record(WorkflowHistoryRecord record) = 0;
    // Appends one node entry to the run's record.
    virtual StoreOp<base::Unit, DurabilityError> append_node(std::string run_id, NodeHistoryRecord record) = 0;
};

}  // namespace vantiro::core
