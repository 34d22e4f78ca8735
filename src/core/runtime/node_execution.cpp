/*
 * Carries one workflow node from admission to its recorded end, in separate steps that share a
 * job, a slot and an end record. Admission comes first, then the optional start record, the
 * preparation that starts the clock, the call, and the settling of a cancelled or throwing call.
 * Completion comes last, in one version that never suspends and one that awaits the history store
 * and checkpoints. It turns a failure found in `end.failure` into counters, events and history;
 * otherwise the output goes into the run's shared map under its mutex.
 */
#include <algorithm>
#include <exception>
#include <utility>

#include "base/async/semaphore.hpp"
#include "base/diag/event.hpp"
#include "base/time/deadline.hpp"
#include "base/time/time_text.hpp"
#include "core/runtime/node_race.hpp"
#include "core/runtime/run_state.hpp"

// GCC 12 misreads the paired operator new/delete of Asio's coroutine frames
// in some coroutines of this file (sanitizer builds).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vantiro::core {

namespace asio = boost::asio;

namespace {

// Two cases give no deadline: no timeout at all, and one so long that the saturated sum reaches
// the end of the clock. With now at 10 s and a timeout of 5 s the result is 15 s.
std::optional<Clock::time_point> deadline_after(Clock::time_point now, std::optional<std::chrono::nanoseconds> t) {
    if (!t) return std::nullopt;
    const auto deadline = base::saturating_deadline(now, *t);
    if (deadline == Clock::time_point::max()) return std::nullopt;  // beyond the clock: no deadline in practice
    return deadline;
}

// Input names that are neither declared nor connected, in key order.
std::optional<RuntimeFailure> check_unknown_inputs(const Workflow& wf, const std::string& node_id,
                                                   std::string_view type_name, const Node& node, const NodeJob& job) {
    const auto& params = node.input_params();
    const auto incoming = wf.incoming(job.index);
    std::vector<std::string> unknown;
    // A node that declares `a` and has a connection into `b`, given the inputs a, b and c, ends up
    // with only c in `unknown`. Connected names count as known even when the node does not declare
    // them.
    for (const auto& [key, value] : job.inputs) {
        const std::string_view name = key.view();
        const bool declared =
            std::any_of(params.begin(), params.end(), [&](const ParamDef& p) { return p.name.view() == name; });
        const bool connected = std::any_of(incoming.begin(), incoming.end(),
                                           [&](const IncomingConnection& c) { return c.target_input.view() == name; });
        if (declared || connected) continue;
        unknown.emplace_back(name);
    }
    if (unknown.empty()) return std::nullopt;
    std::vector<std::string> names;
    names.reserve(params.size());
    for (const auto& p : params) names.emplace_back(p.name.view());
    return RuntimeFailure::node_failed(
        node_id, NodeError::unknown_parameters(std::string(type_name), std::move(unknown), std::move(names)));
}

// The start record of a node in the attached history store.
asio::awaitable<void> record_start(RunContext& run, const std::string& node_id, std::string_view type_name,
                                   const std::string& started_at) {
    // The store is dereferenced without a test, so a history store must be attached before this
    // coroutine runs.
    const auto& history = run.runtime.history_store();
    std::string run_id = run.run_id;
    NodeHistoryRecord start{node_id, std::string(type_name), ExecutionStatus::Running, started_at, {}, {}, {}, {}};
    auto appended = co_await history->append_node(std::move(run_id), std::move(start));
    if (!appended) {
        VANTIRO_WARN(kRuntimeTarget, "history_store.append_node(start) failed; continuing",
                     diag::str("run_id", run.run_id), diag::str("node_id", node_id),
                     diag::str("operation", "append_node"), diag::display("error", appended.error()));
    }
}

// The completion record of a node in the attached history store and the
// run's accumulator; only the history copy of the output is redacted.
asio::awaitable<void> record_completion(RunContext& run, const std::string& node_id, std::string_view type_name,
                                        const std::string& started_at, const ValueMap& output,
                                        std::chrono::nanoseconds elapsed) {
    Runtime& rt = run.runtime;
    const auto& history = rt.history_store();
    ValueMap copy = output;
    // The policy edits the copy in place and returns two tallies, which stay at zero without a
    // policy. `output` itself is untouched, so store_output later hands on the unredacted values.
    std::pair<std::uint64_t, std::uint64_t> tallies{0, 0};
    if (const auto* policy = rt.extension<OutputRedactionPolicy>()) tallies = policy->apply(copy);
    NodeHistoryRecord record{node_id,      std::string(type_name), ExecutionStatus::Completed,
                             started_at,   base::utc_now_iso8601(), to_micros(elapsed),
                             std::nullopt, std::move(copy)};
    // The append consumes its argument, so a second copy is sent and the original is kept for the
    // run's own records below, even if the append fails.
    NodeHistoryRecord sent = record;
    std::string run_id = run.run_id;
    auto appended = co_await history->append_node(std::move(run_id), std::move(sent));
    if (!appended) {
        VANTIRO_WARN(kRuntimeTarget, "history_store.append_node(complete) failed; continuing",
                     diag::str("run_id", run.run_id), diag::str("node_id", node_id),
                     diag::str("operation", "append_node"), diag::display("error", appended.error()));
    }
    // The lock is taken only after the await, so the mutex is not held across a suspension.
    std::lock_guard lock(run.history.mutex);
    run.history.records.push_back(std::move(record));
    // Saturating addition: an unsigned sum that wraps is smaller than what it started from. With
    // first at 2^64 - 2 and a tally of 5 the sum wraps to 3, so the maximum is stored instead.
    run.history.first = run.history.first + tallies.first < run.history.first ? ~0ull : run.history.first + tallies.first;
    run.history.second =
        run.history.second + tallies.second < run.history.second ? ~0ull : run.history.second + tallies.second;
}

// The failure bookkeeping that needs no wait: the counters and the event.
void count_failure(const RunContext& run, const std::string& node_id, std::string_view type_name,
                   const RuntimeFailure& failure) {
    run.runtime.metrics()->record_node_failed();
    if (run.lifecycle) run.send(NodeFailedEvent{node_id, std::string(type_name), failure.to_string()});
}

// The failure bookkeeping of a node whose execution ended with `failure`.
asio::awaitable<void> record_failure(RunContext& run, const std::string& node_id, std::string_view type_name,
                                     const std::string& started_at, std::chrono::nanoseconds elapsed,
                                     const RuntimeFailure& failure) {
    // Counted before any wait, so the counter and the event do not depend on the store and happen
    // even when none is attached.
    count_failure(run, node_id, type_name, failure);
    const auto& history = run.runtime.history_store();
    if (!history) co_return;
    std::string text = failure.to_string();
    const auto status =
        failure.kind() == RuntimeFailure::Kind::Cancelled ? ExecutionStatus::Cancelled : ExecutionStatus::Failed;
    NodeHistoryRecord record{node_id,    std::string(type_name), status,          started_at,
                             base::utc_now_iso8601(), to_micros(elapsed), std::move(text), std::nullopt};
    NodeHistoryRecord sent = record;
    std::string run_id = run.run_id;
    auto appended = co_await history->append_node(std::move(run_id), std::move(sent));
    if (!appended) {
        VANTIRO_WARN(kRuntimeTarget, "history_store.append_node(failed) failed; continuing",
                     diag::str("run_id", run.run_id), diag::str("node_id", node_id),
                     diag::str("operation", "append_node"), diag::display("error", appended.error()));
    }
    std::lock_guard lock(run.history.mutex);
    run.history.records.push_back(std::move(record));
}

// Takes the snapshot by value, so nodes finishing while the checkpoint is written cannot change
// what is saved, and the outputs mutex is not needed here.
asio::awaitable<void> write_node_checkpoint(RunContext& run, NodeOutputs snapshot, std::uint64_t level) {
    auto checkpoint =
        build_checkpoint(run.run_id, *run.workflow, run.workflow_hash, std::move(snapshot), run.inputs, level);
    co_await run.runtime.write_checkpoint_best_effort(std::move(checkpoint));
}

void announce_start(const RunContext& run, const std::string& node_id, std::string_view type_name) {
    if (run.runtime.config().debug) {
        VANTIRO_DEBUG(kRuntimeTarget, "executing node", diag::str("run_id", run.run_id), diag::str("node_id", node_id));
    }
    if (run.lifecycle) run.send(NodeStartedEvent{node_id, std::string(type_name)});
}

void announce_completion(const RunContext& run, const std::string& node_id, std::string_view type_name,
                         std::chrono::nanoseconds elapsed) {
    if (run.runtime.config().debug) {
        VANTIRO_DEBUG(kRuntimeTarget, "node completed", diag::str("run_id", run.run_id), diag::str("node_id", node_id),
                      diag::debug("duration", elapsed));
    }
    if (run.lifecycle) run.send(NodeCompletedEvent{node_id, std::string(type_name), elapsed});
}

RuntimeFailure node_error_failure(const std::string& node_id, NodeResult result) {
    return RuntimeFailure::node_failed(node_id, std::move(result).error());
}

// Records a completed node's output and duration; `snapshot`, when given,
// receives a copy of the outputs map taken under the same lock.
void store_output(RunContext& run, NodeIndex index, const std::string& node_id, ValueMap output,
                  std::chrono::nanoseconds elapsed, NodeOutputs* snapshot) {
    {
        std::lock_guard lock(run.outputs->mutex);
        auto& map = run.outputs->map;
        // The entry goes right after the one of the node before it in id
        // order, or right before the one of the node after it, when that one
        // is there (as it mostly is): no search then.
        auto hint = map.end();
        if (run.facts && index < run.facts->rank.size()) {
            const auto& by_id = run.facts->by_id;
            const std::size_t rank = run.facts->rank[index];
            // With by_id in the order a, b, c and b finishing, its rank is 1. If a is stored, the
            // hint is the entry after a; if only c is stored, it is c itself; with neither it
            // stays end(). A non-null `output_of` is what tells that the neighbour's
            // `output_entry` is set.
            if (rank > 0 && run.output_of[by_id[rank - 1]] != nullptr) {
                hint = std::next(run.output_entry[by_id[rank - 1]]);
            } else if (rank + 1 < by_id.size() && run.output_of[by_id[rank + 1]] != nullptr) {
                hint = run.output_entry[by_id[rank + 1]];
            }
        }
        auto entry = map.insert_or_assign(hint, node_id, std::move(output));
        // Both are set under the lock and point into the map, so they hold only as long as the
        // entry stays in place. Later insertions take their hints from them.
        run.output_of[index] = &entry->second;
        run.output_entry[index] = entry;
        // Copied after the insertion, so the snapshot includes this node's own output.
        if (snapshot != nullptr) *snapshot = run.outputs->map;
    }
    run.durations[index] = elapsed;
    run.nodes_executed.fetch_add(1, std::memory_order_relaxed);
    run.runtime.metrics()->record_node_executed();
}

}  // namespace

