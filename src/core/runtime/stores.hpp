#pragma once
// The contracts of the stores a runtime may have attached: execution records,
// checkpoints, run and node history, cached node results and the dead-letter
// queue. A runtime has none attached by default, and every write it makes to
// them is best effort: a failed write is logged and the run goes on.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "core/errors.hpp"
#include "core/value.hpp"
#include "core/workflow/checkpoint.hpp"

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

struct DeadLetterEntry {
    std::string id;  // empty: the queue assigns one
    std::string run_id;
    std::string workflow_hash;
    std::string error;
    ValueMap inputs;
    NodeOutputs partial_results;
    std::uint32_t retry_count = 0;
    std::string failed_at;
};

template <class T, class E>
using StoreOp = boost::asio::awaitable<base::Result<T, E>>;

class ExecutionStore {
public:
    virtual ~ExecutionStore() = default;
    virtual StoreOp<std::optional<ExecutionRecord>, DurabilityError> get(std::string run_id) = 0;
    virtual StoreOp<base::Unit, DurabilityError> record(ExecutionRecord record) = 0;
};

class CheckpointStore {
public:
    virtual ~CheckpointStore() = default;
    virtual StoreOp<base::Unit, DurabilityError> save(WorkflowCheckpoint checkpoint) = 0;
    // Deletes every checkpoint of the run; the number deleted.
    virtual StoreOp<std::uint64_t, DurabilityError> delete_run(std::string run_id) = 0;
};

class HistoryStore {
public:
    virtual ~HistoryStore() = default;
    virtual StoreOp<base::Unit, DurabilityError> record(WorkflowHistoryRecord record) = 0;
    virtual StoreOp<base::Unit, DurabilityError> append_node(std::string run_id, NodeHistoryRecord record) = 0;
};

class IdempotencyStore {
public:
    virtual ~IdempotencyStore() = default;
    virtual StoreOp<std::optional<ValueMap>, IdempotencyError> get(std::string key) = 0;
    virtual StoreOp<base::Unit, IdempotencyError> put(std::string key, std::string node_id,
                                                      std::string workflow_hash, ValueMap output,
                                                      std::uint64_t ttl_secs) = 0;
};

// The queue's error reaches the runtime as its text.
class DeadLetterQueue {
public:
    virtual ~DeadLetterQueue() = default;
    virtual StoreOp<base::Unit, std::string> push(DeadLetterEntry entry) = 0;
};

// Held by the runtime for the infrastructure configuration; no run path uses it.
class SagaStore {
public:
    virtual ~SagaStore() = default;
};

}  // namespace vantiro::core
