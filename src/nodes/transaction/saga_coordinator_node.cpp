// SagaCoordinatorNode: starts sagas, records completed and failed steps,
// aborts, reports, and compensates the completed steps of a failed saga,
// newest first. Sagas live in the process-wide saga table, so any coordinator
// of the process works on any saga. When the run attaches a snapshot store,
// every operation but "get_status" saves the saga's snapshot afterwards;
// saving is best effort.
#include <algorithm>

#include <fmt/format.h>

#include "base/diag/event.hpp"
#include "base/hash/hash.hpp"
#include "base/time/time_text.hpp"
#include "core/node_api/execution_context.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/transaction/saga_snapshot.hpp"
#include "nodes/transaction/saga_step.hpp"
#include "nodes/transaction/saga_tables.hpp"
#include "nodes/transaction/transaction_nodes.hpp"

namespace vantiro::nodes::transaction {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

constexpr std::string_view kTarget = "vantiro_nodes::transaction::saga_coordinator";
// Text for the error on an unknown operation. It has to be kept in step with the comparisons in
// run_operation, which do not read it.
constexpr std::string_view kOperations = "one of: start, step_complete, step_failed, abort, get_status";

std::vector<core::ParamDef> coordinator_inputs() {
    return {
        port("operation", ParamType::of(ParamKind::String), true, {},
             "Operation: start, step_complete, step_failed, abort, get_status"),
        port("saga_id", ParamType::of(ParamKind::String), false, {}, "Saga ID (auto-generated on start)"),
        port("steps", ParamType::array_of(ParamKind::Object), false, {}, "Ordered step configurations for start"),
        port("step_id", ParamType::of(ParamKind::String), false, {}, "Step ID for step_complete/step_failed"),
        port("step_result", ParamType::of(ParamKind::Object), false, {}, "Result from step execution"),
    };
}

std::vector<core::ParamDef> coordinator_outputs() {
    return {
        port("saga_id", ParamType::of(ParamKind::String), false, {}, "Saga identifier"),
        port("status", ParamType::of(ParamKind::String), false, {}, "Current saga status"),
        port("completed_steps", ParamType::array_of(ParamKind::String), false, {}, "List of completed step IDs"),
        port("failed_step", ParamType::of(ParamKind::String), false, {}, "ID of the failed step"),
        port("compensation_results", ParamType::array_of(ParamKind::Object), false, {},
             "Results from compensation actions"),
    };
}

// Builds the one output shape that every successful operation returns. execute() relies on saga_id
// being present as a string. The failed step is null until one is recorded.
ValueMap saga_output(const SagaRecord& r) {
    ValueMap out;
    out.insert_or_assign("saga_id", Value(r.saga_id));
    out.insert_or_assign("status", Value(saga_status_text(r.status)));
    ValueArray completed;
    for (const auto& id : r.completed_steps) completed.emplace_back(id);
    out.insert_or_assign("completed_steps", Value(std::move(completed)));
    out.insert_or_assign("failed_step", r.failed_step ? Value(*r.failed_step) : Value());
    out.insert_or_assign("compensation_results", Value(r.compensation_results));
    return out;
}

NodeError not_found(const std::string& id) {
    return NodeError::execution_failed(fmt::format("saga '{}' not found", id));
}

// Checks every step before anything is stored, so one bad step leaves no partial saga behind. The
// id is always a new one; a saga_id passed with "start" is not used.
NodeOutcome<ValueMap> start_saga(const ValueArray& steps) {
    if (steps.empty()) {
        return base::unexpected(
            NodeError::invalid_input("steps", "non-empty array of step configurations", "empty array"));
    }
    SagaRecord record;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Value& step = steps[i];
        const Value* id = step.is_object() ? step.as_object().find("step_id") : nullptr;
        // The index in the error counts from zero: a third step without a string id is reported as
        // steps[2].step_id.
        if (id == nullptr || !id->is_string()) {
            return base::unexpected(
                NodeError::invalid_input(fmt::format("steps[{}].step_id", i), "string", "missing or non-string"));
        }
        // The id was found inside an object, so the step is known to be one here. Both actions are
        // optional and become an empty object when absent; they are copied as they are, without
        // checking their form.
        const Value* action = step.as_object().find("action");
        const Value* compensate = step.as_object().find("compensate_action");
        record.steps.push_back({std::string(id->as_string()), action ? *action : Value(ValueMap{}),
                                compensate ? *compensate : Value(ValueMap{})});
    }
    record.saga_id = base::Uuid::v4().to_string();
    // The output and the key are built before the record is moved into the table and can no longer
    // be read.
    ValueMap out = saga_output(record);
    const std::string key = record.saga_id;
    auto put = saga_table().put(key, std::move(record));
    if (!put) return base::unexpected(std::move(put.error()));
    return out;
}

