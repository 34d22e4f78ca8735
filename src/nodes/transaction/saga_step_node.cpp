// SagaStepNode: one step of a saga, forward ("execute") or backward
// ("compensate"). Actions are descriptors, not code: "noop", "fail" and any
// other type, whose parameters are echoed. Every outcome is registered so
// that a repeated step replays its result and a compensation finds the
// step's compensating descriptor.
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "core/node_api/execution_context.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/transaction/saga_step.hpp"
#include "nodes/transaction/saga_tables.hpp"
#include "nodes/transaction/transaction_nodes.hpp"

namespace vantiro::nodes::transaction {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

// The same list builds the node's ports and, without the descriptions, the factory's metadata, so
// a port changed here changes in both. "action" carries false although a forward step needs it,
// because a compensation runs without it; execute_step reports its absence itself.
std::vector<core::ParamDef> step_inputs() {
    return {
        port("step_id", ParamType::of(ParamKind::String), true, {}, "Unique step identifier within the saga"),
        port("saga_id", ParamType::of(ParamKind::String), true, {}, "Saga identifier this step belongs to"),
        port("action", ParamType::of(ParamKind::Object), false, {}, "Forward action descriptor"),
        port("compensate_action", ParamType::of(ParamKind::Object), false, {},
             "Compensating action descriptor for rollback"),
        port("timeout_seconds", ParamType::of(ParamKind::Integer), false, {}, "Step execution timeout (default 30)"),
        port("operation", ParamType::of(ParamKind::String), false, {}, "execute or compensate (default: execute)"),
    };
}

std::vector<core::ParamDef> step_outputs() {
    return {
        port("step_result", ParamType::of(ParamKind::Object), false, {}, "Result from executing the action"),
        port("step_status", ParamType::of(ParamKind::String), false, {},
             "Step status: completed, failed, or compensated"),
        port("compensation_available", ParamType::of(ParamKind::Bool), false, {},
             "Whether compensation is registered"),
        port("execution_time_ms", ParamType::of(ParamKind::Integer), false, {}, "Execution time in milliseconds"),
    };
}

// The steady clock never runs backwards, so the count is never negative and the cast to unsigned
// keeps its value. Part milliseconds are cut off: 1.9 ms gives 1, and a step that ends at once
// gives 0.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// The registry keeps times unsigned while an output Integer is signed. A count above INT64_MAX is
// held at INT64_MAX, since a plain cast could turn it into a negative time.
std::int64_t as_output_ms(std::uint64_t ms) {
    return ms > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(ms);
}

// Runs the forward action in three stages: look for an earlier completed run, build the result
// from the descriptor, then register it before returning it. The step's identity is the pair (saga
// id, step id), so the same step id in two sagas makes two separate entries.
NodeOutcome<ValueMap> execute_step(const SagaStepInput& in, const std::string& saga_id, const std::string& step_id,
                                   std::chrono::steady_clock::time_point start) {
    if (!in.action) return base::unexpected(NodeError::missing_input("action"));
    const StepKey key{saga_id, step_id};
    // Only a Completed entry is replayed, with the time of its first run. A Failed or Compensated
    // entry yields nullopt, so the step runs again under the same key. The replay doesn't compare
    // actions: a repeat with a different descriptor still gets the first result.
    auto replay = saga_step_registry().read(key, [](const RegisteredStep& s) -> std::optional<ValueMap> {
        if (s.state != RegisteredStepState::Completed) return std::nullopt;
        return saga_step_output(s.result, "completed", true, as_output_ms(s.execution_time_ms));
    });
    // There are two layers to test: the outer one is empty when the key isn't registered, the
    // inner one when the entry is in a state other than Completed.
    if (replay && *replay) return std::move(**replay);

    const std::string type = descriptor_type(*in.action);
    // A failed step is registered without a result but with its compensating descriptor, so
    // compensate_step can still find it. If the registry refuses the entry, the caller gets that
    // error instead of the action's failure.
    if (type == "fail") {
        auto put = saga_step_registry().put(
            key, RegisteredStep{step_id, saga_id, in.compensate_action, std::nullopt, elapsed_ms(start),
                                RegisteredStepState::Failed});
        if (!put) return base::unexpected(std::move(put.error()));
        return base::unexpected(
            NodeError::execution_failed(fmt::format("saga step '{}' action explicitly failed", step_id)));
    }
    ValueMap result;
    result.insert_or_assign("status", Value("ok"));
    result.insert_or_assign("action_type", Value(type));
    // For {"type": "mail", "params": {"to": "x"}} the result is {"status": "ok", "action_type":
    // "mail", "params": {"to": "x"}}. Without "params", or with an action that isn't an Object,
    // "params" is an empty Object; a "noop" result has no such key at all.
    if (type != "noop") {
        const Value* params = in.action->is_object() ? in.action->as_object().find("params") : nullptr;
        result.insert_or_assign("params", params != nullptr ? *params : Value(ValueMap{}));
    }
    // The time is taken once, so the registered entry and this output agree, and a later replay
    // shows the same number.
    const std::uint64_t ms = elapsed_ms(start);
    Value result_value(std::move(result));
    // result_value is copied into the entry, not moved, because the output below still reads it. A
    // refused entry makes the whole step an error: reporting "completed" would promise a
    // compensation that the registry couldn't find.
    auto put = saga_step_registry().put(
        key, RegisteredStep{step_id, saga_id, in.compensate_action, result_value, ms, RegisteredStepState::Completed});
    if (!put) return base::unexpected(std::move(put.error()));
    return saga_step_output(result_value, "completed", true, as_output_ms(ms));
}

// Works from the registered entry alone; the action and compensating descriptor in the current
// inputs play no part. Whatever the callback returns comes back in `done`, which is empty when no
// entry has this key, for instance because the step never ran or its entry has expired.
NodeOutcome<ValueMap> compensate_step(const std::string& saga_id, const std::string& step_id,
                                      std::chrono::steady_clock::time_point start) {
    auto done = saga_step_registry().update(StepKey{saga_id, step_id}, [&](RegisteredStep& s) {
        // Tested before anything is changed, so a repeated compensation succeeds without altering
        // the entry and reports the time of the first one.
        if (s.state == RegisteredStepState::Compensated) {
            return saga_step_output(s.result, "compensated", false, as_output_ms(s.execution_time_ms));
        }
        ValueMap result;
        result.insert_or_assign("status", Value("compensated"));
        // Only the descriptor's type is reported: {"type": "refund"} gives "refund", and the empty
        // Object stored when none was given gives "custom".
        result.insert_or_assign("compensation_type", Value(descriptor_type(s.compensate_action)));
        s.state = RegisteredStepState::Compensated;
        // Overwrites the time of the forward run, so from here on the entry holds how long the
        // compensation took.
        s.execution_time_ms = elapsed_ms(start);
        return saga_step_output(Value(std::move(result)), "compensated", false, as_output_ms(s.execution_time_ms));
    });
    if (!done) {
        return base::unexpected(
            NodeError::execution_failed(fmt::format("saga step '{}:{}' not found in registry", saga_id, step_id)));
    }
    return std::move(*done);
}

class SagaStepNode final : public core::nodes::PortedNode {
public:
    explicit SagaStepNode(std::int64_t timeout_seconds)
        : PortedNode(step_inputs(), step_outputs()), timeout_seconds_(timeout_seconds) {}
    std::string_view type_name() const override { return "SagaStepNode"; }
    core::NodeTask execute(ValueMap inputs, const core::ExecutionContext& /*ctx*/) const override {
        // The record owns its strings and values, which is why the input map can be emptied on the
        // next line before the body runs.
        const SagaStepInput in = SagaStepInput::read(inputs, timeout_seconds_);
        inputs = ValueMap{};
        co_return run_saga_step(in);
    }

private:
    std::int64_t timeout_seconds_;
};

// Each create() call makes a separate node holding its own configured time-out, but all of these
// nodes share the one step registry.
class SagaStepFactory final : public core::nodes::MetadataFactory {
public:
    SagaStepFactory()
        : MetadataFactory(core::nodes::make_metadata(
              "SagaStepNode", "Individual saga step with forward action and compensating action", "transaction",
              core::nodes::without_descriptions(step_inputs()), core::nodes::without_descriptions(step_outputs()),
              {"transaction", "saga", "step", "compensation"})) {}
    core::CreateResult create(ValueMap config) const override {
        return core::NodePtr(std::make_unique<SagaStepNode>(step_timeout_seconds(config)));
    }
};

}  // namespace

