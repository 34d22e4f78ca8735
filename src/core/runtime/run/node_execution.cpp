#include <algorithm>
#include <exception>
#include <utility>

#include "base/async/abandoning_race.hpp"
#include "base/async/semaphore.hpp"
#include "base/diag/event.hpp"
#include "base/time/deadline.hpp"
#include "base/time/time_text.hpp"
#include "core/runtime/run/input_assembly.hpp"
#include "core/runtime/run/node_execution.hpp"
#include "core/stores/idempotency_key.hpp"

// GCC 12 misreads the paired operator new/delete of Asio's coroutine frames
// in some coroutines of this file (sanitizer builds).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vantiro::core {

namespace asio = boost::asio;

namespace {

std::optional<Clock::time_point> deadline_after(Clock::time_point now, std::optional<std::chrono::nanoseconds> t) {
    if (!t) return std::nullopt;
    const auto deadline = base::saturating_deadline(now, *t);
    if (deadline == Clock::time_point::max()) return std::nullopt;  // beyond the clock: no deadline in practice
    return deadline;
}

// The strict input check's refusal of a node with a connection: its
// configuration keys that are neither declared nor connected (worked out once
// when the workflow was built), in key order.
std::optional<RuntimeFailure> check_unknown_inputs(const Workflow& wf, const std::string& node_id,
                                                   std::string_view type_name, const Node& node, const NodeJob& job) {
    const std::vector<std::string>& unknown = wf.unknown_config_inputs(job.index);
    if (unknown.empty()) return std::nullopt;
    const auto& params = node.input_params();
    std::vector<std::string> names;
    names.reserve(params.size());
    for (const auto& p : params) names.emplace_back(p.name.view());
    return RuntimeFailure::node_failed(node_id,
                                       NodeError::unknown_parameters(std::string(type_name), unknown, std::move(names)));
}

// The start record of a node in the attached history store.
asio::awaitable<void> append_start_record(RunContext& run, const std::string& node_id, std::string_view type_name,
                                   const std::string& started_at) {
    const auto& history = run.env.history_store();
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
    const RunEnvironment& rt = run.env;
    const auto& history = rt.history_store();
    ValueMap copy = output;
    std::pair<std::uint64_t, std::uint64_t> tallies{0, 0};
    if (const auto* policy = rt.extension<OutputRedactionPolicy>()) tallies = policy->apply(copy);
    NodeHistoryRecord record{node_id,      std::string(type_name), ExecutionStatus::Completed,
                             started_at,   base::utc_now_iso8601(), to_micros(elapsed),
                             std::nullopt, std::move(copy)};
    NodeHistoryRecord sent = record;
    std::string run_id = run.run_id;
    auto appended = co_await history->append_node(std::move(run_id), std::move(sent));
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

// The failure bookkeeping that needs no wait: the counters and the event.
void count_failure(const RunContext& run, const std::string& node_id, std::string_view type_name,
                   const RuntimeFailure& failure) {
    run.env.metrics()->record_node_failed();
    if (run.lifecycle) run.send(NodeFailedEvent{node_id, std::string(type_name), failure.to_string()});
}

// The failure bookkeeping of a node whose execution ended with `failure`.
asio::awaitable<void> record_failure(RunContext& run, const std::string& node_id, std::string_view type_name,
                                     const std::string& started_at, std::chrono::nanoseconds elapsed,
                                     const RuntimeFailure& failure) {
    count_failure(run, node_id, type_name, failure);
    const auto& history = run.env.history_store();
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

// How long a node's cached result answers repeated executions.
constexpr std::uint64_t kIdempotencyTtlSecs = 86400;

constexpr std::string_view kIdempotencyRefused =
    "idempotency refused: this strategy shares one cache namespace across executions and no tenant is declared, "
    "so the cache cannot be shown to be tenant-scoped. The node will execute and its result will NOT be cached. "
    "Declare the tenant via RuntimeBuilder::extension(TenantId(...)) \u2014 a single-tenant deployment may use any "
    "stable value \u2014 or switch to IdempotencyKeyStrategy::ExecutionScoped.";

asio::awaitable<void> write_node_checkpoint(RunContext& run, NodeOutputs snapshot, std::uint64_t level) {
    auto checkpoint =
        build_checkpoint(run.run_id, *run.workflow, run.workflow_hash, std::move(snapshot), run.inputs, level);
    co_await run.env.write_checkpoint_best_effort(std::move(checkpoint));
}

void announce_start(const RunContext& run, const std::string& node_id, std::string_view type_name) {
    if (run.env.config().debug) {
        VANTIRO_DEBUG(kRuntimeTarget, "executing node", diag::str("run_id", run.run_id), diag::str("node_id", node_id));
    }
    if (run.lifecycle) run.send(NodeStartedEvent{node_id, std::string(type_name)});
}

void announce_completion(const RunContext& run, const std::string& node_id, std::string_view type_name,
                         std::chrono::nanoseconds elapsed) {
    if (run.env.config().debug) {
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
        // The entry goes right before the one of the next node in id order
        // that has one, or at the end when none has: no search then.
        auto hint = map.end();
        const std::size_t rank = run.workflow->id_rank(index);
        if (const auto next = run.next_stored(rank)) hint = run.output_entry[run.workflow->nodes_by_id()[*next]];
        // A node's first output (the usual case) is placed in one step; a
        // repeated one replaces its entry.
        NodeOutputs::iterator entry;
        if (run.output_of[index] == nullptr) {
            entry = map.emplace_hint(hint, node_id, std::move(output));
        } else {
            entry = run.output_entry[index];
            entry->second = std::move(output);
        }
        run.output_of[index] = &entry->second;
        run.output_entry[index] = entry;
        run.mark_stored(rank);
        if (snapshot != nullptr) *snapshot = run.outputs->map;
    }
    run.durations[index] = elapsed;
    run.nodes_executed.fetch_add(1, std::memory_order_relaxed);
    run.env.metrics()->record_node_executed();
}

// A node call that owns what it needs (the workflow that owns the node, its
// inputs, its context), so that it may outlive the run when left behind.
asio::awaitable<NodeResult> call_owning(std::shared_ptr<const Workflow> /*keeps the node alive*/, const Node& node,
                                        ValueMap inputs, std::shared_ptr<ExecutionContext> ctx) {
    co_return co_await node.execute(std::move(inputs), *ctx);
}

}  // namespace

void fill_run_context(ExecutionContext& ctx, const RunContext& run) {
    const RunEnvironment& rt = run.env;
    ctx.run_id = run.run_id;
    // A node's token is the run's own: nothing cancels a node apart from its
    // run, so a token of its own per node (a child) would only fire with the
    // run's, at the cost of making and unlinking one per execution.
    ctx.cancellation = run.token;
    ctx.workflow_inputs = run.inputs;
    ctx.soft_time_limit = run.soft_token;
    ctx.debug = rt.config().debug;
    ctx.extensions = rt.extensions();
    ctx.resource_registry = rt.resource_registry();
    ctx.run_signal = run.signal.subscribe();
}

RuntimeFailure node_cancellation_failure(const RunContext& run, const std::string& node_id) {
    if (run.token.is_cancelled()) return run.cancelled_failure();
    return RuntimeFailure::node_failed(node_id, NodeError::cancelled());
}

NodeExecution::NodeExecution(RunContext& run, NodeJob& job, JobSlot& slot, ExecutionContext& ctx) noexcept
    : run_(run), job_(job), slot_(slot), ctx_(ctx), node_(run.workflow->node(job.index)) {}

std::chrono::nanoseconds NodeExecution::elapsed() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - slot_.start);
}