// Records a step as done in one table update, so the status check, the append and the possible
// move to Completed cannot be split by another call on the same saga.
NodeOutcome<ValueMap> complete_step(const std::string& saga_id, const std::string& step_id) {
    auto done = saga_table().update(saga_id, [&](SagaRecord& r) -> NodeOutcome<ValueMap> {
        if (r.status != SagaRecordStatus::Executing) {
            return base::unexpected(NodeError::execution_failed(fmt::format(
                "cannot complete step on saga '{}': status is '{}'", saga_id, saga_status_text(r.status))));
        }
        // Reporting the same step twice leaves the list as it was. This keeps the count below
        // right and stops a step from being compensated twice. The order of first reports is kept,
        // because compensation walks it backwards.
        if (std::find(r.completed_steps.begin(), r.completed_steps.end(), step_id) == r.completed_steps.end()) {
            r.completed_steps.push_back(step_id);
        }
        // With three configured steps, the third distinct id recorded ends the saga. Later
        // step_complete calls are then refused, as the status is no longer Executing.
        if (r.completed_steps.size() == r.steps.size()) r.status = SagaRecordStatus::Completed;
        return saga_output(r);
    });
    if (!done) return base::unexpected(not_found(saga_id));
    return std::move(*done);
}

// Changes the status only and runs no compensation; that happens on step_failed alone. A saga that
// is compensating or already ended is refused with an error.
NodeOutcome<ValueMap> abort_saga(const std::string& saga_id) {
    auto done = saga_table().update(saga_id, [&](SagaRecord& r) -> NodeOutcome<ValueMap> {
        if (r.status != SagaRecordStatus::Pending && r.status != SagaRecordStatus::Executing) {
            return base::unexpected(NodeError::execution_failed(
                fmt::format("cannot abort saga '{}': status is '{}'", saga_id, saga_status_text(r.status))));
        }
        r.status = SagaRecordStatus::Aborted;
        return saga_output(r);
    });
    if (!done) return base::unexpected(not_found(saga_id));
    return std::move(*done);
}

NodeOutcome<ValueMap> read_status(const std::string& saga_id) {
    auto got = saga_table().read(saga_id, [](const SagaRecord& r) { return saga_output(r); });
    if (!got) return base::unexpected(not_found(saga_id));
    return std::move(*got);
}

// The saga's compensations, newest completed step first; runs without any
// table lock held.
ValueArray compensate(const std::string& saga_id, const std::vector<std::string>& completed,
                      const std::vector<SagaStepConfig>& steps) {
    // One result object per compensated step, in the order in which the steps were undone.
    ValueArray results;
    // Completed steps a, b, c are undone as c, b, a, so a later step is undone before the ones it
    // may build on.
    for (auto it = completed.rbegin(); it != completed.rend(); ++it) {
        const auto config = std::find_if(steps.begin(), steps.end(),
                                         [&](const SagaStepConfig& s) { return s.step_id == *it; });
        // An id that was reported complete but is not among the configured steps has no compensate
        // action, so it is passed over and gets no result entry.
        if (config == steps.end()) continue;
        const std::string type = descriptor_type(config->compensate_action);
        const StepKey key{saga_id, *it};
        ValueMap result;
        result.insert_or_assign("step_id", Value(*it));
        result.insert_or_assign("compensation_type", Value(type));
        // Starts out as success, so a step that is already registered goes straight on to its
        // compensation.
        NodeOutcome<base::Unit> registered = base::Unit{};
        // A step may have been reported to the coordinator without ever being registered. It is
        // then entered as Completed with the configured compensate action before run_saga_step is
        // called. An existing entry is left untouched.
        if (!saga_step_registry().contains(key)) {
            registered = saga_step_registry().put(
                key, RegisteredStep{*it, saga_id, config->compensate_action, std::nullopt, 0,
                                    RegisteredStepState::Completed});
        }
        SagaStepInput step;
        step.step_id = *it;
        step.saga_id = saga_id;
        step.operation = "compensate";
        // If registering failed, the step is not run; that error takes the place of the run's
        // error and is reported in the same way below.
        auto ran = registered ? run_saga_step(step) : NodeOutcome<ValueMap>(base::unexpected(registered.error()));
        if (ran) {
            const Value* status = ran->find("step_status");
            // Takes the status the step reported and falls back to "compensated" if there is none.
            // The snapshot store looks for exactly that word to decide which steps were undone.
            result.insert_or_assign("status",
                                    status && status->is_string() ? *status : Value("compensated"));
        } else {
            // A failed compensation is logged and written into the results, but the loop goes on,
            // so the older steps still get their turn.
            const std::string error = ran.error().to_string();
            VANTIRO_EVENT(diag::Level::Warn, kTarget, "compensation failed for saga step",
                          diag::str("saga_id", saga_id), diag::str("step_id", *it), diag::str("error", error));
            result.insert_or_assign("status", Value("compensation_failed"));
            result.insert_or_assign("error", Value(error));
        }
        results.emplace_back(std::move(result));
    }
    return results;
}

