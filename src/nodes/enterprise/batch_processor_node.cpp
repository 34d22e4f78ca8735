// BatchProcessorNode: runs a list of items through the batch item step in
// consecutive batches, each item a task of its own on the executor of the
// run, at most `concurrency` items in work at once (one permit pool for the
// whole execution), and applies the error strategy: "continue" (any text but
// the two others), "stop" (no outcome collected after the first failure) or
// "retry" (each item tried again with growing pauses).
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/async/event.hpp"
#include "core/node_api/execution_context.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/common/item_tasks.hpp"
#include "nodes/common/node_helpers.hpp"
#include "nodes/enterprise/enterprise_nodes.hpp"

namespace vantiro::nodes::enterprise {
namespace {

namespace asio = boost::asio;
using core::ParamKind;
using core::ParamType;
using core::nodes::port;

// Each of these names is also an input port, and a usable input value takes precedence over the
// configured one for that run.
constexpr std::string_view kConfigurationKeys[] = {"on_error", "batch_size", "concurrency", "retry_attempts"};

std::vector<core::ParamDef> inputs() {
    return {
        port("items", ParamType::array_of(ParamKind::Any), true, {}, "Items to process"),
        port("batch_size", ParamType::of(ParamKind::Integer), false, {}, "Number of items per batch (default: 100)"),
        port("concurrency", ParamType::of(ParamKind::Integer), false, {}, "Max concurrent batches (default: 4)"),
        port("on_error", ParamType::of(ParamKind::String), false, {}, "Error strategy: continue, stop, or retry"),
        port("retry_attempts", ParamType::of(ParamKind::Integer), false, {},
             "Retry attempts per failed item (default: 3)"),
    };
}

std::vector<core::ParamDef> outputs() {
    return {
        port("processed", ParamType::of(ParamKind::Integer), false, {}, "Number of successfully processed items"),
        port("failed", ParamType::of(ParamKind::Integer), false, {}, "Number of failed items"),
        port("results", ParamType::array_of(ParamKind::Any), false, {}, "Results from processing"),
        port("errors", ParamType::array_of(ParamKind::Object), false, {}, "Error details for failed items"),
        port("duration_ms", ParamType::of(ParamKind::Integer), false, {}, "Total processing time in milliseconds"),
        port("throughput_ops_per_sec", ParamType::of(ParamKind::Float), false, {}, "Items processed per second"),
    };
}

// The defaults apply where the configuration gives no value of the right kind. With a configured
// batch_size of 50, a run input of 10 gives 10, while the text "10" is not an integer and leaves
// 50 in force.
struct Settings {
    std::string on_error = "continue";
    std::int64_t batch_size = 100;
    std::int64_t concurrency = 4;
    std::int64_t retry_attempts = 3;
};

// Absent and wrongly typed values look the same to the caller, which then falls back to its next
// source instead of failing.
std::optional<std::int64_t> integer_at(const ValueMap& m, std::string_view key) {
    const Value* v = m.find(key);
    if (v == nullptr || !v->is_int()) return std::nullopt;
    return v->as_int();
}

std::optional<std::string> text_at(const ValueMap& m, std::string_view key) {
    const Value* v = m.find(key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string(v->as_string());
}

// The outcomes of one batch, filled by the item tasks' completions in any
// order and read by the execution in item order. The item tasks may outlive
// the execution (after "stop" or when the execution is dropped), so they
// share ownership.
struct BatchOutcomes {
    explicit BatchOutcomes(std::size_t n) : outcomes(n) {}
    // Guards `outcomes` and `awaited` together, so that looking at a slot and arming the event
    // form one step as seen by `deliver`.
    std::mutex mutex;
    std::vector<std::optional<base::Result<Value, std::string>>> outcomes;
    // The index whose arrival should wake the execution. The maximum stands for none, as no slot
    // has that index, so deliveries made before the first wait leave the event alone.
    std::size_t awaited = std::numeric_limits<std::size_t>::max();
    async::Event ready;

    // Stores first and signals second, so the woken execution finds the slot filled. Only the
    // awaited slot signals: while slot 0 is awaited, the arrival of slot 2 wakes nobody and is
    // picked up later without a wait.
    void deliver(std::size_t i, base::Result<Value, std::string> outcome) {
        std::lock_guard lock(mutex);
        outcomes[i] = std::move(outcome);
        if (awaited == i) ready.set();
    }
    // Takes slot i when its outcome is there; otherwise arms the event.
    std::optional<base::Result<Value, std::string>> take_or_await(std::size_t i) {
        // Without the shared lock, an outcome could land between the test and the arming;
        // `deliver` would then see the old index, set nothing, and the execution would wait
        // forever.
        std::lock_guard lock(mutex);
        // Moving from an optional leaves it engaged with moved-from content, so each slot may be
        // taken only once. The loop in `execute` ensures this by moving on after a success.
        if (outcomes[i]) return std::move(outcomes[i]);
        awaited = i;
        // Clears a signal left from an earlier slot, which would otherwise end the next wait at
        // once.
        ready.reset();
        return std::nullopt;
    }
};

// An exception_ptr can only be examined by rethrowing it. `e` must not be null, which the caller
// checks first.
std::string join_error_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return fmt::format("task join error: {}", ex.what());
    } catch (...) {
        return "task join error: task failed with an unknown exception";
    }
}

// Milliseconds since `start`, whole, 0 when the clock reads earlier.
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
    const auto d = std::chrono::steady_clock::now() - start;
    if (d.count() < 0) return 0;
    // The cast cuts off the fraction, so a run of 0.4 ms counts as 0; the throughput computation
    // has a case for that.
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

class BatchProcessorNode final : public core::nodes::PortedNode {
public:
    explicit BatchProcessorNode(Settings settings)
        : PortedNode(inputs(), outputs(), kConfigurationKeys), settings_(std::move(settings)) {}
    std::string_view type_name() const override { return "BatchProcessorNode"; }

