#pragma once
// PostgresSagaStore: sagas in `_vantiro_sagas` of a PostgreSQL or SQLite
// database reached through a durability pool, the steps of a saga kept as one
// JSON text. The dialect is read from the pool once, when the store is built.
//
// Each step transition reads the saga and writes its whole step list back
// inside one transaction that holds the row (SELECT ... FOR UPDATE on
// PostgreSQL, BEGIN IMMEDIATE on SQLite), so concurrent transitions of one
// saga, from any number of tasks or processes, never lose one another.
//
// Status rules where they differ from the in-memory store: a step completed
// sets the saga "completed" when every step is completed and "running"
// otherwise (a failed saga runs again); a second `create` of an id keeps the
// stored run id and creation time on PostgreSQL and replaces them on SQLite.
// `mark_compensated` of an unknown id is NotFound, as in memory.
//
// Errors: Storage "{operation} failed: {driver text}" with the driver text
// redacted; Serialization for a steps column that is no step list.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/stores/saga_store.hpp"
#include "core/stores/sql/infra_schema.hpp"

namespace vantiro::core::stores {

class PostgresSagaStore final : public SagaStore {
public:
    // Ensures the infrastructure schema; Storage "schema error: {text}".
    static boost::asio::awaitable<base::Result<std::shared_ptr<PostgresSagaStore>, SagaStoreError>> create(
        DurabilityPool pool);

    StoreOp<base::Unit, SagaStoreError> create(SagaDefinition definition) override;
    StoreOp<std::optional<SagaState>, SagaStoreError> get(std::string saga_id) override;
    StoreOp<base::Unit, SagaStoreError> step_completed(std::string saga_id, std::uint64_t step_index) override;
    StoreOp<base::Unit, SagaStoreError> step_failed(std::string saga_id, std::uint64_t step_index,
                                                   std::string error) override;
    StoreOp<std::vector<std::pair<std::uint64_t, SagaStepState>>, SagaStoreError> steps_to_compensate(
        std::string saga_id) override;
    StoreOp<base::Unit, SagaStoreError> step_compensated(std::string saga_id, std::uint64_t step_index) override;
    StoreOp<base::Unit, SagaStoreError> mark_compensated(std::string saga_id) override;
    // Oldest first.
    StoreOp<std::vector<SagaState>, SagaStoreError> list_active() override;

    bool is_postgres() const noexcept { return is_postgres_; }

private:
    PostgresSagaStore(DurabilityPool pool, bool is_postgres) : pool_(std::move(pool)), is_postgres_(is_postgres) {}

    enum class Transition : std::uint8_t { Completed, Failed, Compensated };
    StoreOp<base::Unit, SagaStoreError> transition(std::string saga_id, std::uint64_t step_index, Transition kind,
                                                   std::string error);

    DurabilityPool pool_;
    bool is_postgres_;
};

}  // namespace vantiro::core::stores
