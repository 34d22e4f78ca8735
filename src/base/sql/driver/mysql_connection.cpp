// MySQL and MariaDB through MariaDB Connector/C in non-blocking mode: every
// wait is a wait on the connection's socket on the runtime (the library's
// `_start`/`_cont` calls), never a blocking client call. The one exception is
// the TLS handshake, which the library performs on a blocking socket (see
// MySqlConnection::drive).
//
// Statements without binds go as text queries; statements with binds as
// server-side prepared statements, kept prepared per connection. "$n"
// placeholders (the pool's common form) are rewritten to MySQL's "?" and the
// binds put in their order; "?" texts pass unchanged.
#include <fcntl.h>
#include <mysql.h>
#include <openssl/err.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "base/async/spawn.hpp"
#include "base/sql/driver/connection.hpp"
#include "base/sql/driver/mysql_url.hpp"
#include "base/sql/driver/nonblocking.hpp"
#include "base/sql/statement_text.hpp"

namespace vantiro::sql::driver {

namespace asio = boost::asio;

namespace {

// Used when the URL sets no capacity. It counts statements per connection, not per pool.
constexpr std::size_t kDefaultStatementCache = 100;

// Client-side error codes (CR_*) start here; below are the server's.
constexpr unsigned kFirstClientError = 2000;

// Reads the handle's last error, so it must be called before another library call replaces it. A
// code such as 1062 becomes a Database error with its SQLSTATE, while 2013 becomes Io.
SqlError client_error(MYSQL* mysql, bool connecting) {
    const unsigned code = mysql_errno(mysql);
    std::string message = mysql_error(mysql);
    if (message.empty()) message = "connection closed";
    if (code != 0 && code < kFirstClientError) {
        DatabaseErrorFields f;
        f.code = mysql_sqlstate(mysql);
        f.message = std::move(message);
        return SqlError::database(std::move(f));
    }
    // Looked at only while connecting: the TLS kind is picked by words in the library's message,
    // which later in a session would be too weak a sign.
    if (connecting && (message.find("SSL") != std::string::npos || message.find("TLS") != std::string::npos ||
                       message.find("certificate") != std::string::npos)) {
        return SqlError(SqlErrorKind::Tls, std::move(message));
    }
    return SqlError(SqlErrorKind::Io, std::move(message));
}

// The statement handle keeps its own error, separate from the connection's, and it is gone once
// the statement is closed; take it before mysql_stmt_close. Unlike client_error it knows the SQL
// text and attaches it to Database errors.
SqlError stmt_error(MYSQL_STMT* stmt, std::string_view sql) {
    const unsigned code = mysql_stmt_errno(stmt);
    std::string message = mysql_stmt_error(stmt);
    if (code != 0 && code < kFirstClientError) {
        DatabaseErrorFields f;
        f.code = mysql_stmt_sqlstate(stmt);
        f.message = std::move(message);
        f.query = std::string(sql);
        return SqlError::database(std::move(f));
    }
    return SqlError(SqlErrorKind::Io, message.empty() ? std::string("connection closed") : std::move(message));
}

// Turns the library's wait status into a step for pump. The bits are passed on without conversion,
// here and back again in drive, so the kWait* values must equal the library's MYSQL_WAIT_* values.
IoStep step_of(MYSQL* mysql, int status) {
    if (status == 0) return IoStep::done();
    IoStep step;
    step.wait = static_cast<unsigned>(status) & (kWaitRead | kWaitWrite | kWaitExcept | kWaitTimeout);
    step.fd = static_cast<int>(mysql_get_socket(mysql));
    // The library's timeout is read only when it asked for one.
    if (step.wait & kWaitTimeout) step.timeout = std::chrono::milliseconds(mysql_get_timeout_value_ms(mysql));
    return step;
}

// DECIMAL is not listed, so it stays text and loses no digits.
bool is_integer_type(enum_field_types t) {
    switch (t) {
        case MYSQL_TYPE_TINY: case MYSQL_TYPE_SHORT: case MYSQL_TYPE_LONG: case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_LONGLONG: case MYSQL_TYPE_YEAR: return true;
        default: return false;
    }
}

bool is_float_type(enum_field_types t) { return t == MYSQL_TYPE_FLOAT || t == MYSQL_TYPE_DOUBLE; }

// BLOB and TEXT columns share the same type codes, as do BINARY and CHAR; only the character set
// number tells bytes from text.
bool is_binary(const MYSQL_FIELD& f) {
    switch (f.type) {
        case MYSQL_TYPE_TINY_BLOB: case MYSQL_TYPE_MEDIUM_BLOB: case MYSQL_TYPE_LONG_BLOB: case MYSQL_TYPE_BLOB:
        case MYSQL_TYPE_STRING: case MYSQL_TYPE_VAR_STRING: case MYSQL_TYPE_VARCHAR: case MYSQL_TYPE_BIT:
        case MYSQL_TYPE_GEOMETRY:
            return f.charsetnr == 63;  // the binary "character set"
        default: return false;
    }
}

std::string type_name(const MYSQL_FIELD& f) {
    const bool binary = is_binary(f);
    switch (f.type) {
        case MYSQL_TYPE_TINY: return "TINYINT";
        case MYSQL_TYPE_SHORT: return "SMALLINT";
        case MYSQL_TYPE_LONG: return "INT";
        case MYSQL_TYPE_INT24: return "MEDIUMINT";
        case MYSQL_TYPE_LONGLONG: return (f.flags & UNSIGNED_FLAG) ? "BIGINT UNSIGNED" : "BIGINT";
        case MYSQL_TYPE_YEAR: return "YEAR";
        case MYSQL_TYPE_FLOAT: return "FLOAT";
        case MYSQL_TYPE_DOUBLE: return "DOUBLE";
        case MYSQL_TYPE_DECIMAL: case MYSQL_TYPE_NEWDECIMAL: return "DECIMAL";
        case MYSQL_TYPE_DATE: return "DATE";
        case MYSQL_TYPE_TIME: return "TIME";
        case MYSQL_TYPE_DATETIME: return "DATETIME";
        case MYSQL_TYPE_TIMESTAMP: return "TIMESTAMP";
        case MYSQL_TYPE_JSON: return "JSON";
        case MYSQL_TYPE_BIT: return "BIT";
        case MYSQL_TYPE_NULL: return "NULL";
        case MYSQL_TYPE_TINY_BLOB: case MYSQL_TYPE_MEDIUM_BLOB: case MYSQL_TYPE_LONG_BLOB: case MYSQL_TYPE_BLOB:
            return binary ? "BLOB" : "TEXT";
        case MYSQL_TYPE_STRING: return binary ? "BINARY" : "CHAR";
        case MYSQL_TYPE_VAR_STRING: case MYSQL_TYPE_VARCHAR: return binary ? "VARBINARY" : "VARCHAR";
        default: return "TEXT";
    }
}

// A column's text form (text protocol, or the string buffer of a prepared
// statement) as a value of the column's type.
base::Result<SqlValue, SqlError> decode_text(const MYSQL_FIELD& f, const char* data, unsigned long len) {
    const std::string_view s(data, len);
    if (is_integer_type(f.type)) {
        std::int64_t v = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        // Counts only when the whole text was consumed. "18446744073709551615" overflows the
        // signed range and so falls through to the text form.
        if (ec == std::errc() && p == s.data() + s.size()) return SqlValue(v);
        // An unsigned BIGINT beyond the signed range stays exact as text.
        return SqlValue(std::string(s));
    }
    if (is_float_type(f.type)) {
        // strtod needs a terminating zero, which a view of the column's bytes does not promise.
        std::string copy(s);
        char* end = nullptr;
        const double v = std::strtod(copy.c_str(), &end);
        if (end != copy.c_str() + copy.size()) {
            return base::unexpected(SqlError::column_decode(f.name, "invalid floating-point text"));
        }
        return SqlValue(v);
    }
    if (is_binary(f)) return SqlValue(Blob(reinterpret_cast<const std::uint8_t*>(data),
                                           reinterpret_cast<const std::uint8_t*>(data) + len));
    return SqlValue(std::string(s));
}

// Copies names and types out of the library's field array, so that the rows sharing this one
// object can outlive the result set.
std::shared_ptr<const Columns> columns_of(const MYSQL_FIELD* fields, unsigned n) {
    auto columns = std::make_shared<Columns>();
    columns->names.reserve(n);
    columns->types.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
        columns->names.emplace_back(fields[i].name, fields[i].name_length);
        columns->types.push_back(type_name(fields[i]));
    }
    return columns;
}

// "$n" placeholders outside literals, identifiers and comments become "?";
// the binds follow in placeholder order. Texts without "$n" are unchanged.
bool rewrite_dollar_placeholders(const Query& in, std::string& sql, std::vector<SqlValue>& binds) {
    // With binds (a, b), "x = $2 or y = $1 or z = $2" becomes "x = ? or y = ? or z = ?" with binds
    // (b, a, b): MySQL's marks are positional, so a bind used twice is copied twice.
    const std::string& s = in.sql;
    if (s.find('$') == std::string::npos) return false;
    std::vector<std::size_t> order;
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const char c = s[i];
        // An end equal to `i` means that nothing quoted or commented starts here. Otherwise the
        // whole stretch is copied unchanged, so a '$1' inside a literal is no placeholder.
        if (const std::size_t end = skip_quoted_or_comment(s, i, SqlDialect::MySql); end != i) {
            out.append(s, i, end - i);
            i = end;
        } else if (c == '$' && i + 1 < n && s[i + 1] >= '1' && s[i + 1] <= '9') {
            // The bound on `number` stops the sum before it can overflow.
            std::size_t j = i + 1, number = 0;
            while (j < n && s[j] >= '0' && s[j] <= '9' && number < 1'000'000) number = number * 10 + (s[j++] - '0');
            order.push_back(number);
            out += '?';
            i = j;
        } else {
            out += c;
            ++i;
        }
    }
    // With every '$' inside a literal or not followed by a digit from 1 to 9, the outputs stay
    // untouched and the caller goes on with the original query.
    if (order.empty()) return false;
    sql = std::move(out);
    binds.clear();
    binds.reserve(order.size());
    for (std::size_t number : order) {
        // `number` is at least 1, because the first digit is 1 to 9, so the subtraction cannot
        // wrap. A number beyond the given binds is bound as NULL.
        binds.push_back(number <= in.binds.size() ? in.binds[number - 1] : SqlValue(Null{}));
    }
    return true;
}

