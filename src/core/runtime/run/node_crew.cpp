// The workers that run a run's node executions: the run's WorkerCrew.
//
// A node call without a time limit runs on its worker's own operation (the
// crew's takeable call). When the run's token fires while such a
// call waits, the crew takes the job over (a fresh worker does its
// cancellation bookkeeping and goes on with the level) and the old worker is
// left behind with the call, cancelled best effort: a call that ignores
// cancellation (a Python callable busy on another thread) never holds the run
// up. When the level loop itself is dropped, the calls are left behind the
// same way and every other worker is cancelled and awaited, so nothing that
// may touch the run outlives it.
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "base/async/worker_crew.hpp"
#include "core/runtime/run/node_execution.hpp"

// GCC 12 misreads the paired operator new/delete of Asio's coroutine frames
// in some coroutines of this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vantiro::core {

namespace asio = boost::asio;

class NodeCrew final : public async::WorkerCrew<NodeResult> {
public:
    NodeCrew(RunContext& run, asio::any_io_executor ex)
        : WorkerCrew(std::move(ex), run.env.node_semaphore(), run.env.node_permits()), run_(run) {}

    // Takes over the calls in flight whenever the run's token fires.
    void watch_token(asio::any_io_executor ex);
    // The level loop has ended: idle workers end, the token is let go.
    void close_level_loop() {
        close();
        registration_.reset();
    }
    bool start_level(std::vector<NodeJob>& jobs);
    std::optional<RuntimeFailure> level_failure();

protected:
    std::shared_ptr<Worker> make_worker() override;
    std::optional<Wait> begin_job(Worker& worker, std::size_t job) override;
    std::optional<Wait> resume_job(Worker& worker, std::size_t job, std::optional<NodeResult>&& value,
                                   std::exception_ptr error) override;
    asio::awaitable<void> finish_taken(std::size_t job) override;

private:
    // What the node execution does once the worker's wait is over.
    enum class Next { Prepare, AfterLookup, Settle, Complete, End };

    struct NodeWorker final : Worker {
        // What the worker's nodes see of their run; borrowed by one call at a
        // time, and kept by a call that is left behind.
        ExecutionContext context;
        // Keeps the nodes alive for a call that is left behind.
        std::shared_ptr<const Workflow> keep;
        // The execution of the worker's job, between its waits.
        std::optional<NodeExecution> execution;
        Next next = Next::End;
        bool cached = false;  // the answer of the cache lookup
    };

    // The steps of one execution, from the named one on: the next wait, or
    // nothing once the job has ended.
    std::optional<Wait> prepare(NodeWorker& self, std::size_t job);
    std::optional<Wait> call(NodeWorker& self, std::size_t job);
    std::optional<Wait> complete(NodeWorker& self, std::size_t job);
    std::optional<Wait> end(NodeWorker& self, std::size_t job);
    static Wait step(NodeWorker& self, Next next, asio::awaitable<void> op) {
        self.next = next;
        return Wait{std::move(op), std::nullopt};
    }
    static asio::awaitable<void> look_up(NodeExecution& execution, bool& cached) {
        auto lookup = execution.answer_from_cache();
        cached = co_await std::move(lookup);
    }

    RunContext& run_;  // touched only by workers that were not left behind
    // Per job of the level; each entry is written by the job's worker alone
    // and read once the level has ended.
    std::vector<NodeJob> jobs_;
    std::vector<JobSlot> slots_;
    std::vector<std::optional<RuntimeFailure>> failures_;
    async::CancellationToken::Registration registration_;
};

void NodeCrew::watch_token(asio::any_io_executor ex) {
    registration_ = run_.token.on_cancel([weak = weak_from_this(), ex = std::move(ex)] {
        auto crew = std::static_pointer_cast<NodeCrew>(weak.lock());
        if (!crew) return;
        // Fired on any thread: the takeover runs on the run's executor.
        asio::post(ex, [crew = std::move(crew)] { crew->take_over_calls(); });
    });
}

std::shared_ptr<async::WorkerCrewBase::Worker> NodeCrew::make_worker() {
    auto w = std::make_shared<NodeWorker>();
    fill_run_context(w->context, run_);
    w->keep = run_.workflow;
    return w;
}

