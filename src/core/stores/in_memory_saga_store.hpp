#pragma once
// InMemorySagaStore: sagas kept in process memory, for tests and the levels
// without a shared database. Each operation holds the saga's shard lock from
// the lookup to its last change, so operations on one saga are atomic. Only
// NotFound and StepOutOfBounds occur; nothing waits. Sagas stay until the
// store is dropped.
#include "core/stores/saga_store.hpp"
#include "base/sharded_map.hpp"

namespace vantiro::core::stores {

class InMemorySagaStore final : public SagaStore {
public:
    StoreOp<base::Unit, SagaStoreError> create(SagaDefinition definition) override;
    StoreOp<std::optional<SagaState>, SagaStoreError> get(std::string saga_id) override;
    // A Failed saga stays Failed until every step is Completed.
    StoreOp<base::Unit, SagaStoreError> step_completed(std::string saga_id, std::uint64_t step_index) override;
    StoreOp<base::Unit, SagaStoreError> step_failed(std::string saga_id, std::uint64_t step_index,
                                                   std::string error) override;
    StoreOp<std::vector<std::pair<std::uint64_t, SagaStepState>>, SagaStoreError> steps_to_compensate(
        std::string saga_id) override;
    StoreOp<base::Unit, SagaStoreError> step_compensated(std::string saga_id, std::uint64_t step_index) override;
    StoreOp<base::Unit, SagaStoreError> mark_compensated(std::string saga_id) override;
    // In no defined order.
    StoreOp<std::vector<SagaState>, SagaStoreError> list_active() override;

private:
    // Applies `change` to the saga under its shard's write lock.
    template <class Change>
    base::Result<base::Unit, SagaStoreError> update(const std::string& saga_id, Change&& change);

    base::ShardedMap<SagaState> map_;
};

}  // namespace vantiro::core::stores
