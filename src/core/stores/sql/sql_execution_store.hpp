#pragma once
// PostgresExecutionStore: one execution record per run in
// `_vantiro_executions` of a PostgreSQL or SQLite database reached through a
// durability pool; the same statement texts serve both. Each operation is one
// statement on a pooled connection.
//
// A second `record` of a run updates its status, completion, duration, error
// and metadata and keeps its workflow hash, start, node count and creation
// time. A search's metadata filter runs after the database applied the
// limit, so it may return fewer than `limit` records.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/stores/execution_store.hpp"
#include "core/stores/sql/infra_schema.hpp"

namespace vantiro::core::stores {

class PostgresExecutionStore final : public ExecutionStore {
public:
    // Ensures the infrastructure schema; Storage "schema error: {text}".
    static boost::asio::awaitable<base::Result<std::shared_ptr<PostgresExecutionStore>, DurabilityError>> create(
        DurabilityPool pool);

    StoreOp<base::Unit, DurabilityError> record(ExecutionRecord record) override;
    StoreOp<std::optional<ExecutionRecord>, DurabilityError> get(std::string run_id) override;
    StoreOp<std::vector<ExecutionRecord>, DurabilityError> search(ExecutionQuery query) override;
    StoreOp<std::vector<ExecutionRecord>, DurabilityError> list_recent(std::uint64_t limit) override;
    StoreOp<bool, DurabilityError> remove(std::string run_id) override;

    const DurabilityPool& pool() const noexcept { return pool_; }

private:
    explicit PostgresExecutionStore(DurabilityPool pool) : pool_(std::move(pool)) {}
    DurabilityPool pool_;
};

}  // namespace vantiro::core::stores
