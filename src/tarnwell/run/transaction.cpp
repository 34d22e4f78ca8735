// Transactions on pooled connections.
#include "base/async/runtime.hpp"
#include "base/async/spawn.hpp"
#include "base/diag/event.hpp"
#include "base/redact/database_error.hpp"
#include "tarnwell/tarnwell.hpp"

namespace vantiro::tarnwell {

namespace asio = boost::asio;

namespace {

// Takes a connection and opens the transaction on it. Both failures come back as
// TransactionBeginFailed with redacted text, so callers cannot tell a full pool from a refused
// BEGIN by the kind. It goes to the pool directly, so these acquires are not recorded by
// TarnWell::acquire().
asio::awaitable<base::Result<sql::PooledConnection, TarnWellError>> begin(const std::shared_ptr<sql::Pool>& pool) {
    auto conn = co_await pool->acquire();
    if (!conn) {
        co_return base::unexpected(TarnWellError::make(TarnWellErrorKind::TransactionBeginFailed,
                                                       redact::redact_database_error(conn.error())));
    }
    auto r = co_await conn->begin();
    if (!r) {
        co_return base::unexpected(
            TarnWellError::make(TarnWellErrorKind::TransactionBeginFailed, redact::redact_database_error(r.error())));
    }
    co_return std::move(*conn);
}

TarnWellError finished_error() { return TarnWellError::make(TarnWellErrorKind::TransactionFinished, {}); }

// Rolls back an abandoned transaction, then lets the connection go back;
// one the ROLLBACK could not clear is closed rather than pooled.
asio::awaitable<void> rollback_abandoned_transaction(sql::PooledConnection conn) {
    // The coroutine owns the connection through its by-value parameter, which keeps it out of the
    // pool until the ROLLBACK has been answered.
    auto r = co_await conn.rollback();
    if (!r) {
        const std::string text = redact::redact_database_error(r.error());
        VANTIRO_EVENT_FMT(diag::Level::Error, "vantiro_tarnwell::transaction", "failed to rollback dropped transaction: {}",
                          (text));
        // A failed ROLLBACK alone is no reason to close: if the connection is out of its
        // transaction anyway, it can be pooled.
        if (conn.in_transaction()) conn.discard();
    }
}

}  // namespace

TarnWellTransaction::TarnWellTransaction(sql::PooledConnection conn, std::optional<std::string> tenant, Dialect dialect,
                                         std::string pg_type_mode, bool raw)
    : tenant_(std::move(tenant)), raw_(raw), pg_type_mode_(std::move(pg_type_mode)), dialect_(dialect) {
    // Exactly one of the two slots is filled. Statements and finish() treat them alike; the
    // difference shows in what the destructor logs.
    if (raw)
        plain_.emplace(std::move(conn));
    else
        driver_tx_.emplace(std::move(conn));
}

TarnWellTransaction::TarnWellTransaction(TarnWellTransaction&& o) noexcept
    : tenant_(std::move(o.tenant_)),
      plain_(std::move(o.plain_)),
      driver_tx_(std::move(o.driver_tx_)),
      finished_(o.finished_),
      raw_(o.raw_),
      cache_(std::move(o.cache_)),
      written_(std::move(o.written_)),
      pg_type_mode_(std::move(o.pg_type_mode_)),
      dialect_(o.dialect_) {
    // A moved-from optional still counts as filled, so both are emptied by hand. Together with
    // `finished_` this makes the source's destructor do nothing; otherwise it would try to roll
    // back a transaction that now belongs to the new object.
    o.plain_.reset();
    o.driver_tx_.reset();
    o.finished_ = true;
}

TarnWellTransaction::~TarnWellTransaction() {
    // A finished transaction holds nothing; a spent one (failed commit or
    // rollback) has already given its connection up.
    if (finished_) return;
    // Stays empty when finish() failed, as it had already emptied both slots; nothing is released
    // then.
    std::optional<sql::PooledConnection> conn;
    // Looked up before the branches because the raw one chooses its message by it.
    const auto runtime = async::current_runtime();
    if (driver_tx_) {
        VANTIRO_WARN("vantiro_tarnwell::transaction",
                     "TarnWellTransaction dropped without commit or rollback -- implicit rollback will occur");
        conn = std::move(driver_tx_);
        driver_tx_.reset();
    } else if (plain_) {
        conn = std::move(plain_);
        plain_.reset();
        if (runtime) {
            VANTIRO_WARN("vantiro_tarnwell::transaction",
                         "TarnWellTransaction (raw) dropped without commit or rollback -- scheduling ROLLBACK");
        } else {
            VANTIRO_ERROR("vantiro_tarnwell::transaction",
                          "TarnWellTransaction (raw) dropped outside an asynchronous runtime: ROLLBACK skipped; its "
                          "connection is closed, so the server rolls the transaction back, instead of going back to "
                          "the pool with the transaction open");
        }
    }
    if (conn) release_abandoned_transaction(std::move(*conn));
}

// Takes over the connection and returns without waiting, which is what lets a destructor call it.
void release_abandoned_transaction(sql::PooledConnection conn) {
    // On a runtime the rollback is sent at once (locks are freed now, not at
    // the connection's next use). Without one nothing can be sent: a pooled
    // connection left inside its transaction would keep its locks (and, on
    // SQLite, the write lock) until it was next lent, so it is closed.
    if (auto runtime = async::current_runtime()) {
        async::spawn(*runtime, rollback_abandoned_transaction(std::move(conn)));
    } else {
        conn.discard();
    }
}

// Null once finish() has run or the object was moved from. The pointer is good only until then, so
// it is fetched for each statement and not kept.
sql::PooledConnection* TarnWellTransaction::connection() noexcept {
    if (driver_tx_) return &*driver_tx_;
    if (plain_) return &*plain_;
    return nullptr;
}

// Sends the text untranslated. A failed statement leaves the connection in its slot, so the caller
// still has to commit or roll back.
asio::awaitable<base::Result<sql::QueryResult, TarnWellError>> TarnWellTransaction::execute(std::string sql) {
    auto* conn = connection();
    if (!conn) co_return base::unexpected(finished_error());
    auto r = co_await conn->execute(sql::Query(std::move(sql)));
    if (!r) co_return base::unexpected(TarnWellError::database(std::move(r).error()));
    co_return std::move(*r);
}

asio::awaitable<base::Result<Rows, TarnWellError>> TarnWellTransaction::execute_raw(std::string sql,
                                                                                   std::vector<core::Value> params) {
    // The placeholder limit is checked before anything else.
    auto translated = translate_placeholders_or_error(sql, dialect_);
    if (!translated) co_return base::unexpected(std::move(translated).error());
    auto* conn = connection();
    if (!conn) co_return base::unexpected(finished_error());
    // The text moves first, then the binds are made from `query.sql`. Unlike
    // TarnWell::execute_raw() there is no row_to_json retry: the statement runs once inside the
    // transaction.
    sql::Query query(std::move(*translated));
    query.binds = bind_with_cast_hints(query.sql, params);
    auto r = co_await conn->execute(std::move(query));
    if (!r) co_return base::unexpected(TarnWellError::database(std::move(r).error()));
    Rows rows;
    rows.reserve(r->rows.size());
    for (const auto& row : r->rows) rows.push_back(row_to_value_map(row));
    co_return rows;
}

// The connection leaves its slot before anything is awaited. A second commit or rollback therefore
// gets the finished error, even after a failed first one, and the destructor finds nothing to roll
// back.
asio::awaitable<base::Result<base::Unit, TarnWellError>> TarnWellTransaction::finish(const char* statement) {
    std::optional<sql::PooledConnection> conn = std::move(driver_tx_);
    driver_tx_.reset();
    if (!conn) {
        conn = std::move(plain_);
        plain_.reset();
    }
    if (!conn) co_return base::unexpected(finished_error());
    auto r = co_await conn->execute(sql::Query(statement));
    // The connection goes back either way, unless it is still inside its
    // transaction: that one is closed, so no lock outlives the call.
    if (!r && conn->in_transaction()) conn->discard();
    // Given back before the cache work below, so a slow cache does not keep a pooled connection
    // busy.
    conn.reset();
    if (!r) {
        // After a failure no cached reads are invalidated, and `finished_` stays false; the empty
        // slots are what stop further use.
        written_.clear();
        co_return base::unexpected(TarnWellError::database(std::move(r).error()));
    }
    finished_ = true;
    // Cached reads of what the transaction wrote are stale once it commits.
    if (cache_ && std::string_view(statement) == "COMMIT") {
        // The outcome is dropped on purpose: the commit has already happened, and a cache error
        // must not make it look failed. After a ROLLBACK this is skipped, since nothing was
        // written that could make cached reads stale.
        for (auto& [model, tenant] : written_) (void)co_await cache_->invalidate_model(model, tenant);
    }
    written_.clear();
    co_return base::Unit{};
}

asio::awaitable<base::Result<base::Unit, TarnWellError>> TarnWellTransaction::commit() { co_return co_await finish("COMMIT"); }
asio::awaitable<base::Result<base::Unit, TarnWellError>> TarnWellTransaction::rollback() {
    co_return co_await finish("ROLLBACK");
}

asio::awaitable<base::Result<TarnWellTransaction, TarnWellError>> TarnWell::transaction() {
    auto conn = co_await begin(pool_);
    if (!conn) co_return base::unexpected(std::move(conn).error());
    TarnWellTransaction tx(std::move(*conn), std::nullopt, dialect_, config_.pg_type_mode);
    tx.cache_ = query_cache_;
    // The local is moved into the result, and the move marks it finished, so its destructor
    // neither warns nor rolls back.
    co_return tx;
}

// Differs from the other two by the final `true`, which puts the connection into `plain_`. The
// tenant may be absent here.
asio::awaitable<base::Result<TarnWellTransaction, TarnWellError>> TarnWell::raw_transaction(
    std::optional<std::string> tenant_id) {
    auto conn = co_await begin(pool_);
    if (!conn) co_return base::unexpected(std::move(conn).error());
    TarnWellTransaction tx(std::move(*conn), std::move(tenant_id), dialect_, config_.pg_type_mode, true);
    tx.cache_ = query_cache_;
    co_return tx;
}

// Only stores the tenant with the transaction; no statement about it is sent to the server here.
asio::awaitable<base::Result<TarnWellTransaction, TarnWellError>> TarnWell::transaction_with_tenant(std::string tenant_id) {
    auto conn = co_await begin(pool_);
    if (!conn) co_return base::unexpected(std::move(conn).error());
    TarnWellTransaction tx(std::move(*conn), std::optional<std::string>(std::move(tenant_id)), dialect_,
                           config_.pg_type_mode);
    tx.cache_ = query_cache_;
    co_return tx;
}

}  // namespace vantiro::tarnwell
