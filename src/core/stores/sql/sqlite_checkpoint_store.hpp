#pragma once
// SqliteCheckpointStore: checkpoints in one SQLite file (table
// `workflow_checkpoints`, the checkpoint's JSON as a BLOB) that the store
// opens itself, without the pool; ":memory:" opens a private in-memory
// database that lives as long as the store.
//
// The file is kept in WAL mode with a busy time-out, so other processes read
// it while this store writes and wait for each other's writes. One connection
// serves every caller behind an exclusive lock held only for the database
// work of one operation, which runs on the runtime's blocking pool. An
// operation that fails abnormally while holding the lock leaves the store
// broken: every later operation fails with "lock poisoned: ...".
//
// The latest checkpoint of a run is the one with the greatest `created_at`
// (not the deepest level, unlike the SQL store); a save replaces the whole
// row of its id.
#include <memory>
#include <mutex>
#include <string>

#include "core/stores/checkpoint_store.hpp"

struct sqlite3;

namespace vantiro::core::stores {

class SqliteCheckpointStore final : public CheckpointStore {
public:
    // Opens or creates the database and its table. Storage "failed to open
    // SQLite database: {}", "failed to set WAL mode: {}" or "failed to create
    // checkpoint table: {}".
    static base::Result<std::shared_ptr<SqliteCheckpointStore>, DurabilityError> open(const std::string& path);
    ~SqliteCheckpointStore() override;

    StoreOp<std::string, DurabilityError> save(WorkflowCheckpoint checkpoint) override;
    StoreOp<std::optional<WorkflowCheckpoint>, DurabilityError> load(std::string checkpoint_id) override;
    StoreOp<std::optional<WorkflowCheckpoint>, DurabilityError> load_latest(std::string run_id) override;
    StoreOp<std::vector<WorkflowCheckpoint>, DurabilityError> list_incomplete() override;
    StoreOp<base::Unit, DurabilityError> remove(std::string checkpoint_id) override;
    StoreOp<std::uint64_t, DurabilityError> delete_run(std::string run_id) override;
    StoreOp<std::uint64_t, DurabilityError> gc(std::uint64_t max_age_secs) override;

    struct Connection;

private:
    explicit SqliteCheckpointStore(std::shared_ptr<Connection> connection);
    // Shared with the blocking-pool jobs of running operations.
    std::shared_ptr<Connection> connection_;
};

}  // namespace vantiro::core::stores
