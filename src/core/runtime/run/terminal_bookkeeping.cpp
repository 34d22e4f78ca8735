/*
 * Records how a run ended in whichever stores are attached, in a fixed order: dead letter queue,
 * execution record, history record, then the checkpoint purge. The outcome settles the stored
 * status, whether a dead letter is due and whether checkpoints are deleted, and the records share
 * one end instant and one error text. A store call that returns an error is logged and the next
 * step still runs, so the caller gets no result to check.
 */
#include "base/diag/event.hpp"
#include "base/time/time_text.hpp"
#include "core/runtime/run/run_context.hpp"

namespace vantiro::core {

namespace asio = boost::asio;

namespace {

// Several outcomes share a status: both cancellations become Cancelled, while Failed and TimedOut
// fall to the default. The exact outcome survives in the execution record's metadata.
ExecutionStatus status_of(TerminalOutcome outcome) {
    switch (outcome) {
    case TerminalOutcome::Completed: return ExecutionStatus::Completed;
    case TerminalOutcome::CancelledByRequest:
    case TerminalOutcome::CancelledByDrain: return ExecutionStatus::Cancelled;
    default: return ExecutionStatus::Failed;
    }
}

// A run cancelled by a drain counts as unfinished work and is queued; one cancelled on request, or
// completed, is not.
bool goes_to_dead_letters(TerminalOutcome outcome) {
    return outcome == TerminalOutcome::Failed || outcome == TerminalOutcome::TimedOut ||
           outcome == TerminalOutcome::CancelledByDrain;
}

}  // namespace

// Both arguments are references used after suspension points, so the caller must keep them alive
// until the awaitable finishes.
asio::awaitable<void> record_terminal_transition(RunContext& run, const TerminalArgs& args) {
    const RunEnvironment& rt = run.env;
    const RuntimeConfig& cfg = rt.config();
    // The end instant and the error as text, for the records below only.
    const bool records = rt.execution_store() || rt.history_store() || rt.dead_letter_queue();
    // Taken before the first co_await, so a slow store cannot shift the end time and every record
    // carries the same value.
    const std::string completed_at = records ? base::utc_now_iso8601() : std::string();
    std::optional<std::string> error_text;
    if (records && args.failure != nullptr) error_text = args.failure->to_string();
    // Both conditions are needed: a run cancelled by a drain keeps its checkpoints even when
    // purging is configured.
    const bool purge = args.outcome == TerminalOutcome::CancelledByRequest && cfg.purge_cancelled_checkpoints;
    const std::string_view outcome_name = terminal_outcome_name(args.outcome);
    const ExecutionStatus status = status_of(args.outcome);

    if (cfg.debug) {
        VANTIRO_DEBUG(kRuntimeTarget, "recording terminal transition", diag::str("run_id", run.run_id),
                      diag::str("outcome", outcome_name), diag::boolean("reattach", false));
    }

    if (goes_to_dead_letters(args.outcome)) {
        if (const auto& dlq = rt.dead_letter_queue()) {
            NodeOutputs copy;
            {
                // The outputs are also reachable through the run's registry entry, so they are
                // copied under the lock, not moved. The block ends before the push: a coroutine
                // may resume on another thread, and a std::mutex must be unlocked by the thread
                // that locked it.
                std::lock_guard lock(run.outputs->mutex);
                copy = run.outputs->map;
            }
            DeadLetterEntry entry;
            entry.run_id = run.run_id;
            entry.workflow_hash = run.workflow_hash;
            // Without a failure the dead letter gets an empty error string, whereas the execution
            // and history records keep an empty optional.
            entry.error = error_text.value_or(std::string());
            entry.failed_at = completed_at;
            if (cfg.redact_dead_letter_outputs) {
                // Without a redaction policy nothing of the run's data leaves it.
                const auto* policy = rt.extension<OutputRedactionPolicy>();
                // Redaction rewrites the private copy, leaving the run's own outputs untouched. In
                // this mode the entry's inputs are never filled, with or without a policy.
                if (policy != nullptr && !policy->empty()) {
                    for (auto& [node_id, output] : copy) (void)policy->apply(output);
                    entry.partial_results = std::move(copy);
                }
            } else {
                entry.inputs = run.inputs;
                entry.partial_results = std::move(copy);
            }
            auto pushed = co_await dlq->push(std::move(entry));
            if (!pushed) {
                rt.metrics()->record_dlq_push_failed();
                VANTIRO_ERROR(kRuntimeTarget,
                              "failed to push terminal execution to the dead letter queue: this run is NOT on the "
                              "retry surface",
                              diag::str("run_id", run.run_id), diag::str("outcome", outcome_name),
                              diag::str("error", pushed.error()));
            }
        }
    }

    if (const auto& store = rt.execution_store()) {
        TextMap metadata;
        // Three results are possible: an error, success without a row, or an existing row. Only
        // the last supplies metadata to merge over; its keys, such as an earlier kill marker,
        // survive unless overwritten below.
        auto prior = co_await store->get(run.run_id);
        if (!prior) {
            VANTIRO_ERROR(kRuntimeTarget,
                          "execution_store.get(terminal) failed: the record below REPLACES the prior row's metadata "
                          "instead of merging over it. Any kill marker on this run_id is lost, and a later resume of "
                          "a pre-kill checkpoint will not be refused",
                          diag::str("run_id", run.run_id), diag::str("operation", "get"),
                          diag::display("error", prior.error()));
        } else if (*prior) {
            metadata = std::move((*prior)->metadata);
        }
        // Later writes win: prior row, then this run's metadata, then the vantiro_ keys. If the
        // row has a=1 and the run has a=2, then a=2 is stored, and run metadata cannot override
        // the keys set below.
        for (const auto& [key, value] : args.run_metadata) metadata.insert_or_assign(key, value);
        metadata.insert_or_assign("vantiro_terminal_outcome", std::string(outcome_name));
        // Holds the decision to purge, not its result, since the deletion runs only after this
        // record is written.
        metadata.insert_or_assign("vantiro_checkpoint_purged", purge ? "true" : "false");
        if (purge) metadata.insert_or_assign("vantiro_run_killed_at", completed_at);
        // Aggregate initialization goes by position, so this order must match the fields of
        // ExecutionRecord. The error text is copied because the history record needs it too.
        ExecutionRecord terminal{run.run_id,     run.workflow_hash, status,     args.started_at, completed_at,
                                 args.elapsed_us, args.node_count,  error_text, std::move(metadata)};
        auto written = co_await store->record(std::move(terminal));
        if (!written) {
            VANTIRO_WARN(kRuntimeTarget, "execution_store.record(terminal) failed; continuing",
                         diag::str("run_id", run.run_id), diag::str("outcome", outcome_name),
                         diag::display("error", written.error()));
        }
    }

    if (const auto& history = rt.history_store()) {
        WorkflowHistoryRecord record;
        {
            // Node records and both classification counters are copied under one lock, so they
            // belong to the same moment.
            std::lock_guard lock(run.history.mutex);
            record.nodes = run.history.records;
            record.classification_first = run.history.first;
            record.classification_second = run.history.second;
        }
        record.run_id = run.run_id;
        record.workflow_hash = run.workflow_hash;
        record.status = status;
        record.started_at = args.started_at;
        record.completed_at = completed_at;
        record.duration_us = args.elapsed_us;
        if (const auto* tenant = rt.extension<TenantId>()) record.tenant_id = tenant->value;
        if (const auto* agent = rt.extension<AgentId>()) record.agent_id = agent->value;
        record.error = error_text;
        record.node_count = args.node_count;
        // Only the run's own metadata goes in here; the prior row's keys and the vantiro_ keys
        // stay in the execution record.
        record.metadata = args.run_metadata;
        auto written = co_await history->record(std::move(record));
        if (!written) {
            VANTIRO_WARN(kRuntimeTarget, "history_store.record(terminal) failed; continuing",
                         diag::str("run_id", run.run_id), diag::str("operation", "record"),
                         diag::str("outcome", outcome_name), diag::display("error", written.error()));
        }
    }

    // Comes last, so the attempt to store the kill marker precedes the deletion of the payload.
    if (purge) {
        if (const auto& checkpoints = rt.checkpoint_store()) {
            auto deleted = co_await checkpoints->delete_run(run.run_id);
            if (deleted) {
                if (cfg.debug) {
                    VANTIRO_DEBUG(kRuntimeTarget, "purged the cancelled run's checkpoint payload",
                                  diag::str("run_id", run.run_id), diag::uint("checkpoints_deleted", *deleted));
                }
            } else {
                rt.metrics()->record_checkpoint_purge_failed();
                VANTIRO_ERROR(kRuntimeTarget,
                              "checkpoint purge FAILED: this run was cancelled and its checkpoint payload \u2014 every "
                              "completed node's full output plus the raw workflow inputs \u2014 is still in the "
                              "checkpoint store, and still resumable. Re-run the purge or delete the run's "
                              "checkpoints out of band.",
                              diag::str("run_id", run.run_id), diag::display("error", deleted.error()));
            }
        }
    }
}

}  // namespace vantiro::core
