#pragma once
// The dead-letter queue contract: where runs that failed for good are kept
// for an operator to inspect, retry or drop.
//
// Every operation is asynchronous and yields its result or a DlqError. The
// queue stores and returns copies of DeadLetterEntry (the record the runtime
// pushes, declared with the runtime's DeadLetterSink). The runtime itself
// only pushes, through that narrower sink; `runtime_sink` lets a full queue
// serve as one.
#include <cstddef>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/result.hpp"
#include "core/stores/dlq/dead_letter_sink.hpp"

namespace vantiro::core::dlq {

class DlqError {
public:
    enum class Kind : std::uint8_t { Full, Backend };

    static DlqError full(std::size_t capacity) { return DlqError(Kind::Full, capacity, {}); }
    static DlqError backend(std::string message) { return DlqError(Kind::Backend, 0, std::move(message)); }

    Kind kind() const noexcept { return kind_; }
    std::size_t capacity() const noexcept { return capacity_; }  // Full only
    const std::string& message() const noexcept { return message_; }  // Backend only

    // "dead letter queue is full (capacity: {})" or "DLQ error: {}".
    std::string to_string() const {
        return kind_ == Kind::Full ? fmt::format("dead letter queue is full (capacity: {})", capacity_)
                                   : fmt::format("DLQ error: {}", message_);
    }

    friend bool operator==(const DlqError&, const DlqError&) = default;

private:
    DlqError(Kind kind, std::size_t capacity, std::string message)
        : kind_(kind), capacity_(capacity), message_(std::move(message)) {}
    Kind kind_;
    std::size_t capacity_;
    std::string message_;
};

template <class T>
using DlqOp = StoreOp<T, DlqError>;

// A new entry of a failed run: no id yet (the queue assigns one), empty
// inputs and partial results, no retries, `failed_at` the current UTC time.
DeadLetterEntry make_dead_letter_entry(std::string run_id, std::string workflow_hash, std::string error);

class DeadLetterQueue {
public:
    virtual ~DeadLetterQueue() = default;

    // Appends the entry; an entry with an empty id gets a fresh UUID v4.
    virtual DlqOp<base::Unit> push(DeadLetterEntry entry) = 0;
    // Removes and returns the oldest entry; none when empty.
    virtual DlqOp<std::optional<DeadLetterEntry>> pop() = 0;
    // Copies of the oldest `limit` entries, oldest first; changes nothing.
    virtual DlqOp<std::vector<DeadLetterEntry>> peek(std::size_t limit) = 0;
    virtual DlqOp<std::size_t> len() = 0;
    // The same as peek.
    virtual DlqOp<std::vector<DeadLetterEntry>> list(std::size_t limit) = 0;
    // Removes and returns the oldest entry with exactly this id; none when
    // no entry has it.
    virtual DlqOp<std::optional<DeadLetterEntry>> remove(std::string id) = 0;

    // Whether len() is 0; a len() error passes through unchanged.
    DlqOp<bool> is_empty();
};

// The queue as the runtime's push-only sink, its error reduced to its text.
// The sink shares the queue.
std::shared_ptr<DeadLetterSink> runtime_sink(std::shared_ptr<DeadLetterQueue> queue);

// Reading an entry back from a row of the SQL queue. The row gives its
// columns by name as the driver reads them, with the driver's message on
// failure: `text` for TEXT columns, `int32` for `retry_count` (an integer
// that fits 32 signed bits).
template <class Row>
concept DlqRow = requires(const Row& row, std::string_view column) {
    { row.text(column) } -> std::same_as<base::Result<std::string, std::string>>;
    { row.int32(column) } -> std::same_as<base::Result<std::int32_t, std::string>>;
};

// `inputs` and `partial_results` as stored: one JSON document each, only
// white space after it. Errors: Backend "deserialize inputs: {}" and
// "deserialize partial_results: {}" with the parser's message.
base::Result<ValueMap, DlqError> dlq_inputs_from_json(std::string_view text);
base::Result<NodeOutputs, DlqError> dlq_partial_results_from_json(std::string_view text);

// The entry of one row; the first column that cannot be read fails with
// Backend "column {name}: {driver message}". `failed_at` is taken as stored.
template <DlqRow Row>
base::Result<DeadLetterEntry, DlqError> dlq_entry_from_row(const Row& row) {
    DeadLetterEntry entry;
    std::string inputs;
    std::string partial_results;
    std::int32_t retry_count = 0;
    std::optional<DlqError> failure;
    const auto column = [&](std::string_view name, std::string& out) {
        if (failure) return;
        auto v = row.text(name);
        if (!v) {
            failure = DlqError::backend(fmt::format("column {}: {}", name, v.error()));
            return;
        }
        out = std::move(*v);
    };
    column("id", entry.id);
    column("run_id", entry.run_id);
    column("workflow_hash", entry.workflow_hash);
    column("error", entry.error);
    column("inputs", inputs);
    column("partial_results", partial_results);
    if (!failure) {
        auto v = row.int32("retry_count");
        if (!v) {
            failure = DlqError::backend(fmt::format("column retry_count: {}", v.error()));
        } else {
            retry_count = *v;
        }
    }
    column("failed_at", entry.failed_at);
    if (failure) return base::unexpected(std::move(*failure));

    auto in = dlq_inputs_from_json(inputs);
    if (!in) return base::unexpected(std::move(in.error()));
    entry.inputs = std::move(*in);
    auto partial = dlq_partial_results_from_json(partial_results);
    if (!partial) return base::unexpected(std::move(partial.error()));
    entry.partial_results = std::move(*partial);
    // The column holds the count's 32 bits as a signed number.
    entry.retry_count = static_cast<std::uint32_t>(retry_count);
    return entry;
}

}  // namespace vantiro::core::dlq