// Works in three stages: mark the saga and copy what is needed in one update, compensate with the
// table released, then store the results in a second update. The saga shows as Compensating in
// between.
NodeOutcome<ValueMap> fail_step(const std::string& saga_id, const std::string& step_id) {
    struct Taken {
        // Set when the saga was not Executing. The caller then gets the current state as a
        // success, not as an error, and nothing is compensated.
        std::optional<ValueMap> unchanged;
        std::vector<std::string> completed;
        std::vector<SagaStepConfig> steps;
    };
    auto taken = saga_table().update(saga_id, [&](SagaRecord& r) {
        Taken t;
        if (r.status != SagaRecordStatus::Executing) {
            t.unchanged = saga_output(r);
            return t;
        }
        // Leaving Executing in the same update that tested for it means that of two simultaneous
        // step_failed calls only one goes on to compensate; the other finds a different status.
        r.status = SagaRecordStatus::Compensating;
        r.failed_step = step_id;
        // Copies, because the record can be reached only inside the callback while compensation
        // runs after it has returned.
        t.completed = r.completed_steps;
        t.steps = r.steps;
        return t;
    });
    if (!taken) return base::unexpected(not_found(saga_id));
    if (taken->unchanged) return std::move(*taken->unchanged);

    ValueArray results = compensate(saga_id, taken->completed, taken->steps);
    auto done = saga_table().update(saga_id, [&](SagaRecord& r) {
        r.compensation_results = std::move(results);
        // Failed is set once every compensation has been tried, whether or not each one worked;
        // the individual outcomes are in the results.
        r.status = SagaRecordStatus::Failed;
        return saga_output(r);
    });
    // The entry was there for the first update, so its absence now means it left the table during
    // compensation. The separate message tells this apart from an unknown id; the compensations
    // have already run.
    if (!done) {
        return base::unexpected(
            NodeError::execution_failed(fmt::format("saga '{}' disappeared during compensation", saga_id)));
    }
    return std::move(*done);
}

// Builds the snapshot inside the table read and returns it by value; empty if the saga is no
// longer in the table.
std::optional<SagaSnapshot> snapshot_of(const std::string& saga_id) {
    return saga_table().read(saga_id, [](const SagaRecord& r) { return saga_persistence_snapshot(r); });
}

// Takes its arguments by value so that the coroutine owns the id and a share of the store while it
// is suspended in save().
boost::asio::awaitable<void> persist_saga_state(std::string saga_id, std::shared_ptr<SagaSnapshotStore> store) {
    std::optional<SagaSnapshot> snapshot = snapshot_of(saga_id);
    if (!snapshot) co_return;
    auto saved = co_await store->save(std::move(*snapshot));
    // The error ends here as a logged warning. The operation has already changed the saga, so its
    // result is returned whatever the store says.
    if (!saved) {
        const std::string error = saved.error().to_string();
        VANTIRO_EVENT(diag::Level::Warn, kTarget, "failed to persist saga state", diag::str("saga_id", saga_id),
                      diag::str("error", error));
    }
}

