#pragma once
// PostgresCheckpointStore: checkpoints in `_vantiro_checkpoints` of a
// PostgreSQL or SQLite database reached through a durability pool. The same
// statement texts serve both; each operation is one statement on a pooled
// connection, so the store needs no lock and may be shared freely.
//
// The latest checkpoint of a run is the one with the highest level, then the
// greatest `created_at`, then the greatest `updated_at`. A second save of an
// id replaces its data, level, completion flag and update time and keeps its
// run, workflow hash and creation time.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/stores/checkpoint_store.hpp"
#include "core/stores/sql/infra_schema.hpp"

namespace vantiro::core::stores {

class PostgresCheckpointStore final : public CheckpointStore {
public:
    // Ensures the infrastructure schema; Storage "schema error: {text}".
    static boost::asio::awaitable<base::Result<std::shared_ptr<PostgresCheckpointStore>, DurabilityError>> create(
        DurabilityPool pool);

    StoreOp<std::string, DurabilityError> save(WorkflowCheckpoint checkpoint) override;
    StoreOp<std::optional<WorkflowCheckpoint>, DurabilityError> load(std::string checkpoint_id) override;
    StoreOp<std::optional<WorkflowCheckpoint>, DurabilityError> load_latest(std::string run_id) override;
    StoreOp<std::vector<WorkflowCheckpoint>, DurabilityError> list_incomplete() override;
    StoreOp<base::Unit, DurabilityError> remove(std::string checkpoint_id) override;
    StoreOp<std::uint64_t, DurabilityError> delete_run(std::string run_id) override;
    StoreOp<std::uint64_t, DurabilityError> gc(std::uint64_t max_age_secs) override;

    const DurabilityPool& pool() const noexcept { return pool_; }

private:
    explicit PostgresCheckpointStore(DurabilityPool pool) : pool_(std::move(pool)) {}
    DurabilityPool pool_;
};

}  // namespace vantiro::core::stores
