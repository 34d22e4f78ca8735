#pragma once
// PostgresIdempotencyStore: cached node outputs in `_vantiro_idempotency` of
// a PostgreSQL or SQLite database reached through a durability pool. The
// dialect is detected once, when the store is built: PostgreSQL keeps a
// stored row's node id, workflow hash and creation time on a second `put` of
// its key, SQLite replaces the whole row. Expiry compares time texts in the
// database: an entry is readable during the second in which it expires.
//
// Driver errors reach the messages redacted, as in the other SQL stores.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/stores/idempotency_store.hpp"
#include "core/stores/sql/infra_schema.hpp"

namespace vantiro::core::stores {

class PostgresIdempotencyStore final : public IdempotencyStore {
public:
    // Detects the dialect and creates the table and its expiry index.
    static boost::asio::awaitable<base::Result<std::shared_ptr<PostgresIdempotencyStore>, IdempotencyError>> create(
        DurabilityPool pool);

    StoreOp<std::optional<ValueMap>, IdempotencyError> get(std::string key) override;
    StoreOp<base::Unit, IdempotencyError> put(std::string key, std::string node_id, std::string workflow_hash,
                                              ValueMap output, std::uint64_t ttl_secs) override;
    StoreOp<std::uint64_t, IdempotencyError> purge_expired() override;

    bool is_postgres() const noexcept { return is_postgres_; }

private:
    PostgresIdempotencyStore(DurabilityPool pool, bool is_postgres) : pool_(std::move(pool)), is_postgres_(is_postgres) {}
    DurabilityPool pool_;
    bool is_postgres_;
};

// Whether a backend name names PostgreSQL ("PostgreSQL", any ASCII case).
bool is_postgres_backend(std::string_view backend_name) noexcept;

}  // namespace vantiro::core::stores