// Lets unique_ptr free a result set on every way out, including early co_return.
struct ResDeleter {
    void operator()(MYSQL_RES* r) const noexcept { mysql_free_result(r); }
};
using ResPtr = std::unique_ptr<MYSQL_RES, ResDeleter>;

// One session and all that belongs to it: the library handle, the prepared statements and the
// socket waiter. execute goes to run_text or run_prepared, and both reach the server through
// drive, as does ping. Only one operation may run at a time, because the handle keeps a single
// last error and a single pending result. A TLS session starts in blocking mode and has to pass
// through settle_tls_socket after connecting; a plain session is non-blocking from the start.
class MySqlConnection final : public Connection {
public:
    // `tls`: the session is to be encrypted, so connecting blocks (see drive).
    MySqlConnection(MYSQL* mysql, std::size_t cache_capacity, bool tls)
        : mysql_(mysql), cache_capacity_(cache_capacity), tls_(tls), blocking_(tls) {}

    // Runs one operation of the library to its end: `start` begins it and
    // returns what it waits for, `cont` goes on with what happened, waiting
    // on the runtime's reactor. The library's TLS layer reads and writes the
    // socket in whatever mode the socket is in, and it leaves the socket
    // blocking: its handshake then waits inside the library's own calls, so a
    // TLS session connects on the runtime's blocking pool, never holding a
    // runtime worker through the handshake's round trips. Once connected the
    // socket is made non-blocking (see settle_tls_socket) and the session's
    // statements wait on the reactor like a plain session's.
    //
    // Every step of a TLS session begins with the thread's OpenSSL error
    // queue empty: the library takes any error found there after a TLS read
    // or write as that call's own, so an error another session left on this
    // worker (one the server ended, say) would fail a healthy session here
    // as a lost connection.
    template <class Start, class Cont>
    asio::awaitable<void> drive(Start start, Cont cont) {
        // The reactor path. When `start` finishes at once its status is 0, step_of gives a
        // finished step, and there is nothing to wait for.
        if (!blocking_) {
            clear_tls_errors();
            const int status = start();
            co_await pump(waiter_, step_of(mysql_, status), [&](unsigned ready) {
                // Cleared again at each step, not just the first: between two steps the worker may
                // have run another session, or this one may resume on a different worker.
                clear_tls_errors();
                return step_of(mysql_, cont(static_cast<int>(ready)));
            });
            co_return;
        }
        co_await async::run_blocking([this, &start, &cont] {
            clear_tls_errors();
            int status = start();
            // The same start and continue protocol as above, but each wait is a poll on the
            // blocking thread.
            while (status != 0) {
                const int ready = wait_here(status);
                clear_tls_errors();
                status = cont(ready);
            }
        });
    }
    void clear_tls_errors() const noexcept {
        // Plain sessions do not touch OpenSSL, so they skip the call.
        if (tls_) ERR_clear_error();
    }
    ~MySqlConnection() override {
        clear_tls_errors();  // closing writes to the session
        // Statements are closed while the connection still exists, because closing one refers to
        // its connection.
        for (auto& [sql, stmt] : statements_) mysql_stmt_close(stmt);
        // Comes before mysql_close, which closes the socket the waiter has been used with.
        waiter_.forget();
        mysql_close(mysql_);
    }