// Fills the part of the context that is not specific to a node. prepare_call must follow to set
// node_id and the cancellation token, and it replaces run_signal with a fresh subscription.
void fill_run_context(ExecutionContext& ctx, const RunContext& run) {
    const Runtime& rt = run.runtime;
    ctx.run_id = run.run_id;
    ctx.workflow_inputs = run.inputs;
    ctx.soft_time_limit = run.soft_token;
    ctx.debug = rt.config().debug;
    ctx.extensions = rt.extensions();
    ctx.resource_registry = rt.resource_registry();
    ctx.run_signal = run.signal.subscribe();
}

// Tells a run-wide cancellation from one that fired on the node alone: the run's failure wins when
// its token has fired, otherwise only this node is reported as cancelled.
RuntimeFailure node_cancellation_failure(const RunContext& run, const std::string& node_id) {
    if (run.token.is_cancelled()) return run.cancelled_failure();
    return RuntimeFailure::node_failed(node_id, NodeError::cancelled());
}

// False means the node must not run: `end.failure` is set, and no counter, event or history record
// has been written here.
bool admit_node(RunContext& run, const NodeJob& job, NodeJobEnd& end) {
    // The node's token is a child of the run's: fired exactly when the run's is.
    if (run.token.is_cancelled()) {
        end.failure = run.cancelled_failure();
        return false;
    }
    const WorkflowNode& wn = run.workflow->node(job.index);
    if (run.runtime.config().debug || run.lifecycle) announce_start(run, wn.node_id, wn.node->type_name());
    return true;
}

