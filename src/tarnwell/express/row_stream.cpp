/*
 * Pages through one statement's rows by rerunning a small statement on a held connection. Opening
 * picks the paging mode and sets the open flags on that connection; each batch then builds its
 * statement from the current position, runs it and moves the position on. A batch shorter than the
 * batch size ends the read and finishes the connection early, and an error from that step waits
 * for close(). Those flags decide what closing or dropping still has to undo.
 */
#include "tarnwell/express/row_stream.hpp"

#include <fmt/format.h>

#include "base/diag/event.hpp"
#include "tarnwell/express/express.hpp"
#include "tarnwell/tarnwell.hpp"
#include "tarnwell/tenancy/reservoir.hpp"

namespace vantiro::tarnwell {

namespace asio = boost::asio;
template <class T>
using Res = base::Result<T, TarnWellError>;

namespace {

constexpr std::string_view kStreamTarget = "vantiro_tarnwell::stream";

// `conn` and `values` are references, so the caller awaits this at once while both are alive. The
// text is moved into the query first because the cast hints are worked out from `query.sql`.
asio::awaitable<Res<sql::QueryResult>> run_on(sql::PooledConnection& conn, std::string sql,
                                             const std::vector<core::Value>& values) {
    sql::Query query(std::move(sql));
    query.binds = bind_with_cast_hints(query.sql, values);
    auto r = co_await conn.execute(std::move(query));
    if (!r) co_return base::unexpected(TarnWellError::database(std::move(r).error()));
    co_return std::move(*r);
}

// The transaction every offset chunk reads in: one snapshot for the whole
// read. MySQL only keeps one across statements under REPEATABLE READ.
std::vector<const char*> snapshot_statements(Dialect dialect) {
    // SET TRANSACTION without a scope applies to the next transaction alone, so it must come
    // before START and leaves the session's own level as it was.
    if (dialect == Dialect::MySql)
        return {"SET TRANSACTION ISOLATION LEVEL REPEATABLE READ", "START TRANSACTION WITH CONSISTENT SNAPSHOT"};
    return {"BEGIN"};
}

}  // namespace

// Takes the connection by value, so it is given up when this coroutine ends, on the error path
// too. A keyset stream has neither flag set and sends nothing here.
asio::awaitable<Res<base::Unit>> close_row_stream(std::optional<RowStreamConnection> taken) {
    if (!taken) co_return base::Unit{};
    if (taken->cursor_open)
        (void)co_await taken->conn.execute(sql::Query(fmt::format("CLOSE {}", RowStream::kCursorName)));
    if (taken->transaction_open) {
        auto r = co_await taken->conn.execute(sql::Query("COMMIT"));
        if (!r) {
            // No transaction may go back to the pool still open.
            if (taken->conn.in_transaction()) taken->conn.discard();
            co_return base::unexpected(TarnWellError::database(std::move(r).error()));
        }
    }
    co_return base::Unit{};
}

// A moved-from optional still has a value, so `held_` of the source is reset by hand; otherwise
// its destructor would act on a connection it no longer owns. Marked closed, the source gives no
// batches and its close() succeeds.
RowStream::RowStream(RowStream&& o) noexcept
    : held_(std::move(o.held_)),
      dialect_(o.dialect_),
      sql_(std::move(o.sql_)),
      params_(std::move(o.params_)),
      batch_size_(o.batch_size_),
      key_column_(std::move(o.key_column_)),
      last_key_(std::move(o.last_key_)),
      rows_read_(o.rows_read_),
      exhausted_(o.exhausted_),
      closed_(o.closed_),
      finish_error_(std::move(o.finish_error_)) {
    o.held_.reset();
    o.closed_ = true;
}

// A destructor cannot await, so an open transaction is handed on with its connection instead of
// being committed here. Without one, as in keyset paging, `taken` simply releases the connection
// at the end of the scope.
RowStream::~RowStream() {
    if (!held_) return;
    if (!closed_ && held_->cursor_open) {
        VANTIRO_WARN(kStreamTarget,
                     "RowStream dropped without close(); the open cursor transaction will be rolled back when the "
                     "connection returns to the pool. Prefer calling close() for a clean COMMIT.",
                     diag::str("event", "tarnwell.stream.dropped_without_close"), diag::str("dialect", "postgres"));
    }
    RowStreamConnection taken = std::move(*held_);
    held_.reset();
    if (taken.transaction_open) release_abandoned_transaction(std::move(taken.conn));
}

asio::awaitable<Res<RowStream>> RowStream::open(std::shared_ptr<sql::Pool> pool, Dialect dialect, std::string sql,
                                                std::vector<core::Value> params, std::size_t batch_size,
                                                std::optional<std::string> key_column) {
    // A size of 0 would ask for no rows, and `rows.size() < batch_size_` could never become true
    // to end the read.
    if (batch_size == 0) batch_size = kDefaultBatchSize;
    // The key column is written into the statement text, since an identifier cannot be bound as a
    // parameter.
    if (key_column) {
        if (auto valid = validate_sql_identifier(*key_column); !valid) co_return base::unexpected(std::move(valid).error());
    }
    auto translated = translate_placeholders_or_error(sql, dialect);
    if (!translated) co_return base::unexpected(std::move(translated).error());

    RowStream stream;
    stream.dialect_ = dialect;
    stream.sql_ = std::move(*translated);
    stream.params_ = std::move(params);
    stream.batch_size_ = batch_size;
    stream.key_column_ = std::move(key_column);

    auto conn = co_await pool->acquire();
    if (!conn) co_return base::unexpected(TarnWellError::database(std::move(conn).error()));
    // Both flags start false and are set once their statements have succeeded, so the stream's
    // destructor never tries to undo something that was not opened.
    stream.held_.emplace(RowStreamConnection{std::move(*conn), false, false});
    auto& held = *stream.held_;

    if (dialect == Dialect::Postgres) {
        auto begun = co_await run_on(held.conn, "BEGIN", {});
        if (!begun) {
            if (held.conn.in_transaction()) held.conn.discard();
            stream.held_.reset();
            co_return base::unexpected(std::move(begun).error());
        }
        held.transaction_open = true;
        auto declared = co_await run_on(
            held.conn, fmt::format("DECLARE {} NO SCROLL CURSOR FOR {}", kCursorName, stream.sql_), stream.params_);
        // The caller gets the DECLARE error; the outcome of ROLLBACK shows only in whether the
        // connection still reports a transaction, in which case it is discarded rather than
        // reused.
        if (!declared) {
            (void)co_await held.conn.execute(sql::Query("ROLLBACK"));
            if (held.conn.in_transaction()) held.conn.discard();
            stream.held_.reset();
            co_return base::unexpected(std::move(declared).error());
        }
        held.cursor_open = true;
    } else if (!stream.key_column_) {
        for (const char* statement : snapshot_statements(dialect)) {
            auto r = co_await run_on(held.conn, statement, {});
            if (!r) {
                // A failure of MySQL's first statement, which only sets the level, leaves no
                // transaction to roll back.
                if (held.conn.in_transaction()) {
                    (void)co_await held.conn.execute(sql::Query("ROLLBACK"));
                    if (held.conn.in_transaction()) held.conn.discard();
                }
                stream.held_.reset();
                co_return base::unexpected(std::move(r).error());
            }
        }
        held.transaction_open = true;
    }
    co_return stream;
}

// The statement is wrapped as a subquery, so a LIMIT or ORDER BY of its own stays intact. With
// 1000 rows a batch and 2500 in all, offsets are 0, 1000 and 2000. By key, a batch of 2 over keys
// 1 to 5 reads 1 and 2, then keys above 2, then above 4. The key must be unique: an equal key
// falling just past a batch's end would be skipped by the strict comparison.
std::string RowStream::chunk_statement() const {
    if (dialect_ == Dialect::Postgres) return fmt::format("FETCH FORWARD {} FROM {}", batch_size_, kCursorName);
    if (!key_column_)
        return fmt::format("SELECT * FROM ({}) AS {} LIMIT {} OFFSET {}", sql_, kChunkAlias, batch_size_, rows_read_);
    if (!last_key_)
        return fmt::format("SELECT * FROM ({}) AS {} ORDER BY {} LIMIT {}", sql_, kChunkAlias, *key_column_, batch_size_);
    return fmt::format("SELECT * FROM ({}) AS {} WHERE {} > ? ORDER BY {} LIMIT {}", sql_, kChunkAlias, *key_column_,
                       *key_column_, batch_size_);
}

asio::awaitable<Res<std::optional<Rows>>> RowStream::next_batch() {
    if (closed_ || exhausted_ || !held_) co_return std::optional<Rows>();
    std::vector<core::Value> values;
    // PostgreSQL bound the parameters at DECLARE, and FETCH takes none. Elsewhere each chunk binds
    // them again, with the last key at the end because its "?" follows the whole subquery.
    if (dialect_ != Dialect::Postgres) {
        values = params_;
        if (key_column_ && last_key_) values.push_back(*last_key_);
    }
    auto result = co_await run_on(held_->conn, chunk_statement(), values);
    if (!result) co_return base::unexpected(std::move(result).error());

    Rows rows;
    rows.reserve(result->rows.size());
    for (const auto& row : result->rows) rows.push_back(row_to_value_map(row));
    // The new key is kept in a local until the lookup has succeeded, so an error return leaves
    // `last_key_` and `rows_read_` unchanged.
    std::optional<core::Value> last_key = last_key_;
    if (key_column_ && !rows.empty() && dialect_ != Dialect::Postgres) {
        const auto* key = rows.back().find(*key_column_);
        if (!key)
            co_return base::unexpected(TarnWellError::query_build(
                fmt::format("stream key column {} is not a column of the statement's rows", *key_column_)));
        last_key = *key;
    }
    last_key_ = std::move(last_key);
    rows_read_ += rows.size();
    // A short batch proves the end: 2500 rows at 1000 a batch finish on the third, with 500. With
    // exactly 2000, the third batch is empty, so the end is seen one call later and that call
    // returns none. A failure to finish is stored rather than returned, because the rows just read
    // are still good to hand out.
    if (rows.size() < batch_size_) {
        exhausted_ = true;
        // Every row is read: the connection is not needed any more.
        if (auto finished = co_await finish_read(); !finished) finish_error_ = std::move(finished).error();
    }
    if (rows.empty()) co_return std::optional<Rows>();
    co_return std::optional<Rows>(std::move(rows));
}

asio::awaitable<Res<base::Unit>> RowStream::finish_read() {
    // The member is emptied before anything is awaited, so finishing a second time finds no
    // connection and succeeds.
    std::optional<RowStreamConnection> taken = std::move(held_);
    held_.reset();
    co_return co_await close_row_stream(std::move(taken));
}

// The flags are set before the first await, so a later call returns success even if this one
// fails. When the last batch already finished the read, finish_read() has nothing to do and the
// stored error, if there is one, is handed out once.
asio::awaitable<Res<base::Unit>> RowStream::close() {
    if (closed_) co_return base::Unit{};
    closed_ = true;
    exhausted_ = true;
    auto finished = co_await finish_read();
    if (!finished) co_return finished;
    if (finish_error_) {
        TarnWellError error = std::move(*finish_error_);
        finish_error_.reset();
        co_return base::unexpected(std::move(error));
    }
    co_return base::Unit{};
}

TarnWellExpress::Op<RowStream> TarnWellExpress::stream(std::string sql, std::vector<core::Value> params,
                                                      std::size_t batch_size) {
    // Checked before opening, so a refused call takes no connection from the pool.
    if (auto access = check_reservoir_access(reservoir_); !access) co_return base::unexpected(std::move(access).error());
    co_return co_await RowStream::open(engine_->pool(), engine_->dialect(), std::move(sql), std::move(params), batch_size,
                                       std::nullopt);
}

TarnWellExpress::Op<RowStream> TarnWellExpress::stream_keyset(std::string sql, std::string key_column,
                                                             std::vector<core::Value> params, std::size_t batch_size) {
    if (auto access = check_reservoir_access(reservoir_); !access) co_return base::unexpected(std::move(access).error());
    co_return co_await RowStream::open(engine_->pool(), engine_->dialect(), std::move(sql), std::move(params), batch_size,
                                       std::move(key_column));
}

}  // namespace vantiro::tarnwell
