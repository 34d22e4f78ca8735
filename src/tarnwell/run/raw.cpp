// Statements on the engine's pools: raw SQL with the PostgreSQL JSON
// fallback, statements, DDL batches, the pool-size probe, the MySQL session
// encryption check, and transaction begin.
#include <boost/asio/this_coro.hpp>

#include "base/diag/event.hpp"
#include "base/redact/database_error.hpp"
#include "base/redact/url_mask.hpp"
#include "tarnwell/metrics.hpp"
#include "tarnwell/tarnwell.hpp"

namespace vantiro::tarnwell {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// The text moves into the query first and the hints are read from `query.sql`, since `sql` is
// empty or unspecified after the move. `params` is only read, which lets a retry bind the same
// values again.
sql::Query raw_query(std::string sql, const std::vector<core::Value>& params) {
    sql::Query query(std::move(sql));
    query.binds = bind_with_cast_hints(query.sql, params);
    return query;
}

Rows value_maps(const std::vector<sql::Row>& result) {
    Rows rows;
    rows.reserve(result.size());
    for (const auto& row : result) rows.push_back(row_to_value_map(row));
    return rows;
}

// Whether a PostgreSQL result holds columns only row_to_json can bring back.
bool needs_row_json(const sql::QueryResult& result) {
    // One row is enough, because the rows of a result share their columns. An empty result has no
    // values to recover, so it never causes a second run.
    return !result.rows.empty() && has_undecoded_pg_column(result.rows.front().columns());
}

// The PostgreSQL statement again, wrapped in row_to_json; kept out of the
// first attempt's coroutine, whose frame every statement pays for.
asio::awaitable<base::Result<Rows, TarnWellError>> retry_as_row_json(sql::Pool& pool, const std::string& sql,
                                                                     const std::vector<core::Value>& params) {
    VANTIRO_DEBUG("vantiro_tarnwell::pg_any_decode", "issue #869: retrying with row_to_json wrapper",
                  diag::str("event", "tarnwell.execute_raw.pg_any_fallback"));
    // The cast hints are worked out again from the wrapped text, because that is the text the
    // values are now bound to.
    auto again = co_await pool.execute(raw_query(row_json_wrapper(sql), params));
    if (!again) co_return base::unexpected(TarnWellError::database(std::move(again).error()));
    co_return decode_row_json_fallback(again->rows);
}

}  // namespace

// Expects `sql` with its placeholders already in the server's form; it does not translate them.
// execute_lightweight() does that before calling.
asio::awaitable<base::Result<Rows, TarnWellError>> execute_raw_with_pg_fallback(sql::Pool& pool, std::string sql,
                                                                               std::vector<core::Value> params,
                                                                               Dialect dialect) {
    // Only PostgreSQL may need the text again, for the retry. (The query is
    // made outside the co_await: GCC 12 destroys a temporary of a
    // conditional expression there twice.)
    const bool may_retry = dialect == Dialect::Postgres;
    sql::Query query = raw_query(may_retry ? std::string(sql) : std::move(sql), params);
    auto result = co_await pool.execute(std::move(query));
    if (!result) co_return base::unexpected(TarnWellError::database(std::move(result).error()));
    // The first result is dropped and replaced as a whole by the rows of the retry; the two are
    // not merged.
    if (may_retry && needs_row_json(*result)) co_return co_await retry_as_row_json(pool, sql, params);
    co_return value_maps(result->rows);
}

// The same body as execute_raw_with_pg_fallback after the translation, not
// a call of it: a statement then costs two coroutine frames (this and the
// pool's), which the runtime's recycling of frames covers.
asio::awaitable<base::Result<Rows, TarnWellError>> TarnWell::execute_raw(std::string sql, std::vector<core::Value> params) {
    // Translation comes before the pool is touched, so a statement it rejects costs no connection.
    auto translated = translate_placeholders_or_error(sql, dialect_);
    if (!translated) co_return base::unexpected(std::move(translated).error());
    const bool may_retry = dialect_ == Dialect::Postgres;
    // For MySQL and SQLite `*translated` is moved from here and must not be read again. The retry
    // below reads it only for PostgreSQL, where this line made a copy.
    sql::Query query = raw_query(may_retry ? std::string(*translated) : std::move(*translated), params);
    auto result = co_await pool_->execute(std::move(query));
    if (!result) co_return base::unexpected(TarnWellError::database(std::move(result).error()));
    if (may_retry && needs_row_json(*result)) co_return co_await retry_as_row_json(*pool_, *translated, params);
    co_return value_maps(result->rows);
}

