#include <algorithm>
#include <utility>

#include "base/async/semaphore.hpp"
#include "base/diag/event.hpp"
#include "base/time/time_text.hpp"
#include "core/runtime/node_race.hpp"
#include "core/runtime/run_state.hpp"

namespace vantiro::core {

namespace asio = boost::asio;

namespace {

RuntimeFailure cancellation_failure(const RunContext& run, const std::string& node_id) {
    if (run.token.is_cancelled()) return run.cancelled_failure();
    return RuntimeFailure::node_failed(node_id, NodeError::cancelled());
}

std::optional<Clock::time_point> deadline_after(Clock::time_point now, std::optional<std::chrono::nanoseconds> t) {
    if (!t) return std::nullopt;
    const auto room = Clock::time_point::max() - now;
    if (*t >= room) return std::nullopt;  // beyond the clock: no deadline in practice
    return now + std::chrono::duration_cast<Clock::duration>(*t);
}

// Input names that are neither declared nor connected, in key order.
std::optional<RuntimeFailure> check_unknown_inputs(const std::string& node_id, std::string_view type_name,
                                                   const Node& node, const NodeJob& job) {
    const auto& params = node.input_params();
    std::vector<std::string> unknown;
    for (const auto& [key, value] : job.inputs) {
        const std::string_view name = key.view();
        const bool declared =
            std::any_of(params.begin(), params.end(), [&](const ParamDef& p) { return p.name.view() == name; });
        if (declared || std::binary_search(job.connected_inputs.begin(), job.connected_inputs.end(), name)) continue;
        unknown.emplace_back(name);
    }
    if (unknown.empty()) return std::nullopt;
    std::vector<std::string> names;
    names.reserve(params.size());
    for (const auto& p : params) names.emplace_back(p.name.view());
    return RuntimeFailure::node_failed(
        node_id, NodeError::unknown_parameters(std::string(type_name), std::move(unknown), std::move(names)));
}

}  // namespace

asio::awaitable<std::optional<RuntimeFailure>> execute_node(RunContext& run, NodeJob job) {
    Runtime& rt = run.runtime;
    const RuntimeConfig& cfg = rt.config();
    // The permit is held through all bookkeeping below, on every path.
    async::Semaphore::Permit permit;
    if (auto free = rt.node_semaphore().try_acquire()) {
        permit = std::move(*free);
    } else {
        permit = co_await rt.node_semaphore().acquire();
    }

    const WorkflowNode& wn = run.workflow->node(job.index);
    const std::string& node_id = wn.node_id;
    auto token = run.token.child();
    if (token.is_cancelled()) co_return cancellation_failure(run, node_id);

    const bool debug = cfg.debug;
    if (debug) {
        VANTIRO_DEBUG(kRuntimeTarget, "executing node", diag::str("run_id", run.run_id), diag::str("node_id", node_id));
    }
    const std::string_view type_name = wn.node->type_name();
    if (run.lifecycle) run.send(NodeStartedEvent{node_id, std::string(type_name)});

    const auto& history = rt.history_store();
    std::string started_at;
    if (history) {
        started_at = base::utc_now_iso8601();
        NodeHistoryRecord start{node_id, std::string(type_name), ExecutionStatus::Running, started_at, {}, {}, {}, {}};
        auto appended = co_await history->append_node(run.run_id, std::move(start));
        if (!appended) {
            VANTIRO_WARN(kRuntimeTarget, "history_store.append_node(start) failed; continuing",
                         diag::str("run_id", run.run_id), diag::str("node_id", node_id),
                         diag::str("operation", "append_node"), diag::display("error", appended.error()));
        }
    }

    auto ctx = std::make_shared<ExecutionContext>();
    ctx->run_id = run.run_id;
    ctx->node_id = node_id;
    ctx->cancellation = token;
    ctx->workflow_inputs = run.inputs;
    ctx->soft_time_limit = run.soft_token;
    ctx->debug = debug;
    ctx->extensions = rt.extensions();
    ctx->resource_registry = rt.resource_registry();
    ctx->run_signal = run.signal.subscribe();

    const auto start = Clock::now();

    if (cfg.reject_unknown_inputs && !job.is_entry && !wn.node->input_params().empty() && !job.inputs.empty()) {
        if (auto refused = check_unknown_inputs(node_id, type_name, *wn.node, job)) co_return refused;
    }

    const auto deadline = deadline_after(start, job.timeout);
    auto outcome = co_await race_node_call(run.workflow, *wn.node, std::move(job.inputs), std::move(ctx), token,
                                           deadline);
    std::optional<RuntimeFailure> failure;
    ValueMap output;
    switch (outcome.end) {
    case NodeRaceOutcome::End::Completed:
        if (outcome.result->has_value()) {
            output = std::move(*outcome.result).value();
        } else {
            failure = RuntimeFailure::node_failed(node_id, std::move(*outcome.result).error());
        }
        break;
    case NodeRaceOutcome::End::TimedOut:
        failure = RuntimeFailure::node_failed(node_id, NodeError::timeout(*job.timeout));
        break;
    case NodeRaceOutcome::End::Cancelled:
        failure = cancellation_failure(run, node_id);
        break;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);

    if (!failure) {
        if (debug) {
            VANTIRO_DEBUG(kRuntimeTarget, "node completed", diag::str("run_id", run.run_id),
                          diag::str("node_id", node_id), diag::debug("duration", elapsed));
        }
        if (run.lifecycle) run.send(NodeCompletedEvent{node_id, std::string(type_name), elapsed});
        if (history) {
            ValueMap copy = output;
            std::pair<std::uint64_t, std::uint64_t> tallies{0, 0};
            if (const auto* policy = rt.extension<OutputRedactionPolicy>()) tallies = policy->apply(copy);
            NodeHistoryRecord record{node_id,        std::string(type_name), ExecutionStatus::Completed,
                                     started_at,     base::utc_now_iso8601(), to_micros(elapsed),
                                     std::nullopt,   std::move(copy)};
            NodeHistoryRecord sent = record;
            auto appended = co_await history->append_node(run.run_id, std::move(sent));
            if (!appended) {
                VANTIRO_WARN(kRuntimeTarget, "history_store.append_node(complete) failed; continuing",
                             diag::str("run_id", run.run_id), diag::str("node_id", node_id),
                             diag::str("operation", "append_node"), diag::display("error", appended.error()));
            }
            std::lock_guard lock(run.history.mutex);
            run.history.records.push_back(std::move(record));
            run.history.first = run.history.first + tallies.first < run.history.first ? ~0ull : run.history.first + tallies.first;
            run.history.second =
                run.history.second + tallies.second < run.history.second ? ~0ull : run.history.second + tallies.second;
        }
        std::optional<NodeOutputs> snapshot;
        {
            std::lock_guard lock(run.outputs->mutex);
            run.outputs->map.insert_or_assign(node_id, std::move(output));
            if (cfg.checkpoint_policy == CheckpointPolicy::PerNode) snapshot = run.outputs->map;
        }
        {
            std::lock_guard lock(run.durations_mutex);
            run.durations.insert_or_assign(node_id, elapsed);
        }
        run.nodes_executed.fetch_add(1, std::memory_order_relaxed);
        rt.metrics()->record_node_executed();
        if (snapshot) {
            auto checkpoint = build_checkpoint(run.run_id, *run.workflow, run.workflow_hash, std::move(*snapshot),
                                               run.inputs, job.level);
            co_await rt.write_checkpoint_best_effort(std::move(checkpoint));
        }
        co_return std::nullopt;
    }

    rt.metrics()->record_node_failed();
    if (run.lifecycle || history) {
        std::string text = failure->to_string();
        if (run.lifecycle) run.send(NodeFailedEvent{node_id, std::string(type_name), text});
        if (history) {
            const auto status = failure->kind() == RuntimeFailure::Kind::Cancelled ? ExecutionStatus::Cancelled
                                                                                   : ExecutionStatus::Failed;
            NodeHistoryRecord record{node_id,    std::string(type_name), status,          started_at,
                                     base::utc_now_iso8601(), to_micros(elapsed), std::move(text), std::nullopt};
            NodeHistoryRecord sent = record;
            auto appended = co_await history->append_node(run.run_id, std::move(sent));
            if (!appended) {
                VANTIRO_WARN(kRuntimeTarget, "history_store.append_node(failed) failed; continuing",
                             diag::str("run_id", run.run_id), diag::str("node_id", node_id),
                             diag::str("operation", "append_node"), diag::display("error", appended.error()));
            }
            std::lock_guard lock(run.history.mutex);
            run.history.records.push_back(std::move(record));
        }
    }
    co_return failure;
}

}  // namespace vantiro::core
