#pragma once
// What the runtime sees of a dead-letter queue: a place to push the entry of a
// run that failed for good. The full queue (core::dlq::DeadLetterQueue, with
// reading and removal) serves as a sink through `dlq::runtime_sink`.
#include <cstdint>
#include <string>

#include "core/stores/store_op.hpp"
#include "core/value.hpp"
#include "core/workflow/checkpoint.hpp"

namespace vantiro::core {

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

// Push-only; the queue's error reaches the runtime as its text.
class DeadLetterSink {
public:
    virtual ~DeadLetterSink() = default;
    virtual StoreOp<base::Unit, std::string> push(DeadLetterEntry entry) = 0;
};

}  // namespace vantiro::core