    MYSQL* raw() noexcept { return mysql_; }
    SocketWaiter& waiter() noexcept { return waiter_; }

    // After a TLS handshake: puts the socket in non-blocking mode, so that
    // the TLS layer's reads report "would block" to the library, which then
    // hands the wait back through its `_start`/`_cont` calls instead of
    // blocking the thread until the server answers.
    // A session that settled for plaintext (ssl-mode=PREFERRED) has nothing
    // to change.
    base::Result<base::Unit, SqlError> settle_tls_socket() {
        // No cipher means the session is plaintext; only the mode flag changes, so that later
        // statements wait on the reactor.
        if (mysql_get_ssl_cipher(mysql_) == nullptr) {
            blocking_ = false;
            return base::Unit{};
        }
        const int fd = static_cast<int>(mysql_get_socket(mysql_));
        const int flags = fd < 0 ? -1 : ::fcntl(fd, F_GETFL);
        // The flags read first are kept and O_NONBLOCK is added to them, since F_SETFL replaces
        // the whole set.
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
            return base::unexpected(SqlError(SqlErrorKind::Io, fmt::format("could not make the socket non-blocking: {}",
                                                                           std::strerror(errno))));
        }
        blocking_ = false;
        return base::Unit{};
    }

    asio::awaitable<base::Result<QueryResult, SqlError>> execute(const Query& query) override {
        // Set before the first suspension. If the coroutine is destroyed half-way, nothing resets
        // it, and looks_alive then reports the connection as unusable.
        busy_ = true;
        // (Not a conditional expression: GCC 12 miscompiles co_await inside one.)
        base::Result<QueryResult, SqlError> result = base::unexpected(SqlError(SqlErrorKind::Protocol, {}));
        // Without binds there is nothing to prepare, so the text goes out in one round trip and
        // takes no place in the statement cache.
        if (query.binds.empty()) {
            result = co_await run_text(query.sql);
        } else {
            result = co_await run_prepared(query);
        }
        // A Database error is a complete answer from the server, so the session is still in step
        // and can take the next statement. After an error of any other kind the flag stays set.
        if (result || result.error().kind() == SqlErrorKind::Database) busy_ = false;
        co_return result;
    }

    bool looks_alive() override {
        if (busy_) return false;
        // A server that ended the session has closed its side. Plain
        // readability proves nothing: under TLS 1.3 the server's session
        // tickets arrive after the handshake and wait unread in the socket.
        pollfd p{static_cast<int>(mysql_get_socket(mysql_)), POLLRDHUP, 0};
        if (p.fd < 0) return false;
        // A timeout of 0 makes poll return at once. POLLHUP, POLLERR and POLLNVAL are reported
        // without being asked for; only POLLRDHUP has to be requested.
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return false;
        return true;
    }

    asio::awaitable<base::Result<base::Unit, SqlError>> ping() override {
        // Follows the same rule as execute: an abandoned or failed ping leaves the flag set.
        busy_ = true;
        int ret = 0;
        co_await drive([&] { return mysql_ping_start(&ret, mysql_); },
                        [&](int ready) { return mysql_ping_cont(&ret, mysql_, ready); });
        if (ret != 0) co_return base::unexpected(client_error(mysql_, false));
        busy_ = false;
        co_return base::Unit{};
    }

    bool in_transaction() const override {
        // Reads the status the server sent with its last reply, so no round trip is made.
        unsigned int status = 0;
        if (mariadb_get_infov(mysql_, MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) return false;
        return (status & SERVER_STATUS_IN_TRANS) != 0;
    }

private:
    asio::awaitable<base::Result<QueryResult, SqlError>> run_text(const std::string& sql) {
        int err = 0;
        MYSQL_RES* raw = nullptr;
        const auto len = static_cast<unsigned long>(sql.size());
        co_await drive([&] { return mysql_real_query_start(&err, mysql_, sql.data(), len); },
                       [&](int ready) { return mysql_real_query_cont(&err, mysql_, ready); });
        // A non-zero field count means that rows follow. They must be fetched before the
        // connection can take another command, so they are all stored on the client here.
        if (err == 0 && mysql_field_count(mysql_) != 0) {
            co_await drive([&] { return mysql_store_result_start(&raw, mysql_); },
                           [&](int ready) { return mysql_store_result_cont(&raw, mysql_, ready); });
        }
        // The result is taken into ownership only now, because the library writes `raw` until the
        // second drive has ended.
        ResPtr res(raw);
        if (err != 0) co_return base::unexpected(with_query(client_error(mysql_, false), sql));
        QueryResult out;
        // No columns means a statement such as UPDATE or SET, which reports the number of rows it
        // changed.
        if (mysql_field_count(mysql_) == 0) {
            out.rows_affected = mysql_affected_rows(mysql_);
            co_return out;
        }
        // Columns were announced but no result came, so storing the rows failed.
        if (!res) co_return base::unexpected(client_error(mysql_, false));
        const unsigned n = mysql_num_fields(res.get());
        const MYSQL_FIELD* fields = mysql_fetch_fields(res.get());
        auto columns = columns_of(fields, n);
        out.rows.reserve(mysql_num_rows(res.get()));
        // The rows are already in memory, so this loop does not wait on the socket.
        while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
            // The lengths belong to the current row and must be fetched anew for each; values may
            // contain zero bytes, so strlen would cut them short.
            const unsigned long* lengths = mysql_fetch_lengths(res.get());
            std::vector<SqlValue> values;
            values.reserve(n);
            for (unsigned c = 0; c < n; ++c) {
                // A null pointer is SQL NULL. An empty string has a pointer and length 0, and goes
                // on to decode_text.
                if (!row[c]) {
                    values.emplace_back(Null{});
                    continue;
                }
                auto v = decode_text(fields[c], row[c], lengths[c]);
                if (!v) co_return base::unexpected(std::move(v).error());
                values.push_back(std::move(*v));
            }
            out.rows.emplace_back(columns, std::move(values));
        }
        // For a statement that gives rows, the count is the number of rows returned.
        out.rows_affected = out.rows.size();
        co_return out;
    }

    // Adds the SQL text, which client_error does not have. Errors that did not come from the
    // server pass through unchanged.
    static SqlError with_query(SqlError e, std::string_view sql) {
        if (const auto* f = e.database_fields()) {
            DatabaseErrorFields copy = *f;
            copy.query = std::string(sql);
            return SqlError::database(std::move(copy));
        }
        return e;
    }

    // The prepared statement of `sql`, from the cache or prepared now.
    asio::awaitable<base::Result<MYSQL_STMT*, SqlError>> prepared(const std::string& sql) {
        if (auto it = statements_.find(sql); it != statements_.end()) co_return it->second;
        // A full cache is emptied as a whole: with a capacity of 100, the 101st distinct text
        // closes all 100 statements before it is prepared. Pointers returned earlier are then
        // dead, which holds up because no other statement is running. With capacity 0 there is
        // nothing to close.
        if (statements_.size() >= cache_capacity_) {
            for (auto& [text, stmt] : statements_) mysql_stmt_close(stmt);
            statements_.clear();
        }
        MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
        if (!stmt) co_return base::unexpected(SqlError(SqlErrorKind::Io, "out of memory"));
        int err = 0;
        co_await drive([&] { return mysql_stmt_prepare_start(&err, stmt, sql.data(), static_cast<unsigned long>(sql.size())); },
                        [&](int ready) { return mysql_stmt_prepare_cont(&err, stmt, ready); });
        if (err != 0) {
            // Closing the statement discards its error, so the error is taken first.
            auto e = stmt_error(stmt, sql);
            mysql_stmt_close(stmt);
            co_return base::unexpected(std::move(e));
        }
        const my_bool update_max = 1;
        // Makes the library compute each column's max_length while storing a result; run_prepared
        // sizes its text buffers from it.
        mysql_stmt_attr_set(stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
        // With capacity 0 the statement is not stored, and the caller has to close it.
        if (cache_capacity_ > 0) statements_.emplace(sql, stmt);
        co_return stmt;
    }

    asio::awaitable<base::Result<QueryResult, SqlError>> run_prepared(const Query& query) {
        std::string rewritten;
        std::vector<SqlValue> reordered;
        const bool dollar = rewrite_dollar_placeholders(query, rewritten, reordered);
        // Both references point either into this coroutine's frame or into the caller's query,
        // which must therefore live until the coroutine ends. The cache key is the rewritten text.
        const std::string& sql = dollar ? rewritten : query.sql;
        const std::vector<SqlValue>& binds = dollar ? reordered : query.binds;

        auto prepared_stmt = co_await prepared(sql);
        if (!prepared_stmt) co_return base::unexpected(std::move(prepared_stmt).error());
        MYSQL_STMT* stmt = *prepared_stmt;
        // Closes an uncached statement on every way out.
        struct Owner {
            MYSQL_STMT* stmt;
            bool owned;
            ~Owner() { if (owned) mysql_stmt_close(stmt); }
        } owner{stmt, cache_capacity_ == 0};

        // The library reads one bind per mark in the statement, so a shorter array would be read
        // past its end.
        const unsigned long expected = mysql_stmt_param_count(stmt);
        if (expected != binds.size()) {
            co_return base::unexpected(SqlError(
                SqlErrorKind::InvalidArgument,
                fmt::format("statement expects {} bind parameters, {} given", expected, binds.size())));
        }
        // The bind structures point into the vectors below. They get their full size here and must
        // neither grow nor go away until the execution has ended.
        std::vector<MYSQL_BIND> params(binds.size());
        std::vector<std::int64_t> ints(binds.size());
        std::vector<double> doubles(binds.size());
        // Not vector<bool>, whose packed elements have no address to hand to the library.
        std::vector<signed char> bools(binds.size());
        for (std::size_t i = 0; i < binds.size(); ++i) {
            MYSQL_BIND& b = params[i];
            // Clears fields that are not set below, which the library would otherwise read as
            // pointers or flags.
            std::memset(&b, 0, sizeof b);
            const SqlValue& v = binds[i];
            if (std::holds_alternative<Null>(v)) {
                b.buffer_type = MYSQL_TYPE_NULL;
            } else if (const auto* integer = std::get_if<std::int64_t>(&v)) {
                ints[i] = *integer;
                b.buffer_type = MYSQL_TYPE_LONGLONG;
                b.buffer = &ints[i];
            } else if (const auto* d = std::get_if<double>(&v)) {
                doubles[i] = *d;
                b.buffer_type = MYSQL_TYPE_DOUBLE;
                b.buffer = &doubles[i];
            } else if (const auto* flag = std::get_if<bool>(&v)) {
                bools[i] = *flag ? 1 : 0;
                b.buffer_type = MYSQL_TYPE_TINY;
                b.buffer = &bools[i];
            } else if (const auto* s = std::get_if<std::string>(&v)) {
                b.buffer_type = MYSQL_TYPE_STRING;
                // The library's field is not const, but a parameter buffer is only read. Strings
                // and blobs are not copied here, so `binds` must stay unchanged during the
                // execution.
                b.buffer = const_cast<char*>(s->data());
                b.buffer_length = static_cast<unsigned long>(s->size());
            } else if (const auto* blob = std::get_if<Blob>(&v)) {
                b.buffer_type = MYSQL_TYPE_BLOB;
                b.buffer = const_cast<std::uint8_t*>(blob->data());
                b.buffer_length = static_cast<unsigned long>(blob->size());
            }
        }
        if (!params.empty() && mysql_stmt_bind_param(stmt, params.data()) != 0) {
            co_return base::unexpected(stmt_error(stmt, sql));
        }
        // Two separate results, so that a failed execution can be told from a failure while the
        // rows were being stored.
        int err = 0, store_err = 0;
        ResPtr meta;
        co_await drive([&] { return mysql_stmt_execute_start(&err, stmt); },
                       [&](int ready) { return mysql_stmt_execute_cont(&err, stmt, ready); });
        if (err == 0) {
            // Null when the statement gives no result set. In that case nothing is stored, and the
            // affected row count is used further down.
            meta.reset(mysql_stmt_result_metadata(stmt));
            if (meta) {
                // Takes all rows to the client, which frees the connection for the next command
                // and fills in the max_length values used for the buffers.
                co_await drive([&] { return mysql_stmt_store_result_start(&store_err, stmt); },
                               [&](int ready) { return mysql_stmt_store_result_cont(&store_err, stmt, ready); });
            }
        }
        if (err != 0) {
            // Read before forget, which may close the statement that holds the error.
            auto e = stmt_error(stmt, sql);
            // A statement the server no longer knows (or a broken one) is
            // prepared afresh next time.
            forget(sql, owner);
            co_return base::unexpected(std::move(e));
        }
        QueryResult out;
        if (!meta) {
            out.rows_affected = mysql_stmt_affected_rows(stmt);
            co_return out;
        }
        if (store_err != 0) {
            auto e = stmt_error(stmt, sql);
            forget(sql, owner);
            co_return base::unexpected(std::move(e));
        }
        const unsigned n = mysql_num_fields(meta.get());
        const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
        auto columns = columns_of(fields, n);
        // Integers and floats arrive binary; everything else as its text.
        std::vector<MYSQL_BIND> cols(n);
        // One buffer per column, overwritten by each fetch. Every value is copied into the row
        // before the next fetch.
        std::vector<std::int64_t> col_ints(n);
        std::vector<double> col_doubles(n);
        std::vector<std::string> col_texts(n);
        std::vector<unsigned long> lengths(n);
        std::vector<my_bool> nulls(n), errors(n);
        for (unsigned c = 0; c < n; ++c) {
            MYSQL_BIND& b = cols[c];
            std::memset(&b, 0, sizeof b);
            // The library fills these three for every row; `length` is the value's full size, even
            // when the buffer is smaller.
            b.length = &lengths[c];
            b.is_null = &nulls[c];
            b.error = &errors[c];
            // An unsigned BIGINT is fetched as text, because its upper half does not fit a signed
            // 64-bit integer. decode_text then gives 42 as an integer but 9223372036854775808 as
            // text.
            if (is_integer_type(fields[c].type) && !(fields[c].type == MYSQL_TYPE_LONGLONG && (fields[c].flags & UNSIGNED_FLAG))) {
                b.buffer_type = MYSQL_TYPE_LONGLONG;
                b.buffer = &col_ints[c];
                b.is_unsigned = (fields[c].flags & UNSIGNED_FLAG) ? 1 : 0;
            } else if (is_float_type(fields[c].type)) {
                b.buffer_type = MYSQL_TYPE_DOUBLE;
                b.buffer = &col_doubles[c];
            } else {
                // A longest value of 5 bytes gives a 6-byte buffer. An empty column still gets 2
                // bytes, so the buffer pointer and length are not zero.
                col_texts[c].resize(std::max<unsigned long>(fields[c].max_length, 1) + 1);
                b.buffer_type = is_binary(fields[c]) ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
                b.buffer = col_texts[c].data();
                b.buffer_length = static_cast<unsigned long>(col_texts[c].size());
            }
        }
        if (n > 0 && mysql_stmt_bind_result(stmt, cols.data()) != 0) {
            auto e = stmt_error(stmt, sql);
            // The stored rows are released here, because the statement may stay in the cache and
            // be executed again.
            mysql_stmt_free_result(stmt);
            co_return base::unexpected(std::move(e));
        }
        out.rows.reserve(mysql_stmt_num_rows(stmt));
        std::optional<SqlError> failure;
        while (true) {
            // The result is in memory, so fetching does not wait. A return other than "no data" or
            // 1 is treated as a row.
            const int rc = mysql_stmt_fetch(stmt);
            if (rc == MYSQL_NO_DATA) break;
            if (rc == 1) {
                failure = stmt_error(stmt, sql);
                break;
            }
            std::vector<SqlValue> values;
            values.reserve(n);
            for (unsigned c = 0; c < n; ++c) {
                // Tested before the buffers are read, since for a NULL they may still hold the
                // previous row's value.
                if (nulls[c]) {
                    values.emplace_back(Null{});
                } else if (cols[c].buffer_type == MYSQL_TYPE_LONGLONG) {
                    values.emplace_back(col_ints[c]);
                } else if (cols[c].buffer_type == MYSQL_TYPE_DOUBLE) {
                    values.emplace_back(col_doubles[c]);
                } else {
                    // The reported length can exceed the buffer, so the smaller of the two bounds
                    // the read.
                    auto v = decode_text(fields[c], col_texts[c].data(), std::min<unsigned long>(lengths[c], cols[c].buffer_length));
                    if (!v) {
                        failure = std::move(v).error();
                        // Leaves only the column loop; the check after it leaves the row loop, so
                        // that the result is freed before the error is returned.
                        break;
                    }
                    values.push_back(std::move(*v));
                }
            }
            if (failure) break;
            out.rows.emplace_back(columns, std::move(values));
        }
        mysql_stmt_free_result(stmt);
        if (failure) co_return base::unexpected(std::move(*failure));
        out.rows_affected = out.rows.size();
        co_return out;
    }

    template <class OwnerT>
    void forget(const std::string& sql, OwnerT& owner) {
        // An uncached statement is closed by its Owner, so closing it here as well would free it
        // twice. For a cached one the caller's pointer is dead after this call.
        if (owner.owned) return;
        if (auto it = statements_.find(sql); it != statements_.end()) {
            mysql_stmt_close(it->second);
            statements_.erase(it);
        }
    }

    // Waits on this thread for what `status` asks; the bits that happened.
    int wait_here(int status) {
        pollfd p{static_cast<int>(mysql_get_socket(mysql_)), 0, 0};
        if (status & MYSQL_WAIT_READ) p.events |= POLLIN;
        if (status & MYSQL_WAIT_WRITE) p.events |= POLLOUT;
        if (status & MYSQL_WAIT_EXCEPT) p.events |= POLLPRI;
        // -1 lets poll wait without limit when the library asked for no timeout.
        const int timeout = (status & MYSQL_WAIT_TIMEOUT) ? static_cast<int>(mysql_get_timeout_value_ms(mysql_)) : -1;
        int rc;
        do {
            // A signal only interrupts the wait, so poll is called again, with the full timeout.
            rc = ::poll(&p, 1, timeout);
        } while (rc < 0 && errno == EINTR);
        if (rc == 0) return MYSQL_WAIT_TIMEOUT;
        int ready = 0;
        // A hang-up or error counts as readable, so that the library reads, meets the failure and
        // reports it itself.
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) ready |= MYSQL_WAIT_READ;
        if (p.revents & POLLOUT) ready |= MYSQL_WAIT_WRITE;
        if (p.revents & POLLPRI) ready |= MYSQL_WAIT_EXCEPT;
        // When none of the known events occurred, the read and write bits asked for are handed
        // back, so that the library goes on and tries the socket instead of being told that
        // nothing happened.
        return ready == 0 ? (status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE)) : ready;
    }

    MYSQL* mysql_;
    std::size_t cache_capacity_;
    const bool tls_;  // asked for TLS (a PREFERRED session may have settled for plaintext)
    // True from construction until settle_tls_socket succeeds, and false throughout for a session
    // that did not ask for TLS.
    bool blocking_;
    // Keyed by the SQL text as sent, with "?" marks. The handles are owned here and closed in the
    // destructor, in forget or when the cache is full.
    std::unordered_map<std::string, MYSQL_STMT*> statements_;
    SocketWaiter waiter_;
    // Set while an operation is under way, and kept set after one that did not end cleanly.
    bool busy_ = false;
};

