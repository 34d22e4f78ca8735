#pragma once
// The database of the durable infrastructure: opening its pool and creating
// its tables.
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "base/sql/pool.hpp"

namespace vantiro::core::stores {

using DurabilityPool = std::shared_ptr<sql::Pool>;

// The settings every durability pool shares: at most `max_connections`
// connections (10 by default), none kept idle, 30 s to wait for one, closed
// after 600 s idle or 1800 s of life, tested before use, waiters served in
// order, acquisitions over 2 s reported.
sql::PoolOptions durability_pool_options(std::size_t max_connections = 10);

// Opens a pool for a PostgreSQL or SQLite URL and its first connection (other
// URLs are refused). The error is the connection failure's text with every
// URL's credentials masked.
boost::asio::awaitable<base::Result<DurabilityPool, std::string>> connect_durability_pool(std::string database_url);

// Creates the infrastructure tables and indexes when missing and records
// schema version 1 once. Safe to run concurrently from several processes: a
// statement that loses a creation race counts as done. The error is the
// failing statement's masked driver text; the statements before it stay.
boost::asio::awaitable<base::Result<base::Unit, std::string>> ensure_postgres_infra_schema(const DurabilityPool& pool);

// One schema statement with the tolerance rule above.
boost::asio::awaitable<base::Result<base::Unit, std::string>> execute_schema_statement(const DurabilityPool& pool,
                                                                                      std::string statement);

// The table statement of `_vantiro_idempotency` (its store creates it).
extern const std::string_view kIdempotencyTableSql;

}  // namespace vantiro::core::stores
