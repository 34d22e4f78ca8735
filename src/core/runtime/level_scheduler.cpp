/*
 * Runs a workflow level by level: the nodes of one level are joined before the next level starts,
 * so their outputs are there when later inputs are assembled. For each level, execute_levels waits
 * at pause_gate, turns the nodes that still have to run into jobs, awaits execute_node for them,
 * and may write a checkpoint. Tasks share the outputs map, which is read here only under its
 * mutex. Cancellation or a failure ends the loop before another level begins.
 */
#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async/join_all.hpp"
#include "base/diag/event.hpp"
#include "core/runtime/input_assembly.hpp"
#include "core/runtime/run_state.hpp"

// GCC 12 misreads the paired operator new/delete of Asio's coroutine frames
// when a vector of unstarted awaitables is destroyed in this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vantiro::core {

namespace asio = boost::asio;

namespace {

// A connected node that lacks one of its required inputs is skipped under
// "skip": the branch that would have fed it produced nothing.
bool missing_required_input(const Node& node, const ValueMap& inputs) {
    for (const auto& param : node.input_params()) {
        if (param.required && !inputs.contains(param.name.view())) return true;
    }
    return false;
}

// A node's own timeout comes before the general one; an entry without a value counts as no entry.
std::optional<std::chrono::nanoseconds> effective_timeout(const RuntimeConfig& cfg, std::string_view node_id) {
    auto it = cfg.node_timeouts.find(node_id);
    if (it != cfg.node_timeouts.end() && it->second) return it->second;
    return cfg.node_timeout;
}

// Holds the run before level `level` while it is paused; false when the run
// was cancelled meanwhile.
asio::awaitable<bool> pause_gate(RunContext& run, std::size_t level) {
    if (!run.pause->paused.load()) co_return true;
    // Shows which level is being held; -1 is put back on leaving, whether the run was resumed or
    // cancelled.
    run.pause->paused_level.store(static_cast<std::int64_t>(level));
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (run.pause->paused.load() && !run.token.is_cancelled()) {
        // The flag is polled every 2 ms, so both a resume and a cancellation are noticed within
        // about that time.
        timer.expires_after(std::chrono::milliseconds(2));
        co_await timer.async_wait(asio::use_awaitable);
    }
    run.pause->paused_level.store(-1);
    co_return !run.token.is_cancelled();
}

}  // namespace

asio::awaitable<std::optional<RuntimeFailure>> execute_levels(RunContext& run) {
    const Workflow& wf = *run.workflow;
    const RuntimeConfig& cfg = run.runtime.config();
    std::optional<RuntimeFailure> failure;
    const auto& levels = wf.levels();
    for (std::size_t i = 0; i < levels.size(); ++i) {
        // Leaves through the check after the loop, which returns the cancellation failure.
        if (run.token.is_cancelled()) break;
        if (!co_await pause_gate(run, i)) co_return run.cancelled_failure();
        const auto& level = levels[i];
        if (cfg.debug) {
            VANTIRO_DEBUG(kRuntimeTarget, "executing level", diag::str("run_id", run.run_id), diag::uint("level", i),
                          diag::uint("node_count", level.size()));
        }
        std::vector<NodeJob> jobs;
        jobs.reserve(level.size());
        for (NodeIndex n : level) {
            // Jobs are only collected at this point, so returning here starts no node of this
            // level.
            if (n >= wf.node_count()) {
                co_return RuntimeFailure::internal(fmt::format("node index {} not found in workflow graph", n));
            }
            const WorkflowNode& wn = wf.node(n);
            ValueMap inputs;
            {
                // Covers the lookup and the assembly, which both read the shared map, and is
                // released before anything is awaited.
                std::lock_guard lock(run.outputs->mutex);
                // Outputs that are already present stand for a finished node: it is not run again,
                // and later nodes read the stored outputs.
                if (run.outputs->map.contains(wn.node_id)) {
                    if (cfg.debug) {
                        VANTIRO_DEBUG(kRuntimeTarget, "skipping already-completed node (resume)",
                                      diag::str("run_id", run.run_id), diag::str("node_id", wn.node_id),
                                      diag::uint("level", i));
                    }
                    continue;
                }
                inputs = assemble_node_inputs(wf, n, run.outputs->map, run.inputs);
            }
            const auto incoming = wf.incoming(n);
            // Entry nodes are exempt, so a missing input does not skip them here. A skipped node
            // gets no job and adds no outputs, so nodes that require its outputs can be skipped in
            // turn.
            if (!incoming.empty() && cfg.conditional_execution == ConditionalExecution::SkipBranches &&
                missing_required_input(*wn.node, inputs)) {
                if (cfg.debug) {
                    VANTIRO_DEBUG(kRuntimeTarget, "skipping node: missing required inputs",
                                  diag::str("run_id", run.run_id), diag::str("node_id", wn.node_id));
                }
                continue;
            }
            NodeJob job;
            job.index = n;
            job.level = i;
            job.inputs = std::move(inputs);
            job.timeout = effective_timeout(cfg, wn.node_id);
            job.is_entry = incoming.empty();
            job.connected_inputs.reserve(incoming.size());
            for (const auto& c : incoming) job.connected_inputs.push_back(c.target_input.view());
            std::sort(job.connected_inputs.begin(), job.connected_inputs.end());
            jobs.push_back(std::move(job));
        }

        // A lone job is awaited directly and needs no join. When every node was skipped there are
        // no jobs, and the level counts as done.
        if (jobs.size() == 1) {
            auto only = execute_node(run, std::move(jobs.front()));
            failure = co_await std::move(only);
        } else if (!jobs.empty()) {
            std::vector<asio::awaitable<std::optional<RuntimeFailure>>> executions;
            executions.reserve(jobs.size());
            for (auto& job : jobs) executions.push_back(execute_node(run, std::move(job)));
            auto results = co_await async::join_all(std::move(executions));
            // The level's first failure in list order is the run's.
            for (auto& r : results) {
                if (r) {
                    failure = std::move(r);
                    break;
                }
            }
        }
        // Leaving before the checkpoint means that a level with a failed node is not recorded as
        // finished.
        if (failure) break;

        if (cfg.checkpoint_policy == CheckpointPolicy::PerLevel && run.runtime.checkpoint_store()) {
            NodeOutputs snapshot;
            {
                std::lock_guard lock(run.outputs->mutex);
                // Copied under the lock so that the mutex is not held while the checkpoint is
                // written.
                snapshot = run.outputs->map;
            }
            // i + 1 is the number of levels finished, and so the index of the next one: after
            // level 2 it is 3.
            auto checkpoint = build_checkpoint(run.run_id, wf, run.workflow_hash, std::move(snapshot), run.inputs, i + 1);
            co_await run.runtime.write_checkpoint_best_effort(std::move(checkpoint));
        }
    }
    // Cancellation wins over a failure of the same level and over success.
    if (run.token.is_cancelled()) co_return run.cancelled_failure();
    // Empty when no level failed, which includes a workflow without levels.
    co_return failure;
}

}  // namespace vantiro::core
