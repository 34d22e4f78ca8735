#pragma once
// TarnWell: the database framework's engine object. `open` turns a
// configuration into an engine with its pools on SQLite, PostgreSQL or
// MySQL/MariaDB: the TLS policy applied to the URLs, the primary pool sized
// and opened (with the per-connection session set-up for SQLite and MySQL),
// an optional lightweight pool for read-only queries and an optional read
// replica with its health task, the pool monitor, the leak detector and the
// credential refresh. The engine then runs raw statements, DDL batches and
// transactions on its primary pool, from coroutines and, through the
// blocking bridge, from any thread.
//
// All coroutines must be awaited on a runtime of the async layer; `open`
// starts its background tasks on the runtime it runs on. Errors never carry
// a password, a DSN or a row value. Thread-safe; shared through shared_ptr.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "base/sql/pool.hpp"
#include "core/value.hpp"
#include "tarnwell/connection_url.hpp"
#include "tarnwell/error.hpp"
#include "tarnwell/cache/cache_backend.hpp"
#include "tarnwell/leak_detector.hpp"
#include "tarnwell/model/registry.hpp"
#include "tarnwell/pool_monitor.hpp"
#include "tarnwell/pool_size.hpp"
#include "tarnwell/sql_text.hpp"
#include "tarnwell/value_binding.hpp"