// Holds the parsed URL and opens a new session from it at each connect. The URL contains the
// password, so it is wiped when the driver goes away.
class MySqlDriver final : public Driver {
public:
    explicit MySqlDriver(MySqlUrl url) : url_(std::move(url)) {}
    ~MySqlDriver() override { url_.wipe(); }
    std::string_view backend_name() const noexcept override { return "MySQL"; }

    asio::awaitable<base::Result<std::unique_ptr<Connection>, SqlError>> connect() override {
        MYSQL* raw = mysql_init(nullptr);
        if (!raw) co_return base::unexpected(SqlError(SqlErrorKind::Io, "out of memory"));
        // The connection owns the handle from here on, so every early return below closes it.
        // `raw` is only borrowed afterwards.
        auto conn = std::make_unique<MySqlConnection>(raw, url_.statement_cache_capacity.value_or(kDefaultStatementCache),
                                                      url_.tls_mode != TlsMode::Disabled);
        // Has to be set before the first `_start` call, which needs the library's non-blocking
        // context.
        mysql_options(raw, MYSQL_OPT_NONBLOCK, nullptr);
        mysql_options(raw, MYSQL_SET_CHARSET_NAME, url_.charset.empty() ? "utf8mb4" : url_.charset.c_str());
        const TlsMode mode = url_.tls_mode;
        if (mode != TlsMode::Disabled) {
            const my_bool on = 1;
            mysql_optionsv(raw, MYSQL_OPT_SSL_ENFORCE, &on);
            if (!url_.ssl_ca.empty()) mysql_optionsv(raw, MYSQL_OPT_SSL_CA, url_.ssl_ca.c_str());
            if (!url_.ssl_cert.empty()) mysql_optionsv(raw, MYSQL_OPT_SSL_CERT, url_.ssl_cert.c_str());
            if (!url_.ssl_key.empty()) mysql_optionsv(raw, MYSQL_OPT_SSL_KEY, url_.ssl_key.c_str());
            const my_bool verify = (mode == TlsMode::VerifyCa || mode == TlsMode::VerifyIdentity) ? 1 : 0;
            mysql_optionsv(raw, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
        }
        MYSQL* ret = nullptr;
        const char* socket = url_.socket.empty() ? nullptr : url_.socket.c_str();
        // The library gets pointers into `url_`, so the driver must outlive this coroutine. Empty
        // settings are passed as null, which leaves the choice to the library.
        co_await conn->drive(
            [&] {
                return mysql_real_connect_start(&ret, raw, url_.host.empty() ? nullptr : url_.host.c_str(),
                                                url_.user.empty() ? nullptr : url_.user.c_str(),
                                                url_.password.empty() ? nullptr : url_.password.c_str(),
                                                url_.database.empty() ? nullptr : url_.database.c_str(), url_.port, socket, 0);
            },
            [&](int ready) { return mysql_real_connect_cont(&ret, raw, ready); });
        // A failed connect leaves `ret` null, but `raw` still exists and holds the error to
        // report.
        if (!ret) co_return base::unexpected(client_error(raw, true));
        // The library may settle for a plain session when the server offers
        // no TLS; a mode that requires TLS never does.
        if (mode != TlsMode::Disabled && mode != TlsMode::Preferred && mysql_get_ssl_cipher(raw) == nullptr) {
            co_return base::unexpected(SqlError(SqlErrorKind::Tls, "the server did not negotiate TLS, which the ssl-mode requires"));
        }
        if (mode != TlsMode::Disabled) {
            // Done before the first statement, so that the session setup below already waits on
            // the reactor.
            if (auto settled = conn->settle_tls_socket(); !settled) co_return base::unexpected(std::move(settled).error());
        }
        if (!url_.collation.empty()) {
            auto r = co_await conn->execute(Query(fmt::format("SET NAMES {} COLLATE {}",
                                                              url_.charset.empty() ? "utf8mb4" : url_.charset, url_.collation)));
            if (!r) co_return base::unexpected(std::move(r).error());
        }
        if (!url_.time_zone.empty()) {
            // Has a bind, so it goes through run_prepared and takes one place in the new
            // connection's statement cache, if there is one.
            auto r = co_await conn->execute(Query("SET time_zone = ?").bind(url_.time_zone));
            if (!r) co_return base::unexpected(std::move(r).error());
        }
        co_return std::unique_ptr<Connection>(std::move(conn));
    }

private:
    MySqlUrl url_;
};

}  // namespace

// Only parses the URL. A malformed one fails here, while an unreachable server shows up later, in
// connect.
base::Result<std::unique_ptr<Driver>, SqlError> make_mysql_driver(std::string_view url) {
    auto parsed = parse_mysql_url(url);
    if (!parsed) return base::unexpected(std::move(parsed).error());
    return std::unique_ptr<Driver>(std::make_unique<MySqlDriver>(std::move(*parsed)));
}

}  // namespace vantiro::sql::driver
