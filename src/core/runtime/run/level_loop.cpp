#include <algorithm>
#include <span>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "base/async/executor.hpp"
#include "base/async/race.hpp"
#include "base/async/semaphore.hpp"
#include "base/diag/event.hpp"
#include "core/runtime/run/node_execution.hpp"
#include "core/runtime/run/run_context.hpp"

// GCC 12 misreads the paired operator new/delete of Asio's coroutine frames
// in some coroutines of this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vantiro::core {

namespace asio = boost::asio;

namespace {

// A connected node that lacks one of its required inputs is skipped under
// "skip": the branch that would have fed it produced nothing.
bool missing_required_input(std::span<const SharedText> required, const ValueMap& inputs) {
    for (const SharedText& name : required) {
        if (!inputs.contains(name.view())) return true;
    }
    return false;
}

std::optional<std::chrono::nanoseconds> effective_timeout(const RuntimeConfig& cfg, std::string_view node_id) {
    auto it = cfg.node_timeouts.find(node_id);
    if (it != cfg.node_timeouts.end() && it->second) return it->second;
    return cfg.node_timeout;
}

// Holds the run before level `level` while it is paused; false when the run
// was cancelled meanwhile.
asio::awaitable<bool> pause_gate(RunContext& run, std::size_t level) {
    if (!run.pause->paused()) co_return true;
    run.pause->paused_level.store(static_cast<std::int64_t>(level));
    while (run.pause->paused() && !run.token.is_cancelled()) {
        auto resumed = async::race(run.pause->wait_resumed(), run.token, std::nullopt);
        (void)co_await std::move(resumed);
    }
    run.pause->paused_level.store(-1);
    co_return !run.token.is_cancelled();
}

// A level of one node whose call never waits and has no time limit is run
// by the level loop itself: the same steps as a worker of the crew takes,
// without the crew's batch and its hand-over to a worker and back. Nothing
// such a call does can hold the loop up (it computes and returns), so no
// worker would ever have to be left behind with it.
//
// A level of several such nodes runs in place too, one after the other,
// which is how one worker of the crew runs jobs that never wait; unless the
// bookkeeping around a call waits (a history, an idempotency store, a
// checkpoint per node), where the crew's workers overlap those waits.
bool level_runs_in_place(const RunContext& run, const std::vector<NodeJob>& jobs) {
    if (jobs.size() > 1 && (run.env.history_store() != nullptr || run.env.idempotency_store() != nullptr ||
                            run.env.config().checkpoint_policy == CheckpointPolicy::PerNode)) {
        return false;
    }
    return std::all_of(jobs.begin(), jobs.end(), [&](const NodeJob& job) {
        return !job.timeout && !run.workflow->node(job.index).node->may_wait();
    });
}

}  // namespace

