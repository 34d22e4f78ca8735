/*
 * These functions hold the saga rules that do not depend on storage: the stored names of the
 * statuses, the building of a fresh state from a definition, and the step transitions. Transitions
 * change the state passed in, so locking and saving are left to the caller.
 */
#include "core/stores/saga_store.hpp"

#include <algorithm>

namespace vantiro::core {

std::string_view saga_status_text(SagaStatus status) noexcept {
    switch (status) {
        case SagaStatus::Running: return "running";
        case SagaStatus::Completed: return "completed";
        case SagaStatus::Failed: return "failed";
        case SagaStatus::Compensated: return "compensated";
    }
    // Reached only for a value outside the enumerators.
    return "running";
}

SagaStatus saga_status_from_stored_text(std::string_view text) noexcept {
    if (text == "failed") return SagaStatus::Failed;
    if (text == "completed") return SagaStatus::Completed;
    if (text == "compensated") return SagaStatus::Compensated;
    return SagaStatus::Running;
}

SagaState SagaState::from_definition(SagaDefinition definition, std::string now) {
    SagaState state;
    state.saga_id = std::move(definition.saga_id);
    state.workflow_run_id = std::move(definition.workflow_run_id);
    state.steps.reserve(definition.steps.size());
    for (auto& def : definition.steps) {
        state.steps.push_back({std::move(def.step_name), std::move(def.compensation_action), {}});
    }
    // The first time is a copy and the second a move; swapping the two kinds would leave one text
    // moved from.
    state.created_at = now;
    state.updated_at = std::move(now);
    return state;
}

namespace saga_transition {

base::Result<base::Unit, SagaStoreError> set_step(SagaState& saga, std::uint64_t step_index, SagaStepStatus status) {
    // The index is checked at full width before it is narrowed: with three steps, 2 is accepted
    // and 3 refused.
    if (step_index >= saga.steps.size()) {
        return base::unexpected(SagaStoreError::step_out_of_bounds(saga.saga_id, step_index, saga.steps.size()));
    }
    saga.steps[static_cast<std::size_t>(step_index)].status = std::move(status);
    return base::Unit{};
}

bool all_completed(const SagaState& saga) noexcept {
    // The emptiness test is needed because `all_of` is true for an empty range.
    return !saga.steps.empty() && std::all_of(saga.steps.begin(), saga.steps.end(), [](const SagaStepState& s) {
        return s.status.kind == SagaStepStatus::Kind::Completed;
    });
}

}  // namespace saga_transition

}  // namespace vantiro::core