asio::awaitable<base::Result<Rows, TarnWellError>> TarnWell::execute_lightweight(std::string sql,
                                                                                std::vector<core::Value> params) {
    auto translated = translate_placeholders_or_error(sql, dialect_);
    if (!translated) co_return base::unexpected(std::move(translated).error());
    // `lightweight_` is null for SQLite, in test mode, when the pool is switched off and when it
    // failed to connect; the primary then takes the statement.
    co_return co_await execute_raw_with_pg_fallback(lightweight_ ? *lightweight_ : *pool_, std::move(*translated),
                                                    std::move(params), dialect_);
}

// Hands back the pool's own result instead of value maps. There is no row_to_json retry here, so
// the statement is sent once, whatever its columns.
asio::awaitable<base::Result<sql::QueryResult, TarnWellError>> TarnWell::execute_raw_params_affected(
    std::string sql, std::vector<core::Value> params) {
    auto translated = translate_placeholders_or_error(sql, dialect_);
    if (!translated) co_return base::unexpected(std::move(translated).error());
    sql::Query query(std::move(*translated));
    // Reads `query.sql`, as `*translated` was moved into it just above.
    query.binds = bind_with_cast_hints(query.sql, params);
    auto r = co_await pool_->execute(std::move(query));
    if (!r) co_return base::unexpected(TarnWellError::database(std::move(r).error()));
    co_return std::move(*r);
}

// Sends the text as given, with neither placeholder translation nor bound values.
asio::awaitable<base::Result<sql::QueryResult, TarnWellError>> TarnWell::execute_statement(std::string sql) {
    auto r = co_await pool_->execute(sql::Query(std::move(sql)));
    if (!r) co_return base::unexpected(TarnWellError::database(std::move(r).error()));
    co_return std::move(*r);
}

asio::awaitable<base::Result<sql::PooledConnection, sql::SqlError>> TarnWell::acquire() {
    // A local owner keeps the pool alive while this coroutine is suspended in the acquire.
    std::shared_ptr<sql::Pool> pool = pool_;
    const auto start = Clock::now();
    auto conn = co_await pool->acquire();
    // Failed acquires are recorded too, marked by the flag. The time covers the whole wait for a
    // connection.
    record_pool_acquire(Clock::now() - start, conn.has_value());
    co_return conn;
}

// Runs the batch in order on one connection, so session settings made by one statement hold for
// the next. It stops at the first failure, which becomes the last record: of three statements with
// the second failing, two records come back. No transaction is opened here. The outer error means
// only that no connection could be had, so callers must look at `success` in the last record.
asio::awaitable<base::Result<std::vector<DdlStatementResult>, TarnWellError>> TarnWell::execute_ddl_batch(
    std::vector<std::string> statements) {
    auto conn = co_await acquire();
    if (!conn) co_return base::unexpected(TarnWellError::database(std::move(conn).error()));
    std::vector<DdlStatementResult> out;
    out.reserve(statements.size());
    for (auto& statement : statements) {
        const auto start = Clock::now();
        // The query gets a copy, because the text itself moves into the record below.
        auto r = co_await conn->execute(sql::Query(statement));
        const auto elapsed = Clock::now() - start;
        // A negative count would turn into a huge number in the unsigned field, so it is raised to
        // 0. Parts of a millisecond are cut off: 1.9 ms is recorded as 1.
        const auto ms = elapsed.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
        DdlStatementResult record;
        record.sql = std::move(statement);
        record.duration_ms = static_cast<std::uint64_t>(ms);
        if (r) {
            record.success = true;
            out.push_back(std::move(record));
            continue;
        }
        record.error = redact::redact_database_error(r.error());
        // Neither the statement nor the error goes into the event.
        VANTIRO_WARN("vantiro_tarnwell::connection", "DDL statement failed in batch",
                     diag::str("event", "tarnwell.ddl_batch.statement_failed"), diag::uint("duration_ms", record.duration_ms));
        out.push_back(std::move(record));
        break;
    }
    co_return out;
}