std::int64_t step_timeout_seconds(const ValueMap& config) { return configured_timeout(config, 30); }

// Both directions build their output here, so the four keys are present in every successful
// outcome. The empty Object in place of a missing result keeps "step_result" in line with its
// declared Object kind.
ValueMap saga_step_output(const std::optional<Value>& step_result, std::string_view step_status,
                          bool compensation_available, std::int64_t execution_time_ms) {
    ValueMap out;
    out.insert_or_assign("step_result", step_result && !step_result->is_null() ? *step_result : Value(ValueMap{}));
    out.insert_or_assign("step_status", Value(step_status));
    out.insert_or_assign("compensation_available", Value(compensation_available));
    out.insert_or_assign("execution_time_ms", Value(execution_time_ms));
    return out;
}

// Checks run in a fixed order and the first failure is reported: with both ids missing, the error
// names "step_id". The comparison with the operation names is exact, so "Execute" is rejected.
// Past these checks both ids can be dereferenced, as the calls at the end do.
NodeOutcome<ValueMap> run_saga_step(const SagaStepInput& in) {
    if (!in.step_id) return base::unexpected(NodeError::missing_input("step_id"));
    if (!in.saga_id) return base::unexpected(NodeError::missing_input("saga_id"));
    if (in.operation != "execute" && in.operation != "compensate") {
        return base::unexpected(NodeError::invalid_input("operation", "execute or compensate", in.operation));
    }
    // The body never waits, so it always ends before any time limit could.
    const auto start = std::chrono::steady_clock::now();
    if (in.operation == "execute") return execute_step(in, *in.saga_id, *in.step_id, start);
    return compensate_step(*in.saga_id, *in.step_id, start);
}

std::unique_ptr<core::NodeFactory> make_saga_step_factory() { return std::make_unique<SagaStepFactory>(); }

}  // namespace vantiro::nodes::transaction
