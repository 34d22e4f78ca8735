/*
 * Surrounds the dead letter queue with helpers that work without knowing how it keeps its entries:
 * building an entry, testing for emptiness through len, decoding inputs and partial results from
 * JSON, and adapting the queue to the sink interface. Failures travel as results: the decoders
 * wrap a parse error in a backend DlqError, and the sink reduces a queue error to its text.
 */
#include "core/stores/dlq/dead_letter_queue.hpp"

#include "base/json/codec.hpp"
#include "base/time/time_text.hpp"
#include "core/value_json.hpp"

namespace vantiro::core::dlq {

namespace {

// Forwards the runtime's pushes to a full queue.
class RuntimeSink final : public DeadLetterSink {
public:
    explicit RuntimeSink(std::shared_ptr<dlq::DeadLetterQueue> queue) : queue_(std::move(queue)) {}

    StoreOp<base::Unit, std::string> push(DeadLetterEntry entry) override {
        auto r = co_await queue_->push(std::move(entry));
        if (!r) co_return base::unexpected(r.error().to_string());
        // The queue's own success value is not passed on; the sink's caller learns only that the
        // push worked.
        co_return base::Unit{};
    }

private:
    std::shared_ptr<dlq::DeadLetterQueue> queue_;
};

}  // namespace

DeadLetterEntry make_dead_letter_entry(std::string run_id, std::string workflow_hash, std::string error) {
    DeadLetterEntry entry;
    entry.run_id = std::move(run_id);
    entry.workflow_hash = std::move(workflow_hash);
    entry.error = std::move(error);
    // The time is that of building the entry, not of pushing it. Fields not assigned here keep
    // their defaults.
    entry.failed_at = base::utc_now_iso8601();
    return entry;
}

DlqOp<bool> DeadLetterQueue::is_empty() {
    auto n = co_await len();
    // A failed count is passed on as an error, never read as an empty queue.
    if (!n) co_return base::unexpected(std::move(n.error()));
    co_return *n == 0;
}

std::shared_ptr<DeadLetterSink> runtime_sink(std::shared_ptr<DeadLetterQueue> queue) {
    return std::make_shared<RuntimeSink>(std::move(queue));
}

base::Result<ValueMap, DlqError> dlq_inputs_from_json(std::string_view text) {
    auto v = base::json::from_json<ValueMap>(text);
    if (!v) return base::unexpected(DlqError::backend(fmt::format("deserialize inputs: {}", v.error().to_string())));
    return std::move(*v);
}

base::Result<NodeOutputs, DlqError> dlq_partial_results_from_json(std::string_view text) {
    auto v = base::json::from_json<NodeOutputs>(text);
    if (!v) {
        return base::unexpected(
            DlqError::backend(fmt::format("deserialize partial_results: {}", v.error().to_string())));
    }
    return std::move(*v);
}

}  // namespace vantiro::core::dlq
