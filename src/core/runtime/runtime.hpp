#pragma once
// Runtime: executes built workflows level by level.
//
// Made once from a RuntimeConfig and a shared NodeRegistry, configured
// (extensions, attachments) while it has a single owner, then shared by
// std::shared_ptr and used by any number of concurrent runs. It owns what
// outlives a run: the settings, the node semaphore shared by all runs (and
// the optional workflow semaphore), the run counters, the extensions, the
// resource registry, the registry of runs in flight and the draining flag.
//
// Runs are asynchronous operations that must be awaited on a task of the
// caller's asynchronous runtime (a strand): the soft-limit watchdog and the
// event forwarder are spawned onto it and the time limits use its timers.
// The Runtime must outlive every run awaited on it.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "core/runtime/runtime_failure.hpp"
#include "core/node_api/extensions.hpp"
#include "core/node_api/node_registry.hpp"
#include "core/runtime/events.hpp"
#include "core/runtime/metrics.hpp"
#include "core/runtime/resource_registry.hpp"
#include "core/runtime/runtime_config.hpp"
#include "core/stores/checkpoint_store.hpp"
#include "core/stores/dlq/dead_letter_sink.hpp"
#include "core/stores/execution_store.hpp"
#include "core/stores/history_store.hpp"
#include "core/stores/idempotency_store.hpp"
#include "core/stores/saga_store.hpp"
#include "core/workflow/checkpoint.hpp"
#include "core/workflow/workflow.hpp"

namespace vantiro::async {
class Semaphore;
}

namespace vantiro::core {

// A node's id and how long it ran.
using NodeDuration = std::pair<std::string, std::chrono::nanoseconds>;

struct ExecutionMetadata {
    std::chrono::nanoseconds total_duration{0};
    std::uint64_t nodes_executed = 0;
    std::uint64_t levels_executed = 0;
    // One entry per node that ran, in ascending order of node id (ids are
    // unique). A flat list: a run fills it in order, and its readers walk it.
    std::vector<NodeDuration> node_durations;
};

struct ExecutionResult {
    // One entry per node that produced outputs (skipped nodes have none).
    NodeOutputs results;
    std::string run_id;
    ExecutionMetadata metadata;
};

using ExecuteResult = base::Result<ExecutionResult, RuntimeFailure>;

// How a run that got past admission ended.
enum class TerminalOutcome : std::uint8_t { Completed, Failed, TimedOut, CancelledByRequest, CancelledByDrain };
// "completed", "failed", "timed_out", "cancelled_by_request", "cancelled_by_drain".
std::string_view terminal_outcome_name(TerminalOutcome outcome) noexcept;

class ActiveRuns;
class RunEnvironment;

class Runtime {
public:
    // Never fails. A max_concurrent_nodes of 0 means automatic; a
    // max_concurrent_workflows of 0 counts as absent.
    static std::shared_ptr<Runtime> create(RuntimeConfig config, std::shared_ptr<const NodeRegistry> registry);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    // Dropped inside an asynchronous runtime with resources still registered,
    // it reports them (the resources are not shut down).
    ~Runtime();

    const RuntimeConfig& config() const noexcept { return config_; }
    const std::shared_ptr<const NodeRegistry>& registry() const noexcept { return registry_; }
    const std::shared_ptr<RuntimeMetrics>& metrics() const noexcept { return metrics_; }
    const std::shared_ptr<ResourceRegistry>& resource_registry() const noexcept { return resources_; }
    // Node permits (after resolving the automatic value).
    std::size_t node_permits() const noexcept { return node_permits_; }

    // Extensions and attachments: set them before the runtime is shared.
    template <class T>
    void set_extension(T value) {
        auto copy = std::make_shared<Extensions>(*extensions_);
        copy->set(std::move(value));
        extensions_ = std::move(copy);
    }
    template <class T>
    const T* extension() const {
        return extensions_->get<T>();
    }
    const std::shared_ptr<const Extensions>& extensions() const noexcept { return extensions_; }

