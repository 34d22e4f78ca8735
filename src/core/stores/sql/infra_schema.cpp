/*
 * Opens the connection pool of the durable tables and creates those tables. The URL's scheme is
 * checked before a connection is tried; the schema texts then run one after another, and a version
 * row is written last. Failed statements go through one rule that turns "already exists" into
 * success and masks the text of other errors. No transaction spans the statements, so after a
 * failure the earlier ones stay, and a later call simply starts again from the top, which IF NOT
 * EXISTS makes harmless.
 */
#include "core/stores/sql/infra_schema.hpp"

#include <fmt/format.h>

#include <array>

#include "base/redact/url_mask.hpp"
#include "base/time/time_text.hpp"
#include "core/stores/sql/sql_helpers.hpp"

namespace vantiro::core::stores {

namespace asio = boost::asio;

// This table is not part of kSchema, so ensure_postgres_infra_schema does not create it. The
// extern declaration in the header is what gives this constant external linkage; without it a
// namespace-scope const would be local to this source file.
const std::string_view kIdempotencyTableSql =
    "CREATE TABLE IF NOT EXISTS _vantiro_idempotency (idempotency_key TEXT PRIMARY KEY, node_id TEXT NOT NULL, "
    "workflow_hash TEXT NOT NULL, result TEXT NOT NULL, created_at TEXT NOT NULL, expires_at TEXT NOT NULL)";

namespace {

// The same texts run on PostgreSQL and SQLite.
constexpr std::array<std::string_view, 23> kSchema = {
    "CREATE TABLE IF NOT EXISTS _vantiro_checkpoints (checkpoint_id TEXT PRIMARY KEY, run_id TEXT NOT NULL, "
    "workflow_hash TEXT NOT NULL, data TEXT NOT NULL, current_level INTEGER NOT NULL DEFAULT 0, "
    "is_complete INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, updated_at TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_vantiro_cp_run_id ON _vantiro_checkpoints(run_id)",
    "CREATE INDEX IF NOT EXISTS idx_vantiro_cp_created_at ON _vantiro_checkpoints(created_at)",
    "CREATE TABLE IF NOT EXISTS _vantiro_executions (run_id TEXT PRIMARY KEY, workflow_hash TEXT NOT NULL, "
    "status TEXT NOT NULL, started_at TEXT NOT NULL, completed_at TEXT, duration_us BIGINT, "
    "node_count INTEGER NOT NULL, error TEXT, metadata TEXT NOT NULL DEFAULT '{}', created_at TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_vantiro_exec_status ON _vantiro_executions(status)",
    "CREATE INDEX IF NOT EXISTS idx_vantiro_exec_started ON _vantiro_executions(started_at)",
    "CREATE INDEX IF NOT EXISTS idx_vantiro_exec_wf_hash ON _vantiro_executions(workflow_hash)",
    "CREATE TABLE IF NOT EXISTS _vantiro_dlq (id TEXT PRIMARY KEY, run_id TEXT NOT NULL, "
    "workflow_hash TEXT NOT NULL, error TEXT NOT NULL, inputs TEXT NOT NULL DEFAULT '{}', "
    "partial_results TEXT NOT NULL DEFAULT '{}', retry_count INTEGER NOT NULL DEFAULT 0, "
    "failed_at TEXT NOT NULL, created_at TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_vantiro_dlq_created ON _vantiro_dlq(created_at)",
    "CREATE INDEX IF NOT EXISTS idx_vantiro_dlq_run_id ON _vantiro_dlq(run_id)",
    "CREATE TABLE IF NOT EXISTS _vantiro_signatures (checkpoint_id TEXT PRIMARY KEY, signature TEXT NOT NULL, "
    "signer_key TEXT NOT NULL, signed_at TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS _vantiro_sagas (saga_id TEXT PRIMARY KEY, workflow_run_id TEXT NOT NULL, "
    "status TEXT NOT NULL DEFAULT 'running', steps TEXT NOT NULL DEFAULT '[]', created_at TEXT NOT NULL, "
    "updated_at TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_vantiro_sagas_status ON _vantiro_sagas(status)",
    "CREATE INDEX IF NOT EXISTS idx_vantiro_sagas_run_id ON _vantiro_sagas(workflow_run_id)",
    "CREATE TABLE IF NOT EXISTS _vantiro_workflow_history (run_id TEXT PRIMARY KEY, workflow_hash TEXT NOT NULL, "
    "workflow_name TEXT, status TEXT NOT NULL, started_at TEXT NOT NULL, completed_at TEXT, duration_us BIGINT, "
    "tenant_id TEXT, agent_id TEXT, error TEXT, node_count INTEGER NOT NULL DEFAULT 0, "
    "metadata TEXT NOT NULL DEFAULT '{}', classification_summary TEXT NOT NULL DEFAULT '{}', "
    "created_at TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_vantiro_history_workflow_name ON _vantiro_workflow_history(workflow_name)",
    "CREATE INDEX IF NOT EXISTS idx_vantiro_history_workflow_hash ON _vantiro_workflow_history(workflow_hash)",
    "CREATE INDEX IF NOT EXISTS idx_vantiro_history_status ON _vantiro_workflow_history(status)",
    "CREATE INDEX IF NOT EXISTS idx_vantiro_history_tenant ON _vantiro_workflow_history(tenant_id)",
    "CREATE INDEX IF NOT EXISTS idx_vantiro_history_started_at ON _vantiro_workflow_history(started_at)",
    "CREATE TABLE IF NOT EXISTS _vantiro_workflow_node_history (run_id TEXT NOT NULL, node_id TEXT NOT NULL, "
    "node_type TEXT NOT NULL, status TEXT NOT NULL, started_at TEXT NOT NULL, completed_at TEXT, "
    "duration_us BIGINT, error TEXT, output TEXT, PRIMARY KEY (run_id, node_id), "
    "FOREIGN KEY (run_id) REFERENCES _vantiro_workflow_history(run_id) ON DELETE CASCADE)",
    "CREATE INDEX IF NOT EXISTS idx_vantiro_node_history_run ON _vantiro_workflow_node_history(run_id)",
    "CREATE TABLE IF NOT EXISTS _vantiro_infra_version (version INTEGER PRIMARY KEY, description TEXT NOT NULL, "
    "applied_at TEXT NOT NULL)",
};

// The version number is the primary key, so a repeated run meets the conflict and leaves the first
// row with its original applied_at. The "?" must be rewritten before the text is executed.
constexpr std::string_view kVersionInsert =
    "INSERT INTO _vantiro_infra_version (version, description, applied_at) VALUES (1, 'initial schema', ?) "
    "ON CONFLICT(version) DO NOTHING";

// The tolerance rule on a failed statement's text.
base::Result<base::Unit, std::string> tolerated(const sql::SqlError& error) {
    // The match is made on the raw driver text; masking is applied only to the text handed back to
    // the caller.
    const std::string text = error.display();
    if (is_already_exists_error(text)) return base::Unit{};
    return base::unexpected(redact::mask_db_url_text(text));
}

}  // namespace

sql::PoolOptions durability_pool_options(std::size_t max_connections) {
    sql::PoolOptions o;
    o.max_connections = max_connections;
    // With no minimum, a pool that stays unused past the idle timeout can shrink to no open
    // connections, and the next caller then waits for a new one.
    o.min_connections = 0;
    o.acquire_timeout = std::chrono::seconds(30);
    o.idle_timeout = std::chrono::seconds(600);
    o.max_lifetime = std::chrono::seconds(1800);
    o.test_before_acquire = true;
    o.slow_acquire_threshold = std::chrono::seconds(2);
    return o;
}

asio::awaitable<base::Result<DurabilityPool, std::string>> connect_durability_pool(std::string database_url) {
    // The stores' statements are written for PostgreSQL and SQLite; the pool
    // serves MySQL too, but the durable infrastructure does not live there.
    if (!database_url.starts_with("postgres://") && !database_url.starts_with("postgresql://") &&
        !database_url.starts_with("sqlite:")) {
        // The message quotes the whole URL, which may hold a user name and password, so the mask
        // has to wrap the finished text and not just a part of it.
        co_return base::unexpected(redact::mask_db_url_text(fmt::format(
            "error with configuration: unsupported database URL {}: expected postgres://, postgresql:// or sqlite:",
            database_url)));
    }
    // The URL is moved away here, so nothing after this line may read it; the error below is built
    // from the driver's text alone.
    auto pool = co_await sql::Pool::connect(std::move(database_url), durability_pool_options());
    if (!pool) co_return base::unexpected(redact::mask_db_url_text(pool.error().display()));
    co_return std::move(*pool);
}

// The coroutine keeps only a reference to the pool, so the caller's handle must stay alive until
// the await ends. The statement is taken by value and moved into the query, which frees callers
// from keeping their text.
asio::awaitable<base::Result<base::Unit, std::string>> execute_schema_statement(const DurabilityPool& pool,
                                                                               std::string statement) {
    auto r = co_await pool->execute(sql::Query(std::move(statement)));
    if (!r) co_return tolerated(r.error());
    co_return base::Unit{};
}

// The order of kSchema matters: a table comes before the indexes on it, and
// _vantiro_workflow_history comes before the node table whose foreign key refers to it. A new
// statement must go after whatever it depends on.
asio::awaitable<base::Result<base::Unit, std::string>> ensure_postgres_infra_schema(const DurabilityPool& pool) {
    for (const auto statement : kSchema) {
        auto r = co_await execute_schema_statement(pool, std::string(statement));
        // The first failure that is not tolerated ends the run, so the version row below is not
        // reached.
        if (!r) co_return r;
    }
    // Written last, so that the row appears only after the whole list has gone through. The
    // rewrite turns the single "?" into "$1", which takes the current time; a losing insert from a
    // parallel process does nothing.
    auto r = co_await pool->execute(
        sql::Query(core_qmark_to_dollar_placeholders(kVersionInsert)).bind(base::utc_now_iso8601()));
    if (!r) co_return tolerated(r.error());
    co_return base::Unit{};
}

}  // namespace vantiro::core::stores