// Works out a number and leaves the existing pool as it is. A size that is not Auto is settled
// without a query, by the same function open() uses.
asio::awaitable<base::Result<std::uint32_t, TarnWellError>> TarnWell::resolve_pool_size(PoolSize size) {
    if (size.kind != PoolSize::Kind::Auto) co_return connect_pool_size(size, dialect_);
    // Stays at 5 for SQLite, which has no server to ask.
    std::uint64_t limit = 5;
    if (dialect_ != Dialect::Sqlite) {
        const bool pg = dialect_ == Dialect::Postgres;
        auto r = co_await pool_->execute(sql::Query(pg ? "SHOW max_connections" : "SHOW VARIABLES LIKE 'max_connections'"));
        if (!r) co_return base::unexpected(TarnWellError::database(std::move(r).error()));
        // A SHOW VARIABLES pattern that matches nothing succeeds with no rows, so this has to be
        // checked before front().
        if (r->rows.empty()) co_return base::unexpected(TarnWellError::database(sql::SqlError(sql::SqlErrorKind::RowNotFound, {})));
        // PostgreSQL answers with the value as its single column; MySQL answers with the name and
        // then the value, hence index 1.
        auto cell = r->rows.front().at(pg ? 0 : 1);
        if (!cell) co_return base::unexpected(TarnWellError::database(std::move(cell).error()));
        std::string text;
        // The value may arrive as text or as an integer. Both are turned into text so that one
        // parser, with one fallback, deals with them.
        if (const auto* s = std::get_if<std::string>(*cell)) {
            text = *s;
        } else if (const auto* i = std::get_if<std::int64_t>(*cell)) {
            text = std::to_string(*i);
        } else {
            co_return base::unexpected(TarnWellError::database(
                sql::SqlError::column_decode(pg ? "max_connections" : "Value", "not readable as text")));
        }
        std::string trimmed;
        // Text that does not parse is no error: the limit falls back, and `trimmed` is there for
        // the warning.
        if (auto parsed = parse_server_limit(text, &trimmed)) {
            limit = *parsed;
        } else {
            // The default max_connections of PostgreSQL and MySQL respectively.
            limit = pg ? 100 : 151;
            if (pg) {
                VANTIRO_WARN("vantiro_tarnwell::connection",
                             "failed to parse max_connections from PostgreSQL, falling back to 100",
                             diag::str("raw_value", trimmed));
            } else {
                VANTIRO_WARN("vantiro_tarnwell::connection", "failed to parse max_connections from MySQL, falling back to 151",
                             diag::str("raw_value", trimmed));
            }
        }
    }
    co_return recommended_pool_size(limit, worker_count());
}

// Only reports; it neither refuses nor closes anything. What it sees is the session of the one
// connection the pool lends for the query. Pool and role are taken by value, so they stay valid
// while the coroutine is suspended.
asio::awaitable<void> check_mysql_session_tls(std::shared_ptr<sql::Pool> pool, std::string role) {
    auto r = co_await pool->execute(sql::Query("SHOW STATUS LIKE 'Ssl_cipher'"));
    if (!r) {
        const std::string text = redact::mask_db_url_text(r.error().display());
        VANTIRO_EVENT_FMT(diag::Level::Warn, "vantiro_tarnwell::connection",
                          "mysql.connection.tls.unknown: could not determine whether the session is encrypted: {}", (text),
                          diag::str("role", role));
        co_return;
    }
    // Kept apart from the plaintext case: no row says nothing about encryption.
    if (r->rows.empty()) {
        VANTIRO_WARN("vantiro_tarnwell::connection",
                     "mysql.connection.tls.unknown: `SHOW STATUS LIKE 'Ssl_cipher'` returned no row; the session's "
                     "encryption state was not determined",
                     diag::str("role", role));
        co_return;
    }
    // Column 0 is the variable's name, column 1 its value.
    auto cell = r->rows.front().at(1);
    // Null for two reasons, an unreadable cell or a value that is not text; the next branch tells
    // them apart for the log.
    const std::string* value = cell ? std::get_if<std::string>(*cell) : nullptr;
    if (!value) {
        const std::string error = cell ? std::string("mismatched types: expected TEXT") : cell.error().display();
        VANTIRO_WARN("vantiro_tarnwell::connection",
                     "mysql.connection.tls.unknown: the `Ssl_cipher` status value could not be decoded; the session's "
                     "encryption state was NOT determined (this is not a report that the session is unencrypted)",
                     diag::str("role", role), diag::str("error", error));
        co_return;
    }
    // MySQL leaves Ssl_cipher empty on a session without TLS and names the cipher otherwise, so an
    // empty value is a definite answer here, unlike the three cases above.
    if (value->empty()) {
        VANTIRO_WARN("vantiro_tarnwell::connection",
                     "mysql.connection.tls.plaintext: the MySQL session is NOT encrypted — credentials and query data "
                     "cross the network in the clear. Set `ssl-mode=REQUIRED` (or stricter) in the connection URL, or "
                     "TARNWELL_MYSQL_SSL_POLICY=require-tls, to refuse this connection instead.",
                     diag::boolean("tls", false), diag::str("role", role));
    } else {
        VANTIRO_INFO("vantiro_tarnwell::connection", "mysql.connection.tls.negotiated", diag::boolean("tls", true),
                     diag::str("role", role), diag::str("cipher", *value));
    }
}


}  // namespace vantiro::tarnwell
