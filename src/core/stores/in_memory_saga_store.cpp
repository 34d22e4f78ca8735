/*
 * Each change of a stored saga is a small function handed to one helper, which finds the saga,
 * runs the function on a copy and keeps the copy only on success. Reads take the saga out of the
 * map and work on that value. The rules for steps come from the shared transition functions, while
 * the saga's own status is set here.
 */
#include "core/stores/in_memory_saga_store.hpp"

#include "base/time/time_text.hpp"

namespace vantiro::core::stores {

template <class Change>
base::Result<base::Unit, SagaStoreError> InMemorySagaStore::update(const std::string& saga_id, Change&& change) {
    const std::string now = base::utc_now_iso8601();
    return map_.modify(saga_id, [&](SagaState* saga) -> base::Result<base::Unit, SagaStoreError> {
        // The map calls back with null for an unknown id, so a missing saga becomes an error and
        // is not created.
        if (saga == nullptr) return base::unexpected(SagaStoreError::not_found(saga_id));
        // Changes go to a copy first so that a refused one leaves nothing.
        SagaState next = *saga;
        // A refused change returns before the copy is stored, so the old `updated_at` survives
        // too.
        if (auto r = change(next); !r) return r;
        next.updated_at = now;
        *saga = std::move(next);
        return base::Unit{};
    });
}

StoreOp<base::Unit, SagaStoreError> InMemorySagaStore::create(SagaDefinition definition) {
    // The id is copied out first because the definition is moved in the same call that takes the
    // key.
    std::string id = definition.saga_id;
    map_.insert(std::move(id), SagaState::from_definition(std::move(definition), base::utc_now_iso8601()));
    co_return base::Unit{};
}

StoreOp<std::optional<SagaState>, SagaStoreError> InMemorySagaStore::get(std::string saga_id) {
    co_return map_.get(saga_id);
}

StoreOp<base::Unit, SagaStoreError> InMemorySagaStore::step_completed(std::string saga_id, std::uint64_t step_index) {
    // The function may refer to the coroutine's parameters because the helper finishes before the
    // coroutine ends.
    co_return update(saga_id, [&](SagaState& saga) -> base::Result<base::Unit, SagaStoreError> {
        if (auto r = saga_transition::set_step(saga, step_index, SagaStepStatus::completed()); !r) return r;
        // With three steps and 0 and 1 Completed, reporting 2 completes the saga; before that its
        // status is left as it was.
        if (saga_transition::all_completed(saga)) saga.status = SagaStatus::Completed;
        return base::Unit{};
    });
}

StoreOp<base::Unit, SagaStoreError> InMemorySagaStore::step_failed(std::string saga_id, std::uint64_t step_index,
                                                                  std::string error) {
    co_return update(saga_id, [&](SagaState& saga) -> base::Result<base::Unit, SagaStoreError> {
        // The message is moved out here, which relies on the function running once per call.
        if (auto r = saga_transition::set_step(saga, step_index, SagaStepStatus::failed(std::move(error))); !r) return r;
        saga.status = SagaStatus::Failed;
        return base::Unit{};
    });
}

StoreOp<std::vector<std::pair<std::uint64_t, SagaStepState>>, SagaStoreError> InMemorySagaStore::steps_to_compensate(
    std::string saga_id) {
    auto saga = map_.get(saga_id);
    if (!saga) co_return base::unexpected(SagaStoreError::not_found(std::move(saga_id)));
    co_return saga_steps_to_compensate(saga->steps);
}

StoreOp<base::Unit, SagaStoreError> InMemorySagaStore::step_compensated(std::string saga_id,
                                                                       std::uint64_t step_index) {
    co_return update(saga_id, [&](SagaState& saga) {
        // Even when the last step is compensated the saga's status does not move; the caller
        // reports that separately.
        return saga_transition::set_step(saga, step_index, SagaStepStatus::compensated());
    });
}

StoreOp<base::Unit, SagaStoreError> InMemorySagaStore::mark_compensated(std::string saga_id) {
    co_return update(saga_id, [](SagaState& saga) -> base::Result<base::Unit, SagaStoreError> {
        // The steps are not examined, so the caller decides when compensation is finished.
        saga.status = SagaStatus::Compensated;
        return base::Unit{};
    });
}

StoreOp<std::vector<SagaState>, SagaStoreError> InMemorySagaStore::list_active() {
    std::vector<SagaState> out;
    map_.for_each([&](const std::string&, const SagaState& saga) {
        if (saga.status == SagaStatus::Running || saga.status == SagaStatus::Failed) out.push_back(saga);
    });
    co_return out;
}

}  // namespace vantiro::core::stores