namespace vantiro::tarnwell {

struct TarnWellConfig {
    // Primary URL; a MySQL one without ssl-mode gets ssl-mode=REQUIRED under RequireTls.
    std::string database_url;
    // Read-replica URL (treated like the primary for TLS when MySQL).
    std::optional<std::string> replica_url;
    // Primary pool size; a fixed size of 0 is refused.
    PoolSize pool_size;
    // Connections the primary keeps open; caps the replica's minimum.
    std::uint32_t min_connections = 1;
    // Acquire time-out of every pool.
    std::uint64_t connect_timeout_secs = 30;
    // Primary idle time-out and lifetime (600 s and 1800 s when absent).
    std::optional<std::uint64_t> idle_timeout_secs;
    std::optional<std::uint64_t> max_lifetime_secs;
    // No monitor, leak detector, lightweight pool or start-up validation query.
    bool test_mode = false;
    bool enable_pool_monitor = true;
    // 0: no leak detector.
    std::uint64_t leak_detection_threshold_secs = 30;
    // A second, smaller pool for read-only queries (not on SQLite).
    bool enable_lightweight_pool = false;
    // A source of fresh DSNs (token authentication); refreshed every
    // `credential_refresh_interval_secs` (300 s when absent or 0).
    CredentialProvider credential_provider;
    std::optional<double> credential_refresh_interval_secs;
    MySqlTlsPolicy mysql_tls_policy = MySqlTlsPolicy::RequireTls;
    // "any_compat" or "native"; carried into transactions.
    std::string pg_type_mode = "any_compat";
    // Period of the pool monitor (5 s).
    std::chrono::milliseconds pool_monitor_period{5'000};
    // Period of the replica health check (30 s) and of the leak check (30 s).
    std::chrono::milliseconds replica_check_period{30'000};
    std::chrono::milliseconds leak_check_period{30'000};
    // The read cache of the express API (off by default): entries live
    // `query_cache_ttl_secs` (0: until replaced or invalidated), about
    // `query_cache_max_entries` at most.
    bool enable_query_cache = false;
    std::uint64_t query_cache_ttl_secs = 60;
    std::size_t query_cache_max_entries = 10'000;
};

// A configuration with the policy from TARNWELL_MYSQL_SSL_POLICY.
TarnWellConfig config_from_env(std::string database_url);

// The pool settings for each role (exposed for inspection and tests).
sql::PoolOptions primary_pool_options(const TarnWellConfig& config, Dialect dialect, std::uint32_t size);
sql::PoolOptions secondary_pool_options(const TarnWellConfig& config, std::uint32_t max, std::uint32_t min);
// The per-connection set-up statements of a dialect.
std::vector<std::string> session_setup_statements(Dialect dialect);

struct DdlStatementResult {
    std::string sql;
    std::optional<std::string> error;  // redacted driver text
    std::uint64_t duration_ms = 0;
    bool success = false;
};

class TarnWell;

// One transaction on one pooled connection, from begin until commit or
// rollback. Used by one caller at a time. Dropped open, it is rolled back:
// on a runtime by a task that sends ROLLBACK and then gives the connection
// back; elsewhere, where no task can run, its connection is closed (the
// server then rolls back) rather than pooled with the transaction open.
class TarnWellTransaction {
public:
    TarnWellTransaction(TarnWellTransaction&&) noexcept;
    TarnWellTransaction& operator=(TarnWellTransaction&&) = delete;
    ~TarnWellTransaction();

    // One statement without parameters, sent as written.
    boost::asio::awaitable<base::Result<sql::QueryResult, TarnWellError>> execute(std::string sql);
    // "?" placeholders, rows as maps.
    boost::asio::awaitable<base::Result<Rows, TarnWellError>> execute_raw(std::string sql, std::vector<core::Value> params);
    boost::asio::awaitable<base::Result<Rows, TarnWellError>> execute_raw_params(std::string sql,
                                                                                  std::vector<core::Value> params) {
        return execute_raw(std::move(sql), std::move(params));
    }
    // Commit and rollback take the connection out for good, also when they
    // fail (the transaction is then spent: every later call gives
    // "transaction already committed or rolled back").
    boost::asio::awaitable<base::Result<base::Unit, TarnWellError>> commit();
    boost::asio::awaitable<base::Result<base::Unit, TarnWellError>> rollback();

    // Record operations inside the transaction. The tenant is the one given,
    // else the transaction's own (a different one is refused); a multi-tenant
    // model needs one, and every statement carries its predicate.
    using Tenant = std::optional<std::string>;
    // The row with key `id`, or none.
    boost::asio::awaitable<base::Result<std::optional<core::ValueMap>, TarnWellError>> read(const ModelDefinition& model,
                                                                                          core::Value id,
                                                                                          Tenant tenant = {});
    boost::asio::awaitable<base::Result<std::optional<core::ValueMap>, TarnWellError>> read_row(
        const ModelDefinition& model, core::Value id, Tenant tenant = {}) {
        return read(model, std::move(id), std::move(tenant));
    }
    // Inserts the row, the tenant written into its tenant column.
    boost::asio::awaitable<base::Result<base::Unit, TarnWellError>> insert(const ModelDefinition& model,
                                                                         core::ValueMap row, Tenant tenant = {});
    boost::asio::awaitable<base::Result<base::Unit, TarnWellError>> create_row(const ModelDefinition& model,
                                                                             core::ValueMap row, Tenant tenant = {}) {
        return insert(model, std::move(row), std::move(tenant));
    }
    // Inserts the row or updates the one with its key; a key owned by another
    // tenant is refused (NotFound) and that row left as it was.
    boost::asio::awaitable<base::Result<base::Unit, TarnWellError>> upsert(const ModelDefinition& model,
                                                                         core::ValueMap row, Tenant tenant = {});

    bool is_finished() const noexcept { return finished_; }
    // Whether the engine itself sent the BEGIN on a plain pooled connection.
    bool is_raw() const noexcept { return raw_; }
    const std::optional<std::string>& tenant_id() const noexcept { return tenant_; }
    Dialect dialect() const noexcept { return dialect_; }
    const std::string& pg_type_mode() const noexcept { return pg_type_mode_; }

private:
    friend class TarnWell;
    TarnWellTransaction(sql::PooledConnection conn, std::optional<std::string> tenant, Dialect dialect,
                        std::string pg_type_mode, bool raw = false);
    boost::asio::awaitable<base::Result<base::Unit, TarnWellError>> finish(const char* statement);
    sql::PooledConnection* connection() noexcept;
    base::Result<Tenant, TarnWellError> effective_tenant(const ModelDefinition& model, Tenant given) const;
    // The tenant written into a row to insert and its key matched to the key column's type.
    struct ScopedRow {
        Tenant tenant;
        std::optional<core::Value> key;
    };
    base::Result<ScopedRow, TarnWellError> scope_row(const ModelDefinition& model, core::ValueMap& row,
                                                     Tenant tenant) const;
    boost::asio::awaitable<base::Result<sql::QueryResult, TarnWellError>> run(
        const std::string& sql, const std::vector<core::Value>& values,
        const std::vector<std::optional<CastHint>>& hints = {});

    std::optional<std::string> tenant_;
    std::optional<sql::PooledConnection> plain_;
    std::optional<sql::PooledConnection> driver_tx_;
    bool finished_ = false;
    bool raw_ = false;
    // The engine's read cache, and the (model, tenant) pairs written here,
    // whose cached reads a commit drops.
    std::shared_ptr<CacheBackend> cache_;
    std::vector<std::pair<std::string, std::optional<std::string>>> written_;
    std::string pg_type_mode_;
    Dialect dialect_;
};

class TarnWell : public std::enable_shared_from_this<TarnWell> {
public:
    struct Background;

    // Opens the engine (see above); the configuration's URLs are stored as
    // rewritten by the TLS policy.
    static boost::asio::awaitable<base::Result<std::shared_ptr<TarnWell>, TarnWellError>> open(TarnWellConfig config);
    ~TarnWell();

    const TarnWellConfig& config() const noexcept { return config_; }
    Dialect dialect() const noexcept { return dialect_; }
    const std::shared_ptr<sql::Pool>& pool() const noexcept { return pool_; }
    const std::shared_ptr<sql::Pool>& lightweight_pool() const noexcept { return lightweight_; }
    const std::shared_ptr<sql::Pool>& replica_pool() const noexcept { return replica_; }
    bool replica_healthy() const noexcept { return replica_healthy_->load(std::memory_order_acquire); }
    // The replica while it is healthy, else the primary (read routing).
    std::shared_ptr<sql::Pool> read_pool() const;
    const std::string& cache_namespace() const noexcept { return cache_namespace_; }
    // The query cache when the configuration enables it, else null.
    const std::shared_ptr<CacheBackend>& query_cache() const noexcept { return query_cache_; }
    // The pool monitor's latest snapshot, when a monitor runs.
    std::optional<PoolMetrics> pool_metrics() const;
    const std::shared_ptr<LeakDetector>& leak_detector() const noexcept { return leak_detector_; }

    boost::asio::awaitable<base::Result<sql::QueryResult, TarnWellError>> execute_statement(std::string sql);
    boost::asio::awaitable<base::Result<TarnWellTransaction, TarnWellError>> transaction();
    boost::asio::awaitable<base::Result<TarnWellTransaction, TarnWellError>> transaction_with_tenant(std::string tenant_id);
    // A transaction the engine begins itself by sending BEGIN on a pooled connection.
    boost::asio::awaitable<base::Result<TarnWellTransaction, TarnWellError>> raw_transaction(
        std::optional<std::string> tenant_id = {});
    // A connection of the primary pool (the wait is timed).
    boost::asio::awaitable<base::Result<sql::PooledConnection, sql::SqlError>> acquire();

    // "?" placeholders; rows as maps; primary / lightweight pool.
    boost::asio::awaitable<base::Result<Rows, TarnWellError>> execute_raw(std::string sql, std::vector<core::Value> params);
    boost::asio::awaitable<base::Result<Rows, TarnWellError>> execute_lightweight(std::string sql,
                                                                                std::vector<core::Value> params);
    // The statement result (rows affected) of a data-modifying statement.
    boost::asio::awaitable<base::Result<sql::QueryResult, TarnWellError>> execute_raw_params_affected(
        std::string sql, std::vector<core::Value> params);
    // Statements one after another on one connection, stopping at the first failure.
    boost::asio::awaitable<base::Result<std::vector<DdlStatementResult>, TarnWellError>> execute_ddl_batch(
        std::vector<std::string> statements);
    // The recommended pool size: the server's connection limit shared by the workers.
    boost::asio::awaitable<base::Result<std::uint32_t, TarnWellError>> resolve_pool_size(PoolSize size);

    // The same as execute_raw / execute_lightweight, from any thread: outside
    // a runtime on a single-threaded runtime of the bridge, on a multi-threaded
    // runtime's worker in place, on a single-threaded runtime's thread through
    // a "tarnwell-blocking-bridge" thread.
    base::Result<Rows, TarnWellError> execute_raw_blocking(std::string_view sql, std::vector<core::Value> params) const;
    base::Result<Rows, TarnWellError> execute_lightweight_blocking(std::string_view sql,
                                                                   std::vector<core::Value> params) const;

    // Registers a model under the deployment classification policy, with the
    // engine's dialect and PostgreSQL type mode. Needs exclusive use.
    base::Result<std::shared_ptr<const ModelDefinition>, TarnWellError> register_model(ModelDefinition model) {
        return models_.register_model(std::move(model), dialect_, config_.pg_type_mode);
    }
    ModelRegistry& model_registry() noexcept { return models_; }
    // The registered model of exactly this name, or NotFound.
    base::Result<std::shared_ptr<const ModelDefinition>, TarnWellError> get_model(std::string_view name) const {
        return models_.get_model(name);
    }
    // A second engine on the same pools, replica flag and leak detector, with
    // the configuration, dialect, model records and policy copied, an empty
    // validation layer and no background tasks of its own (so no pool
    // metrics). Closing either engine closes the shared pools.
    std::shared_ptr<TarnWell> copy() const;
    const ModelRegistry& model_registry() const noexcept { return models_; }

    // Stops the background tasks and closes the pools in order. New acquires
    // fail at once and idle connections close; connections still held (the
    // caller's own open transaction, say) close when they come back. Close
    // waits for them at most `grace` (by default not at all), so it can never
    // hang on a connection its caller holds. Idempotent.
    boost::asio::awaitable<void> close(std::chrono::milliseconds grace = std::chrono::milliseconds(0));

private:
    TarnWell() = default;
    base::Result<Rows, TarnWellError> blocking(bool lightweight, std::string_view sql, std::vector<core::Value> params) const;

    TarnWellConfig config_;
    Dialect dialect_ = Dialect::Sqlite;
    std::shared_ptr<sql::Pool> pool_;
    std::shared_ptr<sql::Pool> lightweight_;
    std::shared_ptr<sql::Pool> replica_;
    std::shared_ptr<std::atomic<bool>> replica_healthy_ = std::make_shared<std::atomic<bool>>(false);
    std::string cache_namespace_;
    std::shared_ptr<CacheBackend> query_cache_;
    std::shared_ptr<LeakDetector> leak_detector_;
    std::unique_ptr<Background> background_;
    ModelRegistry models_;
};

// Rows of `sql` (placeholders already for the dialect) on `pool`; on
// PostgreSQL, columns of types the decoder does not know come back through
// one retry wrapped in row_to_json. The caller keeps `pool` alive until the
// call is done (an engine's own pools live as long as the engine): taking a
// share of it here would touch one count that every caller shares.
boost::asio::awaitable<base::Result<Rows, TarnWellError>> execute_raw_with_pg_fallback(
    sql::Pool& pool, std::string sql, std::vector<core::Value> params, Dialect dialect);

// Ends the transaction left open on a connection its holder abandons,
// without blocking: on a current runtime a task sends ROLLBACK and then
// gives the connection back (a failure is logged, and a connection still
// inside its transaction then closed); elsewhere the connection is closed,
// which ends the transaction on the server.
void release_abandoned_transaction(sql::PooledConnection conn);

// Reports whether a MySQL pool's session is encrypted (one event; never fails).
boost::asio::awaitable<void> check_mysql_session_tls(std::shared_ptr<sql::Pool> pool, std::string role);

// Opens an engine on first use and hands the same engine to every caller;
// one opening at a time, nothing cached on failure.
class LazyTarnWell {
public:
    explicit LazyTarnWell(TarnWellConfig config);
    ~LazyTarnWell();
    boost::asio::awaitable<base::Result<std::shared_ptr<TarnWell>, TarnWellError>> get();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace vantiro::tarnwell
