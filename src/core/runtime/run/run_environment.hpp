#pragma once
// RunEnvironment: what the run machinery reaches of the Runtime that runs it.
//
// The settings, the extensions and attachments, the counters, and what the
// Runtime keeps for its runs alone: the node permits shared by all runs, the
// workflow permits, and the registry of runs in flight. Made once by the
// Runtime, which outlives every run awaited on it; read by any number of
// concurrent runs (the attachments are set before the Runtime is shared).
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/runtime.hpp"

namespace vantiro::async {
class Semaphore;
}

namespace vantiro::core {

class ActiveRuns;

class RunEnvironment {
public:
    RunEnvironment(Runtime& runtime, async::Semaphore& node_permits, async::Semaphore* workflow_permits,
                   const std::shared_ptr<ActiveRuns>& active_runs) noexcept
        : runtime_(runtime),
          node_permits_(node_permits),
          workflow_permits_(workflow_permits),
          active_runs_(active_runs) {}
    RunEnvironment(const RunEnvironment&) = delete;
    RunEnvironment& operator=(const RunEnvironment&) = delete;

    const RuntimeConfig& config() const noexcept { return runtime_.config(); }
    const std::shared_ptr<RuntimeMetrics>& metrics() const noexcept { return runtime_.metrics(); }
    const std::shared_ptr<ResourceRegistry>& resource_registry() const noexcept {
        return runtime_.resource_registry();
    }
    const std::shared_ptr<const Extensions>& extensions() const noexcept { return runtime_.extensions(); }
    template <class T>
    const T* extension() const {
        return runtime_.extension<T>();
    }
    const std::shared_ptr<ExecutionStore>& execution_store() const noexcept { return runtime_.execution_store(); }
    const std::shared_ptr<CheckpointStore>& checkpoint_store() const noexcept { return runtime_.checkpoint_store(); }
    const std::shared_ptr<HistoryStore>& history_store() const noexcept { return runtime_.history_store(); }
    const std::shared_ptr<IdempotencyStore>& idempotency_store() const noexcept {
        return runtime_.idempotency_store();
    }
    const std::shared_ptr<DeadLetterSink>& dead_letter_queue() const noexcept {
        return runtime_.dead_letter_queue();
    }
    const std::shared_ptr<ExecutionEventRouter>& event_router() const noexcept { return runtime_.event_router(); }
    bool is_draining() const noexcept { return runtime_.is_draining(); }
    boost::asio::awaitable<void> write_checkpoint_best_effort(WorkflowCheckpoint checkpoint) const {
        return runtime_.write_checkpoint_best_effort(std::move(checkpoint));
    }

    // The node permits (their number and the semaphore), the workflow
    // permits (null without a workflow bound) and the runs in flight.
    std::size_t node_permits() const noexcept { return runtime_.node_permits(); }
    async::Semaphore& node_semaphore() const noexcept { return node_permits_; }
    async::Semaphore* workflow_semaphore() const noexcept { return workflow_permits_; }
    const std::shared_ptr<ActiveRuns>& active_runs() const noexcept { return active_runs_; }

private:
    Runtime& runtime_;
    async::Semaphore& node_permits_;
    async::Semaphore* workflow_permits_;
    const std::shared_ptr<ActiveRuns>& active_runs_;
};

}  // namespace vantiro::core
