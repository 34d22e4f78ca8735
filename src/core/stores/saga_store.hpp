#pragma once
// The saga store contract: per saga, the ordered steps with their optional
// compensation actions, every step's status and the saga's own status. The
// store runs nothing; the caller performs the steps and compensations and
// reports each outcome here.
//
// Steps are addressed by their position in the definition, from 0. Each
// operation on one saga is atomic: two transitions of one saga at the same
// moment both land. Running and Failed sagas count as active. Errors:
// NotFound for an unknown saga (except `get`, which gives nothing, and
// `create`), StepOutOfBounds for a position at or past the number of steps;
// the SQL stores add Store and Serialization. A failed operation changes
// nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/stores/saga_store_error.hpp"
#include "core/stores/store_op.hpp"
#include "core/workflow/saga_step.hpp"

namespace vantiro::core {

enum class SagaStatus : std::uint8_t { Running, Completed, Failed, Compensated };

// "running", "completed", "failed", "compensated".
std::string_view saga_status_text(SagaStatus status) noexcept;
// The status a stored text names: "failed", "completed" and "compensated" by
// exact comparison, every other text Running.
SagaStatus saga_status_from_stored_text(std::string_view text) noexcept;

struct SagaDefinition {
    std::string saga_id;
    // The run that owns the saga.
    std::string workflow_run_id;
    std::vector<SagaStepDef> steps;
};

// The read model of one saga.
struct SagaState {
    std::string saga_id;
    std::string workflow_run_id;
    SagaStatus status = SagaStatus::Running;
    // In the definition's order.
    std::vector<SagaStepState> steps;
    // UTC "YYYY-MM-DDTHH:MM:SSZ".
    std::string created_at;
    std::string updated_at;

    // A fresh saga: every step Pending, status Running, both times `now`.
    static SagaState from_definition(SagaDefinition definition, std::string now);

    friend bool operator==(const SagaState&, const SagaState&) = default;
};

class SagaStore {
public:
    virtual ~SagaStore() = default;
    // Stores a fresh saga, replacing any saga with that id.
    virtual StoreOp<base::Unit, SagaStoreError> create(SagaDefinition definition) = 0;
    virtual StoreOp<std::optional<SagaState>, SagaStoreError> get(std::string saga_id) = 0;
    // The step becomes Completed; the saga Completed once every step is.
    virtual StoreOp<base::Unit, SagaStoreError> step_completed(std::string saga_id, std::uint64_t step_index) = 0;
    // The step becomes Failed with the message; the saga Failed.
    virtual StoreOp<base::Unit, SagaStoreError> step_failed(std::string saga_id, std::uint64_t step_index,
                                                           std::string error) = 0;
    // Every Completed step with a compensation action, latest first.
    virtual StoreOp<std::vector<std::pair<std::uint64_t, SagaStepState>>, SagaStoreError> steps_to_compensate(
        std::string saga_id) = 0;
    // The step becomes Compensated; the saga's status stays.
    virtual StoreOp<base::Unit, SagaStoreError> step_compensated(std::string saga_id, std::uint64_t step_index) = 0;
    // The saga becomes Compensated; the steps stay.
    virtual StoreOp<base::Unit, SagaStoreError> mark_compensated(std::string saga_id) = 0;
    // The Running and Failed sagas.
    virtual StoreOp<std::vector<SagaState>, SagaStoreError> list_active() = 0;
};

// The transitions both stores apply to a saga read into memory. Each gives
// StepOutOfBounds for a position past the end and then changes nothing.
namespace saga_transition {
base::Result<base::Unit, SagaStoreError> set_step(SagaState& saga, std::uint64_t step_index, SagaStepStatus status);
// Whether every step is Completed (false for a saga without steps).
bool all_completed(const SagaState& saga) noexcept;
}  // namespace saga_transition

}  // namespace vantiro::core