// Picks the operation and checks its inputs in a fixed order: known name, then saga id, then step
// id. "abort" and "get_status" return before the step id is asked for, as they do not need one.
NodeOutcome<ValueMap> run_operation(const SagaCoordinatorInput& in) {
    if (!in.operation) return base::unexpected(NodeError::missing_input("operation"));
    const std::string& op = *in.operation;
    if (op == "start") {
        if (!in.steps) return base::unexpected(NodeError::missing_input("steps"));
        return start_saga(*in.steps);
    }
    const bool known = op == "step_complete" || op == "step_failed" || op == "abort" || op == "get_status";
    if (!known) return base::unexpected(NodeError::invalid_input("operation", std::string(kOperations), op));
    if (!in.saga_id) return base::unexpected(NodeError::missing_input("saga_id"));
    if (op == "abort") return abort_saga(*in.saga_id);
    if (op == "get_status") return read_status(*in.saga_id);
    if (!in.step_id) return base::unexpected(NodeError::missing_input("step_id"));
    if (op == "step_complete") return complete_step(*in.saga_id, *in.step_id);
    // The one remaining operation is "step_failed".
    return fail_step(*in.saga_id, *in.step_id);
}

// Has no fields; everything it works on lives in the shared tables or comes with the call.
class SagaCoordinatorNode final : public core::nodes::PortedNode {
public:
    SagaCoordinatorNode() : PortedNode(coordinator_inputs(), coordinator_outputs()) {}
    std::string_view type_name() const override { return "SagaCoordinatorNode"; }
    core::NodeTask execute(ValueMap inputs, const core::ExecutionContext& ctx) const override {
        const SagaCoordinatorInput in = SagaCoordinatorInput::read(inputs);
        inputs = ValueMap{};
        std::shared_ptr<SagaSnapshotStore> store;
        if (const auto* handle = ctx.extension<SagaSnapshotStoreHandle>()) store = handle->store;
        NodeOutcome<ValueMap> out = run_operation(in);
        // A failed operation is not saved. A successful one proves that the operation was present,
        // so it can be dereferenced here.
        if (out && store && *in.operation != "get_status") {
            // Not checked for null because each successful outcome comes from saga_output, which
            // sets this key to a string.
            const Value* id = out->find("saga_id");
            // Awaited before the result is returned, so a slow store delays the node. After
            // step_failed the saga has already reached its final status, so that call saves the
            // compensation results along with it.
            co_await persist_saga_state(std::string(id->as_string()), store);
        }
        co_return out;
    }
};

class SagaCoordinatorFactory final : public core::nodes::MetadataFactory {
public:
    SagaCoordinatorFactory()
        : MetadataFactory(core::nodes::make_metadata(
              "SagaCoordinatorNode", "Coordinates multi-step saga execution with automatic compensation on failure",
              "transaction", core::nodes::without_descriptions(coordinator_inputs()),
              core::nodes::without_descriptions(coordinator_outputs()),
              {"transaction", "saga", "coordinator", "compensation"})) {}
    core::CreateResult create(ValueMap /*config*/) const override {
        return core::NodePtr(std::make_unique<SagaCoordinatorNode>());
    }
};

}  // namespace

// Copies a record into a form that no longer depends on the table. Both times are the moment of
// this call, not the moment the saga began.
SagaSnapshot saga_persistence_snapshot(const SagaRecord& saga) {
    SagaSnapshot s;
    s.created_at = base::utc_now_iso8601();
    s.updated_at = s.created_at;
    s.saga_id = saga.saga_id;
    s.status = std::string(saga_status_text(saga.status));
    for (const SagaStepConfig& step : saga.steps) {
        const bool completed =
            std::find(saga.completed_steps.begin(), saga.completed_steps.end(), step.step_id) !=
            saga.completed_steps.end();
        // Completed wins over failed: a step that was reported complete and later named as the
        // failed one is shown as "completed".
        std::string status = completed                                          ? "completed"
                             : saga.failed_step && *saga.failed_step == step.step_id ? "failed"
                                                                                  : "pending";
        s.steps.push_back({step.step_id, std::move(status), step.compensate_action});
    }
    s.completed_steps = saga.completed_steps;
    s.compensation_results = saga.compensation_results;
    s.failed_step = saga.failed_step;
    return s;
}

std::unique_ptr<core::NodeFactory> make_saga_coordinator_factory() {
    return std::make_unique<SagaCoordinatorFactory>();
}

void register_transaction_nodes(core::NodeRegistry& registry) {
    // Context, step, coordinator, two-phase commit, distributed manager.
    (void)registry.register_factory(make_transaction_context_factory());
    (void)registry.register_factory(make_saga_step_factory());
    (void)registry.register_factory(make_saga_coordinator_factory());
    (void)registry.register_factory(make_two_phase_commit_factory());
    (void)registry.register_factory(make_distributed_transaction_factory());
}

}  // namespace vantiro::nodes::transaction
