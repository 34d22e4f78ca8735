#pragma once
// The driver interface behind the pool: one open connection of a backend.
//
// The pool lends a connection to one holder at a time, so a connection is
// never used concurrently. Operations are coroutines: network drivers wait on
// their socket on the runtime (see nonblocking.hpp), embedded engines run on
// the runtime's blocking pool.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "base/sql/error.hpp"
#include "base/sql/row.hpp"
#include "base/sql/value.hpp"

namespace vantiro::sql::driver {

class Connection {
public:
    virtual ~Connection() = default;

    // Runs one statement (SQLite: every statement of the text) with its binds.
    virtual boost::asio::awaitable<base::Result<QueryResult, SqlError>> execute(const Query& query) = 0;
    // The statement run here, to its end, when execute would run it so
    // without ever waiting; nothing (and nothing done) otherwise. Spares
    // the coroutine of a statement that never suspends.
    virtual std::optional<base::Result<QueryResult, SqlError>> execute_now(const Query&) { return std::nullopt; }

    // A check that needs no round trip: false when the connection is known to
    // be unusable (an operation was abandoned half-way, the peer closed it,
    // the server terminated the session and said so).
    virtual bool looks_alive() = 0;
    // A round trip that proves the connection works.
    virtual boost::asio::awaitable<base::Result<base::Unit, SqlError>> ping() = 0;
    // Whether a transaction is open on the connection.
    virtual bool in_transaction() const = 0;
};

class Driver {
public:
    virtual ~Driver() = default;
    // The backend's name: "PostgreSQL", "SQLite", "MySQL".
    virtual std::string_view backend_name() const noexcept = 0;
    // Whether every connection of a pool must be the same one (an in-memory
    // database lives as long as its one connection).
    virtual bool single_connection() const noexcept { return false; }
    virtual boost::asio::awaitable<base::Result<std::unique_ptr<Connection>, SqlError>> connect() = 0;
};

// The driver for a URL: "postgres://", "postgresql://", "mysql://",
// "mariadb://" or "sqlite:" URLs;
// Configuration error for anything else.
base::Result<std::unique_ptr<Driver>, SqlError> driver_for_url(std::string_view url);

base::Result<std::unique_ptr<Driver>, SqlError> make_postgres_driver(std::string url);
base::Result<std::unique_ptr<Driver>, SqlError> make_sqlite_driver(std::string_view url);
base::Result<std::unique_ptr<Driver>, SqlError> make_mysql_driver(std::string_view url);

}  // namespace vantiro::sql::driver