    void set_execution_store(std::shared_ptr<ExecutionStore> s) { execution_store_ = std::move(s); }
    void set_checkpoint_store(std::shared_ptr<CheckpointStore> s) { checkpoint_store_ = std::move(s); }
    void set_history_store(std::shared_ptr<HistoryStore> s) { history_store_ = std::move(s); }
    void set_idempotency_store(std::shared_ptr<IdempotencyStore> s) { idempotency_store_ = std::move(s); }
    void set_dead_letter_queue(std::shared_ptr<DeadLetterSink> q) { dead_letter_queue_ = std::move(q); }
    void set_saga_store(std::shared_ptr<SagaStore> s) { saga_store_ = std::move(s); }
    void set_event_router(std::shared_ptr<ExecutionEventRouter> r) { event_router_ = std::move(r); }

    const std::shared_ptr<ExecutionStore>& execution_store() const noexcept { return execution_store_; }
    const std::shared_ptr<CheckpointStore>& checkpoint_store() const noexcept { return checkpoint_store_; }
    const std::shared_ptr<HistoryStore>& history_store() const noexcept { return history_store_; }
    const std::shared_ptr<IdempotencyStore>& idempotency_store() const noexcept { return idempotency_store_; }
    const std::shared_ptr<DeadLetterSink>& dead_letter_queue() const noexcept { return dead_letter_queue_; }
    const std::shared_ptr<SagaStore>& saga_store() const noexcept { return saga_store_; }
    const std::shared_ptr<ExecutionEventRouter>& event_router() const noexcept { return event_router_; }

    // One run under a fresh UUID v4 run id.
    boost::asio::awaitable<ExecuteResult> execute(std::shared_ptr<const Workflow> workflow, ValueMap inputs);
    boost::asio::awaitable<ExecuteResult> execute_with_opts(std::shared_ptr<const Workflow> workflow, ValueMap inputs,
                                                            ExecuteOpts opts);

    // Cancels the run in flight under `run_id` (cause: request); false when
    // there is none.
    bool cancel(std::string_view run_id);
    // Stops admitting runs; runs in flight go on.
    void begin_drain() noexcept;
    bool is_draining() const noexcept;
    // Stops admitting runs and waits up to `timeout` for the runs in flight
    // to end; the ones still running then are cancelled with the drain cause
    // and awaited. Returns how many were cancelled that way.
    boost::asio::awaitable<std::size_t> drain(std::chrono::nanoseconds timeout);

    // Holds the run in flight under `run_id` before its next level / lets it
    // go on; false when there is none.
    bool pause(std::string_view run_id);
    bool resume(std::string_view run_id);
    // The level at which the run waits while paused; nothing when it is not
    // waiting or not in flight.
    std::optional<std::uint64_t> paused_level(std::string_view run_id) const;
    // Posts a code to the run's signal; false when there is no such run.
    bool signal(std::string_view run_id, std::uint8_t code);
    std::size_t active_run_count() const;

    // Writes a checkpoint to the attached store; a failure is logged, never
    // returned.
    boost::asio::awaitable<void> write_checkpoint_best_effort(WorkflowCheckpoint checkpoint);

private:
    Runtime(RuntimeConfig config, std::shared_ptr<const NodeRegistry> registry);

    RuntimeConfig config_;
    std::shared_ptr<const NodeRegistry> registry_;
    std::size_t node_permits_;
    std::unique_ptr<async::Semaphore> node_semaphore_;
    std::unique_ptr<async::Semaphore> workflow_semaphore_;
    std::shared_ptr<ResourceRegistry> resources_;
    std::shared_ptr<RuntimeMetrics> metrics_;
    std::shared_ptr<const Extensions> extensions_;
    std::shared_ptr<ActiveRuns> active_runs_;
    std::shared_ptr<std::atomic<bool>> draining_;

    std::shared_ptr<ExecutionStore> execution_store_;
    std::shared_ptr<CheckpointStore> checkpoint_store_;
    std::shared_ptr<HistoryStore> history_store_;
    std::shared_ptr<IdempotencyStore> idempotency_store_;
    std::shared_ptr<DeadLetterSink> dead_letter_queue_;
    std::shared_ptr<SagaStore> saga_store_;
    std::shared_ptr<ExecutionEventRouter> event_router_;

    // What the run machinery reaches (run/run_environment.hpp).
    std::unique_ptr<RunEnvironment> run_environment_;
};

}  // namespace vantiro::core
