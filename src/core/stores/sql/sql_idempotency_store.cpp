/*
 * Caches node outputs by idempotency key with an expiry time, as JSON text in a database table.
 * The factory asks a pooled connection for its backend name, creates the table and index, and
 * fixes the dialect for the store's lifetime. Each later operation picks that dialect's statement
 * and runs it once through the pool. Expired entries are hidden from reads by the query itself and
 * stay in the table until they are purged or overwritten.
 */
#include "core/stores/sql/sql_idempotency_store.hpp"

#include "base/diag/event.hpp"
#include "base/json/codec.hpp"
#include "base/redact/database_error.hpp"
#include "base/time/time_text.hpp"
#include "core/stores/sql/sql_helpers.hpp"
#include "core/value_json.hpp"

namespace vantiro::core::stores {

namespace asio = boost::asio;

namespace {

// The two dialects must take the same parameters in the same order, because each operation has one
// bind chain for both.
struct Dialect {
    std::string_view get, put, purge;
};

// The read keeps `expires_at >= now` and the purge deletes `expires_at < now`. The two conditions
// are complementary, so for a given time an entry is either readable or purgeable, never both.
constexpr Dialect kPostgres{
    "SELECT result FROM _vantiro_idempotency WHERE idempotency_key = $1 AND expires_at >= $2",
    "INSERT INTO _vantiro_idempotency (idempotency_key, node_id, workflow_hash, result, created_at, expires_at) "
    "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT(idempotency_key) DO UPDATE SET result = EXCLUDED.result, "
    "expires_at = EXCLUDED.expires_at",
    "DELETE FROM _vantiro_idempotency WHERE expires_at < $1",
};

// The pool takes "$n" on SQLite too; the "?" texts are sent in that form.
const Dialect& sqlite_dialect() {
    // The Dialect below holds only views, so the converted texts live in static strings that are
    // initialized before it. Local strings would leave the views dangling.
    static const std::string get = core_qmark_to_dollar_placeholders(
        "SELECT result FROM _vantiro_idempotency WHERE idempotency_key = ? AND expires_at >= ?");
    static const std::string put = core_qmark_to_dollar_placeholders(
        "INSERT OR REPLACE INTO _vantiro_idempotency (idempotency_key, node_id, workflow_hash, result, created_at, "
        "expires_at) VALUES (?, ?, ?, ?, ?, ?)");
    static const std::string purge =
        core_qmark_to_dollar_placeholders("DELETE FROM _vantiro_idempotency WHERE expires_at < ?");
    static const Dialect d{get, put, purge};
    return d;
}

IdempotencyError storage(std::string_view prefix, const sql::SqlError& error) {
    return IdempotencyError::storage(fmt::format("{}{}", prefix, redact::redact_database_error(error)));
}

}  // namespace

// The length test rejects other names early and keeps the index in range: "postgres" has 8
// characters against 10 and fails at once. Folding A to Z by hand makes the result independent of
// the locale.
bool is_postgres_backend(std::string_view name) noexcept {
    constexpr std::string_view pg = "postgresql";
    if (name.size() != pg.size()) return false;
    for (std::size_t i = 0; i < pg.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != pg[i]) return false;
    }
    return true;
}

asio::awaitable<base::Result<std::shared_ptr<PostgresIdempotencyStore>, IdempotencyError>>
PostgresIdempotencyStore::create(DurabilityPool pool) {
    std::string backend;
    {
        // The inner scope gives the connection back before the statements below ask the pool for
        // one; with a pool of a single connection, holding it would make them wait. The name is
        // copied into a string because it is needed after the connection is gone.
        auto conn = co_await pool->acquire();
        if (!conn) co_return base::unexpected(storage("failed to acquire connection for backend detection: ", conn.error()));
        backend = std::string(conn->backend_name());
    }
    const bool postgres = is_postgres_backend(backend);
    VANTIRO_EVENT(diag::Level::Debug, "vantiro_core::idempotency", "idempotency store backend detected",
                  diag::str("backend", backend), diag::boolean("is_postgres", postgres));
    if (auto r = co_await pool->execute(sql::Query(std::string(kIdempotencyTableSql))); !r) {
        co_return base::unexpected(storage("failed to create idempotency table: ", r.error()));
    }
    // Runs after the table statement because the index refers to that table. IF NOT EXISTS lets a
    // later store start on a database that already has the index.
    if (auto r = co_await pool->execute(sql::Query(
            "CREATE INDEX IF NOT EXISTS idx_vantiro_idemp_expires ON _vantiro_idempotency(expires_at)"));
        !r) {
        co_return base::unexpected(storage("failed to create idempotency expires index: ", r.error()));
    }
    co_return std::shared_ptr<PostgresIdempotencyStore>(new PostgresIdempotencyStore(std::move(pool), postgres));
}

StoreOp<std::optional<ValueMap>, IdempotencyError> PostgresIdempotencyStore::get(std::string key) {
    const auto& d = is_postgres_ ? kPostgres : sqlite_dialect();
    auto r = co_await pool_->execute(sql::Query(std::string(d.get)).bind(std::move(key)).bind(base::utc_now_iso8601()));
    if (!r) co_return base::unexpected(storage("idempotency get failed: ", r.error()));
    // A key that was never stored and one that has expired look the same to the caller: success
    // with an empty optional.
    if (r->rows.empty()) co_return std::optional<ValueMap>();
    auto text = r->rows.front().get<std::string>("result");
    if (!text) co_return base::unexpected(storage("idempotency get failed: ", text.error()));
    // A stored text that does not parse is reported as a Serialization error, which sets it apart
    // from the database failures above.
    auto map = base::json::from_json<ValueMap>(*text);
    if (!map) co_return base::unexpected(IdempotencyError::serialization(map.error().to_string()));
    co_return std::optional<ValueMap>(std::move(*map));
}

StoreOp<base::Unit, IdempotencyError> PostgresIdempotencyStore::put(std::string key, std::string node_id,
                                                                    std::string workflow_hash, ValueMap output,
                                                                    std::uint64_t ttl_secs) {
    // The expiry must have the same text format as the current time that get and purge_expired
    // bind, since the database compares the two as texts. Both dialects overwrite result and
    // expiry on a repeated key, so a second put restarts the entry's lifetime.
    std::string created = base::utc_now_iso8601();
    std::string expires = base::utc_seconds_from_now(ttl_secs);
    std::string result = base::json::to_json(output);
    const auto& d = is_postgres_ ? kPostgres : sqlite_dialect();
    // The binds follow the column list that both dialects share: key, node id, workflow hash,
    // result, creation, expiry.
    auto r = co_await pool_->execute(sql::Query(std::string(d.put))
                                         .bind(std::move(key))
                                         .bind(std::move(node_id))
                                         .bind(std::move(workflow_hash))
                                         .bind(std::move(result))
                                         .bind(std::move(created))
                                         .bind(std::move(expires)));
    if (!r) co_return base::unexpected(storage("idempotency put failed: ", r.error()));
    co_return base::Unit{};
}

StoreOp<std::uint64_t, IdempotencyError> PostgresIdempotencyStore::purge_expired() {
    const auto& d = is_postgres_ ? kPostgres : sqlite_dialect();
    auto r = co_await pool_->execute(sql::Query(std::string(d.purge)).bind(base::utc_now_iso8601()));
    if (!r) co_return base::unexpected(storage("idempotency gc failed: ", r.error()));
    // The number of entries deleted; 0 is a normal result when nothing had expired.
    co_return r->rows_affected;
}

}  // namespace vantiro::core::stores