    // Starts one batch, collects its outcomes in item order, and only then starts the next.
    // `results` and `errors` therefore both follow the order of the input, whatever order the
    // items finish in.
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        Value* items_value = in.find("items");
        if (items_value == nullptr) co_return base::unexpected(NodeError::missing_input("items"));
        if (!items_value->is_array()) {
            co_return base::unexpected(NodeError::invalid_input("items", "Array", items_value->to_text()));
        }
        // The input map is ours: take its items rather than copy them.
        ValueArray items = std::move(items_value->as_array());
        // Run inputs don't pass through the factory's checks, so 0 or a negative number is raised
        // to 1 here. A batch size of 0 would keep the loop below from advancing, and a pool
        // without permits would let no waiting item start.
        const std::int64_t batch_size = std::max<std::int64_t>(integer_at(in, "batch_size").value_or(settings_.batch_size), 1);
        const std::int64_t concurrency =
            std::max<std::int64_t>(integer_at(in, "concurrency").value_or(settings_.concurrency), 1);
        const std::string on_error = text_at(in, "on_error").value_or(settings_.on_error);
        // The range makes the later cast to 32 bits lossless: -1 becomes 0, and 5,000,000,000
        // becomes 4,294,967,295.
        const std::int64_t retries = std::clamp<std::int64_t>(
            integer_at(in, "retry_attempts").value_or(settings_.retry_attempts), 0,
            std::numeric_limits<std::uint32_t>::max());
        const bool stop_on_failure = on_error == "stop";

        const auto start = std::chrono::steady_clock::now();
        // Created once, outside the batch loop, so the limit holds for the whole run. It is shared
        // because item tasks can still be using it after this execution has ended.
        auto permits = std::make_shared<async::Semaphore>(static_cast<std::size_t>(concurrency));
        auto ex = co_await asio::this_coro::executor;

        std::int64_t processed = 0;
        std::int64_t failed = 0;
        ValueArray results;
        results.reserve(items.size());
        ValueArray errors;
        bool stopped = false;
        // Capped at the number of items, so even a huge batch_size can't overflow `first +=
        // per_batch`; 7 items with a size of 100 give one batch of 7. The inner maximum keeps the
        // value at 1 or more for an empty list.
        const std::size_t per_batch = static_cast<std::size_t>(std::min<std::int64_t>(
            batch_size, static_cast<std::int64_t>(std::max<std::size_t>(items.size(), 1))));