bool NodeExecution::admit() {
    // The node's token is the run's (fill_run_context).
    if (run_.token.is_cancelled()) {
        failure_ = run_.cancelled_failure();
        return false;
    }
    if (run_.env.config().debug || run_.lifecycle) announce_start(run_, node_.node_id, node_.node->type_name());
    return true;
}

bool NodeExecution::records_start() const noexcept { return run_.env.history_store() != nullptr; }

asio::awaitable<void> NodeExecution::record_start() {
    slot_.started_at = base::utc_now_iso8601();
    co_await append_start_record(run_, node_.node_id, node_.node->type_name(), slot_.started_at);
}

void NodeExecution::prepare() {
    ctx_.node_id = node_.node_id;
    ctx_.run_signal = run_.signal.subscribe();  // "changed" counts from the node's start
    slot_.start = Clock::now();
    const RuntimeConfig& config = run_.env.config();
    if (config.idempotency_strategy.kind == IdempotencyKeyStrategy::Kind::None ||
        config.idempotency_exempt_types.contains(node_.node->type_name())) {
        return;
    }
    const auto* tenant = run_.env.extension<TenantId>();
    auto outcome = generate_idempotency_key(config.idempotency_strategy, tenant ? &tenant->value : nullptr,
                                            run_.workflow_hash, run_.run_id, node_.node_id, job_.inputs, node_.config);
    if (outcome.refused()) {
        VANTIRO_WARN(kRuntimeTarget, kIdempotencyRefused, diag::str("run_id", run_.run_id),
                     diag::str("node_id", node_.node_id),
                     diag::str("strategy", idempotency_strategy_kind(config.idempotency_strategy)));
    } else if (const std::string* key = outcome.key()) {
        idempotency_key_ = *key;
    }
}