asio::awaitable<void> record_node_start(RunContext& run, const NodeJob& job, JobSlot& slot) {
    const WorkflowNode& wn = run.workflow->node(job.index);
    // Kept in the slot because the completion or failure record repeats the same start time.
    slot.started_at = base::utc_now_iso8601();
    co_await record_start(run, wn.node_id, wn.node->type_name(), slot.started_at);
}

bool prepare_call(RunContext& run, const NodeJob& job, JobSlot& slot, ExecutionContext& ctx, NodeJobEnd& end) {
    const WorkflowNode& wn = run.workflow->node(job.index);
    ctx.node_id = wn.node_id;
    ctx.cancellation = run.token.child();
    ctx.run_signal = run.signal.subscribe();  // "changed" counts from the node's start
    // The zero point for both the elapsed time and the deadline in timed_node_call. It precedes
    // the input check, so a rejected node still gets a meaningful duration.
    slot.start = Clock::now();
    // Entry nodes are exempt, as are nodes that declare no parameters, which would otherwise have
    // each unconnected input rejected.
    if (run.runtime.config().reject_unknown_inputs && !job.is_entry && !wn.node->input_params().empty() &&
        !job.inputs.empty()) {
        end.failure = check_unknown_inputs(*run.workflow, wn.node_id, wn.node->type_name(), *wn.node, job);
        if (end.failure) return false;
    }
    return true;
}