asio::awaitable<std::optional<RuntimeFailure>> execute_levels(RunContext& run) {
    // However the loop ends, the run's workers end with it.
    struct CrewClose {
        RunContext& run;
        ~CrewClose() { close_node_crew(run); }
    } crew_close{run};
    const Workflow& wf = *run.workflow;
    const RuntimeConfig& cfg = run.env.config();
    {
        // Entries present before the run count as completed nodes.
        std::lock_guard lock(run.outputs->mutex);
        for (auto it = run.outputs->map.begin(); it != run.outputs->map.end(); ++it) {
            if (auto index = wf.index_of(it->first)) {
                run.output_of[*index] = &it->second;
                run.output_entry[*index] = it;
                run.mark_stored(wf.id_rank(*index));
            }
        }
    }
    const auto ex = co_await asio::this_coro::executor;
    std::optional<RuntimeFailure> failure;
    std::vector<NodeJob> jobs;
    // What the nodes run in place see of their run, filled once.
    std::optional<ExecutionContext> in_place_context;
    JobSlot in_place_slot;
    const auto& levels = wf.levels();
    for (std::size_t i = 0; i < levels.size(); ++i) {
        // A run whose first steps the thread awaiting it runs itself goes on
        // on the runtime's threads once that thread has spent its budget, so
        // that it notices its signals (a cancellation) while the run goes on.
        if (i > 0 && async::leave_caller_lane_if_spent()) co_await asio::post(asio::use_awaitable);
        if (run.token.is_cancelled()) break;
        if (run.pause->paused()) {
            if (!co_await pause_gate(run, i)) co_return run.cancelled_failure();
        }
        const auto& level = levels[i];
        if (cfg.debug) {
            VANTIRO_DEBUG(kRuntimeTarget, "executing level", diag::str("run_id", run.run_id), diag::uint("level", i),
                          diag::uint("node_count", level.size()));
        }
        jobs.clear();
        jobs.reserve(level.size());
        // All input maps of the level are built before any of its nodes
        // starts, under one hold of the outputs lock.
        std::unique_lock outputs_lock(run.outputs->mutex);
        for (NodeIndex n : level) {
            if (n >= wf.node_count()) {
                outputs_lock.unlock();
                co_return RuntimeFailure::internal(fmt::format("node index {} not found in workflow graph", n));
            }
            const WorkflowNode& wn = wf.node(n);
            if (run.output_of[n] != nullptr) {
                if (cfg.debug) {
                    VANTIRO_DEBUG(kRuntimeTarget, "skipping already-completed node (resume)",
                                  diag::str("run_id", run.run_id), diag::str("node_id", wn.node_id),
                                  diag::uint("level", i));
                }
                continue;
            }
            ValueMap inputs = assemble_run_node_inputs(run, n);
            const bool is_entry = wf.incoming(n).empty();
            if (!is_entry && cfg.conditional_execution == ConditionalExecution::SkipBranches &&
                missing_required_input(wf.required_inputs(n), inputs)) {
                if (cfg.debug) {
                    VANTIRO_DEBUG(kRuntimeTarget, "skipping node: missing required inputs",
                                  diag::str("run_id", run.run_id), diag::str("node_id", wn.node_id));
                }
                continue;
            }
            NodeJob& job = jobs.emplace_back();
            job.index = n;
            job.level = i;
            job.inputs = std::move(inputs);
            job.timeout = effective_timeout(cfg, wn.node_id);
            job.is_entry = is_entry;
        }
        outputs_lock.unlock();

        if (!jobs.empty()) {
            // A loop whose cancellation already arrived starts no job: its
            // next wait would throw with jobs under way.
            auto cancellation = co_await asio::this_coro::cancellation_state;
            if (cancellation.cancelled() != asio::cancellation_type::none) {
                throw boost::system::system_error(asio::error::operation_aborted);
            }
            // The jobs run in place, in list order, while each finds a node
            // permit free; whatever is left (none, usually) goes to the crew.
            std::size_t in_place = 0;
            std::optional<RuntimeFailure> in_place_failure;
            std::exception_ptr in_place_error;
            if (level_runs_in_place(run, jobs)) {
                if (!in_place_context) fill_run_context(in_place_context.emplace(), run);
                for (; in_place < jobs.size(); ++in_place) {
                    auto permit = run.env.node_semaphore().try_acquire();
                    if (!permit) break;
                    // The steps of a crew worker; the permit is held until
                    // they are over.
                    in_place_slot = JobSlot{};
                    NodeExecution execution(run, jobs[in_place], in_place_slot, *in_place_context);
                    try {
                        if (execution.admit()) {
                            // Each wait is a named local (GCC 12 destroys a
                            // temporary of a co_await expression twice).
                            if (execution.records_start()) {
                                auto record = execution.record_start();
                                co_await std::move(record);
                            }
                            execution.prepare();
                            bool cached = false;
                            if (execution.looks_up()) {
                                auto lookup = execution.answer_from_cache();
                                cached = co_await std::move(lookup);
                            }
                            if (!cached && execution.check_inputs()) {
                                if (auto task = execution.start_call()) {
                                    std::optional<NodeResult> value;
                                    std::exception_ptr error;
                                    try {
                                        value.emplace(co_await std::move(*task));
                                    } catch (...) {
                                        error = std::current_exception();
                                    }
                                    execution.settle(std::move(value), error);
                                }
                                if (execution.completion_waits()) {
                                    auto record = execution.complete_recorded();
                                    co_await std::move(record);
                                } else {
                                    execution.complete();
                                }
                            }
                        }
                        if (auto f = execution.take_failure(); f && !in_place_failure) in_place_failure = std::move(f);
                    } catch (...) {
                        // A dropped loop ends at once, as the crew's wait
                        // would; otherwise, as on the crew, the level's other
                        // jobs still run and its first exception is kept.
                        if (cancellation.cancelled() != asio::cancellation_type::none) throw;
                        if (!in_place_error) in_place_error = std::current_exception();
                    }
                }
            }
            if (in_place == jobs.size()) {
                if (in_place_error) std::rethrow_exception(in_place_error);
                failure = std::move(in_place_failure);
            } else {
                jobs.erase(jobs.begin(), jobs.begin() + static_cast<std::ptrdiff_t>(in_place));
                if (!start_level_jobs(run, jobs, ex)) {
                    auto wait = wait_level_jobs(run);
                    co_await std::move(wait);
                }
                // The level's first exception, then its first failure, in
                // list order, is the run's.
                if (in_place_error) std::rethrow_exception(in_place_error);
                auto crew_failure = level_failure(run);
                failure = in_place_failure ? std::move(in_place_failure) : std::move(crew_failure);
            }
        }
        if (failure) break;

        if (cfg.checkpoint_policy == CheckpointPolicy::PerLevel && run.env.checkpoint_store()) {
            NodeOutputs snapshot;
            {
                std::lock_guard lock(run.outputs->mutex);
                snapshot = run.outputs->map;
            }
            auto checkpoint = build_checkpoint(run.run_id, wf, run.workflow_hash, std::move(snapshot), run.inputs, i + 1);
            co_await run.env.write_checkpoint_best_effort(std::move(checkpoint));
        }
    }
    // Cancellation wins over a failure of the same level and over success.
    if (run.token.is_cancelled()) co_return run.cancelled_failure();
    co_return failure;
}

std::vector<NodeDuration> collect_durations(const RunContext& run) {
    const Workflow& wf = *run.workflow;
    std::vector<NodeDuration> list;
    list.reserve(wf.node_count());
    for (NodeIndex n : wf.nodes_by_id()) {
        if (run.durations[n]) list.emplace_back(wf.node(n).node_id, *run.durations[n]);
    }
    return list;
}

}  // namespace vantiro::core