        for (std::size_t first = 0; first < items.size() && !stopped; first += per_batch) {
            // The last batch takes what is left: 250 items at 100 per batch run as 100, 100 and
            // 50.
            const std::size_t n = std::min(per_batch, items.size() - first);
            auto batch = std::make_shared<BatchOutcomes>(n);
            for (std::size_t i = 0; i < n; ++i) {
                // An item that needs no wait is done at once; only the others
                // become tasks that run on when this execution waits.
                if (auto done = batch_item_without_waiting(items[first + i], on_error, permits)) {
                    batch->deliver(i, std::move(done->result));
                    continue;
                }
                asio::co_spawn(ex,
                               batch_item_task(std::move(items[first + i]), on_error,
                                               static_cast<std::uint32_t>(retries), permits),
                               asio::bind_executor(ex, [batch, i](std::exception_ptr e, BatchItemOutcome outcome) {
                                   // An exception becomes the failure of this one item and does
                                   // not end the run. `outcome` carries no result in that case and
                                   // is ignored.
                                   if (e) batch->deliver(i, base::unexpected(join_error_text(e)));
                                   else batch->deliver(i, std::move(outcome.result));
                               }));
            }
            // A slow early item holds back the collection of later ones, but not their work.
            for (std::size_t i = 0; i < n; ++i) {
                auto outcome = batch->take_or_await(i);
                // The slot is tested again after each wake-up, because the event only says that
                // something may be there; the outcome itself is taken under the lock.
                while (!outcome) {
                    co_await batch->ready.wait();
                    outcome = batch->take_or_await(i);
                }
                // The outer optional says that the item has finished, the inner result whether it
                // succeeded.
                if (*outcome) {
                    ++processed;
                    results.push_back(std::move(**outcome));
                    continue;
                }
                ++failed;
                ValueMap error;
                error.insert_or_assign("error", Value(std::move(outcome->error())));
                errors.emplace_back(std::move(error));
                // The rest of the batch runs on unobserved.
                if (stop_on_failure) {
                    // Ends the batch loop too, so no further batch is started. If the second of
                    // five items fails, the counts are 1 processed and 1 failed; the other three
                    // appear in neither, even if they complete.
                    stopped = true;
                    break;
                }
            }
        }

        const std::int64_t duration = elapsed_ms(start);
        // Only successes count: 20 processed in 500 ms give 20 / 0.5 = 40 per second. When the
        // duration rounds down to 0, the rate is infinity if anything succeeded and 0 otherwise,
        // which avoids 0 / 0.
        double throughput = 0.0;
        if (duration > 0) throughput = static_cast<double>(processed) / (static_cast<double>(duration) / 1000.0);
        else if (processed > 0) throughput = std::numeric_limits<double>::infinity();
        ValueMap out;
        out.insert_or_assign("processed", Value(processed));
        out.insert_or_assign("failed", Value(failed));
        out.insert_or_assign("results", Value(std::move(results)));
        out.insert_or_assign("errors", Value(std::move(errors)));
        out.insert_or_assign("duration_ms", Value(duration));
        out.insert_or_assign("throughput_ops_per_sec", Value(throughput));
        co_return out;
    }

private:
    Settings settings_;
};

class BatchProcessorFactory final : public core::nodes::MetadataFactory {
public:
    BatchProcessorFactory()
        : MetadataFactory(core::nodes::make_metadata(
              "BatchProcessorNode", "Process items in configurable batches with concurrency control and error strategies",
              "enterprise", core::nodes::without_descriptions(inputs()), core::nodes::without_descriptions(outputs()),
              {"enterprise", "batch", "processing", "concurrency"})) {}

    // Stricter than a run: a configured batch_size or concurrency of 0 or less is refused here,
    // whereas the same run input is raised to 1. retry_attempts is taken as it comes, since
    // `execute` clamps it.
    core::CreateResult create(ValueMap config) const override {
        Settings s;
        if (auto v = text_at(config, "on_error")) s.on_error = std::move(*v);
        if (auto v = integer_at(config, "batch_size")) s.batch_size = *v;
        if (auto v = integer_at(config, "concurrency")) s.concurrency = *v;
        if (auto v = integer_at(config, "retry_attempts")) s.retry_attempts = *v;
        if (s.batch_size <= 0) {
            return base::unexpected(NodeError::invalid_input("batch_size", "positive integer", std::to_string(s.batch_size)));
        }
        if (s.concurrency <= 0) {
            return base::unexpected(
                NodeError::invalid_input("concurrency", "positive integer", std::to_string(s.concurrency)));
        }
        return core::NodePtr(std::make_unique<BatchProcessorNode>(std::move(s)));
    }
};

}  // namespace

std::unique_ptr<core::NodeFactory> make_batch_processor_factory() { return std::make_unique<BatchProcessorFactory>(); }

void register_batch_processor(core::NodeRegistry& registry) {
    (void)registry.register_factory(make_batch_processor_factory());
}

}  // namespace vantiro::nodes::enterprise