asio::awaitable<void> NodeCrew::finish_taken(std::size_t job) {
    const NodeJob& taken = jobs_[job];
    failures_[job] = node_cancellation_failure(run_, run_.workflow->node(taken.index).node_id);
    auto finish = NodeExecution::finish_left_behind(run_, taken, slots_[job], *failures_[job]);
    co_await std::move(finish);
}

// The steps of NodeExecution in their order; only the waits they need leave
// the worker's hands.
std::optional<NodeCrew::Wait> NodeCrew::begin_job(Worker& worker, std::size_t job) {
    auto& self = static_cast<NodeWorker&>(worker);
    NodeExecution& execution = self.execution.emplace(run_, jobs_[job], slots_[job], self.context);
    if (!execution.admit()) return end(self, job);
    if (execution.records_start()) return step(self, Next::Prepare, execution.record_start());
    return prepare(self, job);
}

std::optional<NodeCrew::Wait> NodeCrew::prepare(NodeWorker& self, std::size_t job) {
    NodeExecution& execution = *self.execution;
    execution.prepare();
    if (execution.looks_up()) {
        self.cached = false;
        return step(self, Next::AfterLookup, look_up(execution, self.cached));
    }
    return call(self, job);
}

std::optional<NodeCrew::Wait> NodeCrew::call(NodeWorker& self, std::size_t job) {
    NodeExecution& execution = *self.execution;
    if (!execution.check_inputs()) return end(self, job);
    if (execution.timed()) return step(self, Next::Complete, execution.call_timed());
    // In place, on this worker's operation: should the run be cancelled (or
    // the level dropped) while the call waits, the crew takes the job over
    // and leaves this worker behind with the call. (A node whose token fired
    // before its call ends with nothing to call.)
    if (auto task = execution.start_call()) {
        self.next = Next::Settle;
        return Wait{std::nullopt, std::move(*task)};
    }
    return complete(self, job);
}

std::optional<NodeCrew::Wait> NodeCrew::complete(NodeWorker& self, std::size_t job) {
    NodeExecution& execution = *self.execution;
    if (execution.completion_waits()) return step(self, Next::End, execution.complete_recorded());
    execution.complete();
    return end(self, job);
}

std::optional<NodeCrew::Wait> NodeCrew::end(NodeWorker& self, std::size_t job) {
    failures_[job] = self.execution->take_failure();
    self.execution.reset();
    return std::nullopt;
}

std::optional<NodeCrew::Wait> NodeCrew::resume_job(Worker& worker, std::size_t job, std::optional<NodeResult>&& value,
                                                   std::exception_ptr error) {
    auto& self = static_cast<NodeWorker&>(worker);
    if (self.next == Next::Settle) {
        // A cancellation that fired meanwhile wins; the call's exception is rethrown.
        self.execution->settle(std::move(value), error);
        return complete(self, job);
    }
    if (error) std::rethrow_exception(error);
    switch (self.next) {
    case Next::Prepare: return prepare(self, job);
    case Next::AfterLookup: return self.cached ? end(self, job) : call(self, job);
    case Next::Complete: return complete(self, job);
    case Next::Settle:
    case Next::End: break;
    }
    return end(self, job);
}

bool NodeCrew::start_level(std::vector<NodeJob>& jobs) {
    // The previous level has ended: no worker touches these now.
    const std::size_t count = jobs.size();
    jobs_.swap(jobs);
    jobs.clear();
    slots_.clear();
    slots_.resize(count);
    failures_.assign(count, std::nullopt);
    return start_batch(count);
}

std::optional<RuntimeFailure> NodeCrew::level_failure() {
    rethrow_batch_error();
    for (auto& f : failures_) {
        if (f) return std::move(f);
    }
    return std::nullopt;
}

bool start_level_jobs(RunContext& run, std::vector<NodeJob>& jobs, const asio::any_io_executor& ex) {
    if (!run.crew) {
        run.crew = std::make_shared<NodeCrew>(run, ex);
        run.crew->watch_token(ex);
    }
    return run.crew->start_level(jobs);
}

asio::awaitable<void> wait_level_jobs(RunContext& run) { return run.crew->wait_batch(); }

std::optional<RuntimeFailure> level_failure(RunContext& run) { return run.crew->level_failure(); }

void close_node_crew(RunContext& run) {
    if (!run.crew) return;
    run.crew->close_level_loop();
    run.crew.reset();
}

}  // namespace vantiro::core