bool NodeExecution::looks_up() const noexcept {
    return idempotency_key_.has_value() && run_.env.idempotency_store() != nullptr;
}

asio::awaitable<bool> NodeExecution::answer_from_cache() {
    auto found = co_await run_.env.idempotency_store()->get(*idempotency_key_);
    if (!found || !*found) co_return false;  // a failed lookup is a miss
    if (run_.env.config().debug) {
        VANTIRO_DEBUG(kRuntimeTarget, "idempotency hit: using cached result", diag::str("run_id", run_.run_id),
                      diag::str("node_id", node_.node_id), diag::str("idempotency_key", *idempotency_key_));
    }
    const auto took = elapsed();
    if (run_.lifecycle) run_.send(NodeCompletedEvent{node_.node_id, std::string(node_.node->type_name()), took});
    store_output(run_, job_.index, node_.node_id, std::move(**found), took, nullptr);
    co_return true;
}

bool NodeExecution::check_inputs() {
    // Only a node whose configuration holds a key it refuses can fail the
    // check (see unknown_config_inputs): that is asked first, before the node.
    if (run_.env.config().reject_unknown_inputs && !job_.is_entry &&
        !run_.workflow->unknown_config_inputs(job_.index).empty() && !node_.node->input_params().empty() &&
        !job_.inputs.empty()) {
        failure_ = check_unknown_inputs(*run_.workflow, node_.node_id, node_.node->type_name(), *node_.node, job_);
        if (failure_) return false;
    }
    return true;
}

// A time limit must hold even for a call that blocks its thread or ignores
// cancellation: such a call runs as its own operation, raced against its
// deadline, and is left behind when it loses.
asio::awaitable<void> NodeExecution::call_timed() {
    const auto deadline = deadline_after(slot_.start, job_.timeout);
    auto shared_ctx = std::make_shared<ExecutionContext>(ctx_);
    auto token = ctx_.cancellation;
    auto race = async::race_abandoning(
        call_owning(run_.workflow, *node_.node, std::move(job_.inputs), std::move(shared_ctx)), std::move(token),
        deadline);
    auto outcome = co_await std::move(race);
    using End = async::AbandoningOutcome<NodeResult>::End;
    switch (outcome.end) {
    case End::Completed:
        result_ = std::move(outcome.value);
        break;
    case End::TimedOut:
        failure_ = RuntimeFailure::node_failed(ctx_.node_id, NodeError::timeout(*job_.timeout));
        break;
    case End::Cancelled:
        failure_ = node_cancellation_failure(run_, ctx_.node_id);
        break;
    }
}