// A time limit must hold even for a call that blocks its thread or ignores
// cancellation: such a call runs as its own operation, raced against its
// deadline, and is left behind when it loses.
asio::awaitable<void> timed_node_call(RunContext& run, NodeJob& job, const JobSlot& slot, const ExecutionContext& ctx,
                                      std::optional<NodeResult>& result, NodeJobEnd& end) {
    const auto deadline = deadline_after(slot.start, job.timeout);
    // The call may outlive this wait, so it gets a context of its own with shared ownership
    // instead of a reference to `ctx`. The inputs are moved out too, so `job.inputs` must not be
    // read afterwards.
    auto shared_ctx = std::make_shared<ExecutionContext>(ctx);
    auto token = ctx.cancellation;
    auto race = race_node_call(run.workflow, *run.workflow->node(job.index).node, std::move(job.inputs),
                               std::move(shared_ctx), std::move(token), deadline);
    auto outcome = co_await std::move(race);
    switch (outcome.end) {
    case NodeRaceOutcome::End::Completed:
        result = std::move(outcome.result);
        break;
    case NodeRaceOutcome::End::TimedOut:
        end.failure = RuntimeFailure::node_failed(ctx.node_id, NodeError::timeout(*job.timeout));
        break;
    case NodeRaceOutcome::End::Cancelled:
        end.failure = node_cancellation_failure(run, ctx.node_id);
        break;
    }
}

void settle_call(const RunContext& run, const ExecutionContext& ctx, std::optional<NodeResult>& result,
                 std::exception_ptr error, NodeJobEnd& end) {
    // Checked before the error, so an exception thrown by a cancelled call is dropped and reported
    // as a cancellation. A finished result is discarded as well.
    if (ctx.cancellation.is_cancelled()) {
        // The cancellation fired while the call ran: it wins the race.
        result.reset();
        end.failure = node_cancellation_failure(run, ctx.node_id);
    } else if (error) {
        std::rethrow_exception(error);
    }
}

// True when completion has something to await: a history append or a per-node checkpoint.
// complete_node does neither, so such a run needs complete_node_recorded.
bool completion_waits(const RunContext& run) {
    return run.runtime.history_store() != nullptr || run.runtime.config().checkpoint_policy == CheckpointPolicy::PerNode;
}

void complete_node(RunContext& run, const NodeJob& job, const JobSlot& slot, std::optional<NodeResult>& result,
                   NodeJobEnd& end) {
    const WorkflowNode& wn = run.workflow->node(job.index);
    // From here on either `end.failure` is set or `result` must hold a value, because the success
    // path unwraps it without a test.
    if (result && !result->has_value()) end.failure = node_error_failure(wn.node_id, std::move(*result));
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - slot.start);
    if (end.failure) {
        count_failure(run, wn.node_id, wn.node->type_name(), *end.failure);
        return;
    }
    if (run.runtime.config().debug || run.lifecycle) announce_completion(run, wn.node_id, wn.node->type_name(), elapsed);
    store_output(run, job.index, wn.node_id, std::move(*result).value(), elapsed, nullptr);
}

asio::awaitable<void> complete_node_recorded(RunContext& run, const NodeJob& job, const JobSlot& slot,
                                             std::optional<NodeResult>& result, NodeJobEnd& end) {
    const WorkflowNode& wn = run.workflow->node(job.index);
    const std::string& node_id = wn.node_id;
    const std::string_view type_name = wn.node->type_name();
    if (result && !result->has_value()) end.failure = node_error_failure(node_id, std::move(*result));
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - slot.start);
    if (end.failure) {
        co_await record_failure(run, node_id, type_name, slot.started_at, elapsed, *end.failure);
        co_return;
    }
    if (run.runtime.config().debug || run.lifecycle) announce_completion(run, node_id, type_name, elapsed);
    if (run.runtime.history_store()) {
        // Must come before store_output, which moves the output out of `result`; the other way
        // round the history would copy a moved-from value.
        co_await record_completion(run, node_id, type_name, slot.started_at, result->value(), elapsed);
    }
    if (run.runtime.config().checkpoint_policy != CheckpointPolicy::PerNode) {
        store_output(run, job.index, node_id, std::move(*result).value(), elapsed, nullptr);
    } else {
        // The snapshot is taken under the outputs lock but written after its release, so a slow
        // checkpoint does not block other nodes from storing their outputs.
        NodeOutputs snapshot;
        store_output(run, job.index, node_id, std::move(*result).value(), elapsed, &snapshot);
        co_await write_node_checkpoint(run, std::move(snapshot), job.level);
    }
}

// Ends a node with a failure the caller supplies, needing only the start values in the slot. No
// output is stored, and the elapsed time runs up to this call, not to the end of any work left
// behind.
asio::awaitable<void> finish_left_behind(RunContext& run, const NodeJob& job, const JobSlot& slot,
                                         const RuntimeFailure& failure) {
    const WorkflowNode& wn = run.workflow->node(job.index);
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - slot.start);
    co_await record_failure(run, wn.node_id, wn.node->type_name(), slot.started_at, elapsed, failure);
}

}  // namespace vantiro::core
