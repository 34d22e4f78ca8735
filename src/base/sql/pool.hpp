#pragma once
// Pool: the one asynchronous connection pool of the engine, for PostgreSQL
// ("postgres://", "postgresql://"), MySQL/MariaDB ("mysql://", "mariadb://")
// and SQLite ("sqlite:") URLs.
//
// Connections are lent to one holder at a time. Callers that wait for one are
// served first come first served; a wait longer than `acquire_timeout` fails
// with PoolTimedOut. Before a connection is lent it is checked: one past its
// idle time or lifetime is closed, one the server has closed (or terminated)
// is replaced, and one left inside a transaction by its last holder is rolled
// back (or, if that fails, replaced), so no holder starts inside another's
// transaction.
//
// PostgreSQL runs on libpq (statements used more than once are prepared on
// the server) and MySQL on MariaDB Connector/C, both in non-blocking mode on
// the runtime's reactor (a MySQL TLS handshake on the runtime's blocking
// pool: the library's TLS layer waits inside its calls while it connects).
// Where the thread may block in place (a caller running its own block_on, or
// a runner while another stays free) a statement waits a short while for the
// server's answer there, as a blocking client would, sparing the hand-off to
// another thread and back; a slower answer is left to the runtime. SQLite runs on a thread of
// each connection's own, except reads that ran quickly before, which run on
// the caller's thread; files are in WAL mode with a busy time-out so that
// processes share them. Statement texts use "$1", "$2", ... placeholders on every backend;
// SQLite and MySQL also take "?".
//
// The pool is shared (std::shared_ptr); every operation must be awaited on a
// runtime of the async layer. Thread-safe.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "base/sql/error.hpp"
#include "base/sql/row.hpp"
#include "base/sql/value.hpp"

namespace vantiro::sql {

namespace driver {
class Connection;
}

struct PoolOptions {
    // Most connections open at once (at least 1). In-memory SQLite pools
    // always have exactly one: the database lives in that connection.
    std::size_t max_connections = 10;
    // Connections kept open even when idle (opened on demand, then kept).
    std::size_t min_connections = 0;
    // Longest wait for a free connection, connecting included.
    std::chrono::milliseconds acquire_timeout{30'000};
    // An idle connection is closed after this long unused (0: never).
    std::chrono::milliseconds idle_timeout{600'000};
    // A connection is closed after this long open (0: never).
    std::chrono::milliseconds max_lifetime{1'800'000};
    // Whether a connection is checked before it is lent (see above).
    bool test_before_acquire = true;
    // An acquisition slower than this is reported as a WARN event.
    std::chrono::milliseconds slow_acquire_threshold{2'000};
    // Statements run, in order, on every new connection before it is first
    // lent (session settings). A failing one discards the connection (ERROR
    // event "error returned from after_connect") and the acquisition tries a
    // new one after a doubling back-off, until its deadline.
    std::vector<std::string> after_connect;
};

namespace detail {
struct PoolState;
struct PoolSlot;
}

// A connection lent by the pool; goes back to it when destroyed.
class PooledConnection {
public:
    PooledConnection(PooledConnection&&) noexcept;
    PooledConnection& operator=(PooledConnection&&) noexcept;
    ~PooledConnection();

    boost::asio::awaitable<base::Result<QueryResult, SqlError>> execute(Query query);
    // "BEGIN", "COMMIT", "ROLLBACK" on this connection. A connection given
    // back with its transaction open is rolled back before it is lent again.
    boost::asio::awaitable<base::Result<base::Unit, SqlError>> begin();
    boost::asio::awaitable<base::Result<base::Unit, SqlError>> commit();
    boost::asio::awaitable<base::Result<base::Unit, SqlError>> rollback();
    bool in_transaction() const;
    std::string_view backend_name() const noexcept;
    // Closes the connection instead of giving it back: the server then ends
    // whatever the session held, an open transaction included, without a
    // round trip. A single-connection pool (in-memory SQLite) keeps its one
    // connection, which is rolled back before it is lent again.
    void discard() noexcept;

private:
    friend class Pool;
    PooledConnection(detail::PoolState* pool, detail::PoolSlot* slot) noexcept;
    void give_back() noexcept;

    // The lease holds one of the pool state's references, one permit, and
    // the slot of its connection.
    detail::PoolState* pool_ = nullptr;
    detail::PoolSlot* slot_ = nullptr;
};

class Pool {
public:
    // Opens a pool for `url` and its first connection, so that a wrong URL,
    // an unreachable server or refused credentials fail here.
    static boost::asio::awaitable<base::Result<std::shared_ptr<Pool>, SqlError>> connect(std::string url,
                                                                                       PoolOptions options = {});

    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Lends a connection (see above for the order and the checks). When one
    // can be lent without waiting it is lent by this call, before the
    // awaitable is awaited (dropping the awaitable gives it back).
    boost::asio::awaitable<base::Result<PooledConnection, SqlError>> acquire();
    // Runs one statement on a pooled connection.
    boost::asio::awaitable<base::Result<QueryResult, SqlError>> execute(Query query);
    // Runs `query` right here when a connection is at hand and its driver
    // runs the statement on the calling thread (a quick prepared read on
    // SQLite, see driver::Connection::execute_now), as execute would; nullopt
    // otherwise, having run nothing: the caller then awaits execute. Costs
    // no coroutine frame.
    std::optional<base::Result<QueryResult, SqlError>> execute_now(const Query& query);

    // "PostgreSQL", "SQLite" or "MySQL".
    std::string_view backend_name() const noexcept;
    const PoolOptions& options() const noexcept;
    // Connections open now (lent and idle) and idle now.
    std::size_t size() const;
    std::size_t idle_count() const;

    // Connections opened from now on use `url` (same backend; rotated
    // credentials). Open connections keep theirs. Configuration error for a
    // URL of another backend or one the driver refuses.
    base::Result<base::Unit, SqlError> replace_connect_url(std::string url);

    // Closes the idle connections and refuses further acquisitions
    // (PoolClosed) at once; lent connections close when given back.
    void close();
    // close(), then waits until every lent connection is back and closed,
    // or until `limit` has passed (false then).
    boost::asio::awaitable<bool> close_and_wait(std::chrono::milliseconds limit);
    bool is_closed() const noexcept;

private:
    explicit Pool(detail::PoolState* state) noexcept : impl_(state) {}
    // acquire and execute past the connection at hand: the waits.
    boost::asio::awaitable<base::Result<PooledConnection, SqlError>> acquire_waiting();
    boost::asio::awaitable<base::Result<QueryResult, SqlError>> execute_waiting(Query query);
    // One of the state's references (see pool.cpp).
    detail::PoolState* impl_;
};

}  // namespace vantiro::sql