std::optional<NodeTask> NodeExecution::start_call() {
    if (ctx_.cancellation.is_cancelled()) {
        failure_ = node_cancellation_failure(run_, ctx_.node_id);
        return std::nullopt;
    }
    return node_.node->execute(std::move(job_.inputs), ctx_);
}

void NodeExecution::settle(std::optional<NodeResult> result, std::exception_ptr error) {
    if (ctx_.cancellation.is_cancelled()) {
        // The cancellation fired while the call ran: it wins the race.
        failure_ = node_cancellation_failure(run_, ctx_.node_id);
    } else if (error) {
        std::rethrow_exception(error);
    } else {
        result_ = std::move(result);
    }
}

bool NodeExecution::completion_waits() const noexcept {
    return run_.env.history_store() != nullptr || run_.env.config().checkpoint_policy == CheckpointPolicy::PerNode ||
           looks_up();
}

void NodeExecution::take_error_result() {
    if (result_ && !result_->has_value()) failure_ = node_error_failure(node_.node_id, std::move(*result_));
}

void NodeExecution::complete() {
    take_error_result();
    const auto took = elapsed();
    if (failure_) {
        count_failure(run_, node_.node_id, node_.node->type_name(), *failure_);
        return;
    }
    if (run_.env.config().debug || run_.lifecycle) {
        announce_completion(run_, node_.node_id, node_.node->type_name(), took);
    }
    store_output(run_, job_.index, node_.node_id, std::move(*result_).value(), took, nullptr);
}

asio::awaitable<void> NodeExecution::complete_recorded() {
    const std::string& node_id = node_.node_id;
    const std::string_view type_name = node_.node->type_name();
    take_error_result();
    const auto took = elapsed();
    if (failure_) {
        co_await record_failure(run_, node_id, type_name, slot_.started_at, took, *failure_);
        co_return;
    }
    if (run_.env.config().debug || run_.lifecycle) announce_completion(run_, node_id, type_name, took);
    if (run_.env.history_store()) {
        co_await record_completion(run_, node_id, type_name, slot_.started_at, result_->value(), took);
    }
    if (looks_up()) co_await cache_result(result_->value());
    if (run_.env.config().checkpoint_policy != CheckpointPolicy::PerNode) {
        store_output(run_, job_.index, node_id, std::move(*result_).value(), took, nullptr);
    } else {
        NodeOutputs snapshot;
        store_output(run_, job_.index, node_id, std::move(*result_).value(), took, &snapshot);
        co_await write_node_checkpoint(run_, std::move(snapshot), job_.level);
    }
}

asio::awaitable<void> NodeExecution::cache_result(const ValueMap& output) {
    auto stored = co_await run_.env.idempotency_store()->put(*idempotency_key_, node_.node_id, run_.workflow_hash,
                                                             output, kIdempotencyTtlSecs);
    if (!stored) {
        VANTIRO_WARN(kRuntimeTarget, "failed to store idempotency result (best-effort, continuing)",
                     diag::str("run_id", run_.run_id), diag::str("node_id", node_.node_id),
                     diag::str("idempotency_key", *idempotency_key_), diag::display("error", stored.error()));
    }
}

asio::awaitable<void> NodeExecution::finish_left_behind(RunContext& run, const NodeJob& job, const JobSlot& slot,
                                                        const RuntimeFailure& failure) {
    const WorkflowNode& wn = run.workflow->node(job.index);
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - slot.start);
    co_await record_failure(run, wn.node_id, wn.node->type_name(), slot.started_at, took, failure);
}

}  // namespace vantiro::core
