// PostgreSQL through libpq in non-blocking mode: every wait is a wait on the
// connection's socket on the runtime, never a blocking libpq call.
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <libpq-fe.h>

#include "base/sql/driver/connection.hpp"
#include "base/sql/driver/nonblocking.hpp"

namespace vantiro::sql::driver {

namespace asio = boost::asio;

namespace {

// libpq's messages end with a line break (and may hold several lines).
std::string trimmed(const char* text) {
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// A failure of libpq outside a server error record.
SqlError connection_error(PGconn* conn, bool connecting) {
    std::string message = trimmed(PQerrorMessage(conn));
    if (message.empty()) message = "connection closed";
    if (connecting) {
        if (contains(message, "invalid URI") || contains(message, "invalid connection option") ||
            contains(message, "invalid integer value") || contains(message, "invalid port") ||
            contains(message, "missing \"=\"") || contains(message, "invalid sslmode") ||
            contains(message, "unterminated quoted string")) {
            return SqlError(SqlErrorKind::Configuration, std::move(message));
        }
        if (contains(message, "SSL") || contains(message, "certificate")) {
            return SqlError(SqlErrorKind::Tls, std::move(message));
        }
    }
    return SqlError(SqlErrorKind::Io, std::move(message));
}

std::optional<std::string> field(const PGresult* res, int code) {
    const char* v = PQresultErrorField(res, code);
    if (!v) return std::nullopt;
    return std::string(v);
}

SqlError result_error(const PGresult* res, const Query& query) {
    DatabaseErrorFields f;
    f.code = field(res, PG_DIAG_SQLSTATE);
    auto primary = field(res, PG_DIAG_MESSAGE_PRIMARY);
    f.message = primary ? *primary : trimmed(PQresultErrorMessage(res));
    f.detail = field(res, PG_DIAG_MESSAGE_DETAIL);
    f.hint = field(res, PG_DIAG_MESSAGE_HINT);
    f.where = field(res, PG_DIAG_CONTEXT);
    f.table = field(res, PG_DIAG_TABLE_NAME);
    f.column = field(res, PG_DIAG_COLUMN_NAME);
    f.constraint = field(res, PG_DIAG_CONSTRAINT_NAME);
    f.query = query.sql;
    return SqlError::database(std::move(f));
}

// Type names of the built-in types the decoder knows.
std::string pg_type_name(Oid oid) {
    switch (oid) {
        case 16: return "BOOL";
        case 17: return "BYTEA";
        case 18: return "CHAR";
        case 19: return "NAME";
        case 20: return "INT8";
        case 21: return "INT2";
        case 23: return "INT4";
        case 25: return "TEXT";
        case 26: return "OID";
        case 114: return "JSON";
        case 700: return "FLOAT4";
        case 701: return "FLOAT8";
        case 1042: return "BPCHAR";
        case 1043: return "VARCHAR";
        case 1082: return "DATE";
        case 1114: return "TIMESTAMP";
        case 1184: return "TIMESTAMPTZ";
        case 1700: return "NUMERIC";
        case 2950: return "UUID";
        case 3802: return "JSONB";
        default: return fmt::format("OID {}", oid);
    }
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

base::Result<SqlValue, SqlError> decode_text(Oid oid, const char* text, int len, std::string_view column) {
    const std::string_view s(text, static_cast<std::size_t>(len));
    switch (oid) {
        case 20: case 21: case 23: case 26: {
            std::int64_t v = 0;
            auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
            if (ec != std::errc() || p != s.data() + s.size()) {
                return base::unexpected(SqlError::column_decode(column, fmt::format("invalid integer text {:?}", s)));
            }
            return SqlValue(v);
        }
        case 700: case 701: {
            std::string copy(s);
            char* end = nullptr;
            const double v = std::strtod(copy.c_str(), &end);
            if (end != copy.c_str() + copy.size()) {
                return base::unexpected(SqlError::column_decode(column, "invalid floating-point text"));
            }
            return SqlValue(v);
        }
        case 16: return SqlValue(s == "t");
        case 17: {
            if (s.size() < 2 || s[0] != '\\' || s[1] != 'x' || s.size() % 2 != 0) {
                return base::unexpected(SqlError::column_decode(column, "bytea not in hex form"));
            }
            Blob out;
            out.reserve((s.size() - 2) / 2);
            for (std::size_t i = 2; i < s.size(); i += 2) {
                const int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
                if (hi < 0 || lo < 0) return base::unexpected(SqlError::column_decode(column, "invalid bytea hex"));
                out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
            }
            return SqlValue(std::move(out));
        }
        default: return SqlValue(std::string(s));
    }
}

struct PgResultDeleter {
    void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, PgResultDeleter>;

class PostgresConnection final : public Connection {
public:
    explicit PostgresConnection(PGconn* conn) : conn_(conn) {}
    ~PostgresConnection() override {
        waiter_.forget();
        PQfinish(conn_);
    }

    PGconn* raw() const noexcept { return conn_; }

    // Server notices ("table ... does not exist, skipping") are not errors
    // and must not reach the process's standard error. A FATAL message that
    // arrives while no query runs (the server terminating the session) comes
    // this way too: it marks the connection dead before the socket closes.
    void watch_notices() {
        PQsetNoticeReceiver(
            conn_,
            [](void* self, const PGresult* res) {
                const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
                if (severity && (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0)) {
                    static_cast<PostgresConnection*>(self)->terminated_ = true;
                }
            },
            this);
    }
    SocketWaiter& waiter() noexcept { return waiter_; }

    asio::awaitable<base::Result<QueryResult, SqlError>> execute(const Query& query) override {
        busy_ = true;
        auto result = co_await run(query, false);
        if (result || result.error().kind() == SqlErrorKind::Database) busy_ = false;
        co_return result;
    }

    bool looks_alive() override {
        if (busy_ || terminated_ || PQstatus(conn_) != CONNECTION_OK) return false;
        // A session the server ended has sent its last message and closed
        // the socket: the socket reads as ready until libpq sees the end.
        // Whatever else arrived unasked (notices, notifications) is read.
        for (int round = 0; round < 8; ++round) {
            pollfd p{PQsocket(conn_), POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) break;
            if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
            if (PQconsumeInput(conn_) == 0) return false;
            while (PGnotify* n = PQnotifies(conn_)) PQfreemem(n);
        }
        return !terminated_ && PQstatus(conn_) == CONNECTION_OK;
    }

    asio::awaitable<base::Result<base::Unit, SqlError>> ping() override {
        busy_ = true;
        auto result = co_await run(Query(""), true);
        if (!result) co_return base::unexpected(std::move(result).error());
        busy_ = false;
        co_return base::Unit{};
    }

    bool in_transaction() const override { return PQtransactionStatus(conn_) != PQTRANS_IDLE; }

private:
    // The bound values as libpq takes them.
    struct Params {
        std::vector<std::string> texts;
        std::vector<const char*> values;
        std::vector<int> lengths, formats;
        std::vector<Oid> types;
    };

    // Parameters travel as text of unspecified type, so the server infers
    // each from its use (an INTEGER column, a function's int4 argument);
    // blobs go as binary bytea.
    static Params params_of(const Query& query) {
        Params p;
        const std::size_t n = query.binds.size();
        p.texts.resize(n);
        p.values.resize(n);
        p.lengths.resize(n);
        p.formats.resize(n);
        p.types.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            const SqlValue& v = query.binds[i];
            if (std::holds_alternative<Null>(v)) {
                p.values[i] = nullptr;
            } else if (const auto* integer = std::get_if<std::int64_t>(&v)) {
                p.texts[i] = fmt::format("{}", *integer);
            } else if (const auto* d = std::get_if<double>(&v)) {
                p.texts[i] = fmt::format("{}", *d);
            } else if (const auto* b = std::get_if<bool>(&v)) {
                p.texts[i] = *b ? "t" : "f";
            } else if (const auto* s = std::get_if<std::string>(&v)) {
                p.values[i] = s->c_str();
                p.lengths[i] = static_cast<int>(s->size());
            } else if (const auto* blob = std::get_if<Blob>(&v)) {
                p.values[i] = reinterpret_cast<const char*>(blob->data());
                p.lengths[i] = static_cast<int>(blob->size());
                p.formats[i] = 1;
                p.types[i] = 17;
            }
            if (!p.texts[i].empty()) {
                p.values[i] = p.texts[i].c_str();
                p.lengths[i] = static_cast<int>(p.texts[i].size());
            }
        }
        return p;
    }

    // The cache key of a statement: its text, and which parameters are bytea
    // (their type is fixed when the statement is prepared).
    static std::string cache_key(const Query& query, const Params& p) {
        std::string key = query.sql;
        if (std::any_of(p.types.begin(), p.types.end(), [](Oid t) { return t != 0; })) {
            key += '\0';
            for (Oid t : p.types) key += t != 0 ? 'b' : '-';
        }
        return key;
    }

    // The name of the server-side prepared statement for `query`, preparing
    // it on its second use (a statement run once costs no extra round trip);
    // empty: run it unnamed. A failure to prepare is the statement's error.
    asio::awaitable<base::Result<std::string, SqlError>> prepared_name(const Query& query, const Params& p) {
        std::string key = cache_key(query, p);
        if (auto it = prepared_.find(key); it != prepared_.end()) {
            prepared_order_.splice(prepared_order_.begin(), prepared_order_, it->second.position);
            co_return it->second.name;
        }
        if (seen_once_.insert(key).second) {
            if (seen_once_.size() > kSeenOnceCapacity) {
                seen_once_.clear();
                seen_once_.insert(key);
            }
            co_return std::string();
        }
        if (prepared_.size() >= kPreparedCapacity) {
            const std::string& oldest = prepared_order_.back();
            const std::string old_name = prepared_.at(oldest).name;
            prepared_.erase(oldest);
            prepared_order_.pop_back();
            auto dropped = co_await run(Query("DEALLOCATE " + old_name), true);
            if (!dropped) co_return base::unexpected(std::move(dropped).error());
        }
        std::string name = fmt::format("vantiro_s{}", ++statement_counter_);
        if (PQsendPrepare(conn_, name.c_str(), query.sql.c_str(), static_cast<int>(p.types.size()), p.types.data()) == 0) {
            co_return base::unexpected(connection_error(conn_, false));
        }
        auto made = co_await collect(query);
        if (!made) co_return base::unexpected(std::move(made).error());
        seen_once_.erase(key);
        prepared_order_.push_front(key);
        prepared_.emplace(std::move(key), Prepared{name, prepared_order_.begin()});
        co_return name;
    }

    // Forgets the prepared statement of `query` (the server dropped it, or
    // its plan no longer fits the tables).
    void forget_prepared(const Query& query, const Params& p) {
        auto it = prepared_.find(cache_key(query, p));
        if (it == prepared_.end()) return;
        prepared_order_.erase(it->second.position);
        prepared_.erase(it);
    }

    asio::awaitable<base::Result<QueryResult, SqlError>> run(const Query& query, bool simple) {
        const Params p = params_of(query);
        std::string name;
        // Only statements with values are worth preparing; none is prepared
        // (nor dropped) inside a failed transaction, which refuses them.
        if (!simple && !query.binds.empty() && PQtransactionStatus(conn_) != PQTRANS_INERROR) {
            auto prepared = co_await prepared_name(query, p);
            if (!prepared) co_return base::unexpected(std::move(prepared).error());
            name = std::move(*prepared);
        }
        auto result = co_await send_and_collect(query, p, simple, name);
        if (!name.empty() && !result && result.error().kind() == SqlErrorKind::Database) {
            const auto& code = result.error().code();
            // 0A000: the tables changed under the cached plan's result type;
            // 26000: the session's statements were deallocated. Neither ran
            // anything, so outside a transaction it runs again unnamed.
            if (code && (*code == "0A000" || *code == "26000")) {
                forget_prepared(query, p);
                if (PQtransactionStatus(conn_) == PQTRANS_IDLE) {
                    if (*code == "0A000") (void)co_await run(Query("DEALLOCATE " + name), true);
                    result = co_await send_and_collect(query, p, simple, {});
                }
            }
        }
        co_return result;
    }

    asio::awaitable<base::Result<QueryResult, SqlError>> send_and_collect(const Query& query, const Params& p, bool simple,
                                                                       const std::string& name) {
        const int n = static_cast<int>(query.binds.size());
        int sent = 0;
        if (simple) {
            sent = PQsendQuery(conn_, query.sql.c_str());
        } else if (!name.empty()) {
            sent = PQsendQueryPrepared(conn_, name.c_str(), n, p.values.data(), p.lengths.data(), p.formats.data(), 0);
        } else {
            sent = PQsendQueryParams(conn_, query.sql.c_str(), n, p.types.data(), p.values.data(), p.lengths.data(),
                                     p.formats.data(), 0);
        }
        if (sent == 0) co_return base::unexpected(connection_error(conn_, false));
        co_return co_await collect(query);
    }

    // Flushes what was sent and gathers every result of it.
    asio::awaitable<base::Result<QueryResult, SqlError>> collect(const Query& query) {
        bool failed = false;
        const int fd = PQsocket(conn_);
        // Flush what libpq could not write at once; reading meanwhile keeps
        // the server from blocking on a full socket of its own.
        int flush = PQflush(conn_);
        if (flush == 1) {
            co_await pump(waiter_, IoStep{kWaitRead | kWaitWrite, fd, {}}, [&](unsigned ready) -> IoStep {
                if ((ready & kWaitRead) && PQconsumeInput(conn_) == 0) {
                    failed = true;
                    return IoStep::done();
                }
                flush = PQflush(conn_);
                if (flush == 1) return IoStep{kWaitRead | kWaitWrite, fd, {}};
                if (flush < 0) failed = true;
                return IoStep::done();
            });
        }
        if (flush < 0 || failed) co_return base::unexpected(connection_error(conn_, false));
        QueryResult out;
        std::optional<SqlError> error;
        while (true) {
            // Wait until the next result (of several statements in one
            // simple query, or the end) has arrived whole.
            if (PQisBusy(conn_)) {
                co_await pump(waiter_, IoStep{kWaitRead, fd, {}}, [&](unsigned) -> IoStep {
                    if (PQconsumeInput(conn_) == 0) {
                        failed = true;
                        return IoStep::done();
                    }
                    return PQisBusy(conn_) ? IoStep{kWaitRead, fd, {}} : IoStep::done();
                });
                if (failed) co_return base::unexpected(connection_error(conn_, false));
            }
            ResultPtr res(PQgetResult(conn_));
            if (!res) break;
            switch (PQresultStatus(res.get())) {
                case PGRES_TUPLES_OK:
                case PGRES_SINGLE_TUPLE:
                    if (!error) {
                        if (auto decoded = decode(res.get(), out); !decoded) error = std::move(decoded).error();
                    }
                    break;
                case PGRES_COMMAND_OK:
                case PGRES_EMPTY_QUERY: {
                    const char* tuples = PQcmdTuples(res.get());
                    std::uint64_t count = 0;
                    if (tuples && *tuples) std::from_chars(tuples, tuples + std::strlen(tuples), count);
                    out.rows_affected += count;
                    break;
                }
                case PGRES_FATAL_ERROR:
                case PGRES_NONFATAL_ERROR:
                    if (!error) {
                        if (PQstatus(conn_) != CONNECTION_OK) {
                            error = connection_error(conn_, false);
                        } else {
                            error = result_error(res.get(), query);
                        }
                    }
                    break;
                default:
                    if (!error) {
                        error = SqlError(SqlErrorKind::Protocol,
                                         fmt::format("unexpected result status {}",
                                                     PQresStatus(PQresultStatus(res.get()))));
                    }
                    break;
            }
        }
        if (error) co_return base::unexpected(std::move(*error));
        co_return out;
    }

    static base::Result<base::Unit, SqlError> decode(PGresult* res, QueryResult& out) {
        const int ncols = PQnfields(res);
        const int nrows = PQntuples(res);
        auto columns = std::make_shared<Columns>();
        std::vector<Oid> oids(static_cast<std::size_t>(ncols));
        for (int c = 0; c < ncols; ++c) {
            columns->names.emplace_back(PQfname(res, c));
            oids[static_cast<std::size_t>(c)] = PQftype(res, c);
            columns->types.push_back(pg_type_name(oids[static_cast<std::size_t>(c)]));
        }
        std::shared_ptr<const Columns> shared = std::move(columns);
        out.rows.reserve(out.rows.size() + static_cast<std::size_t>(nrows));
        for (int r = 0; r < nrows; ++r) {
            std::vector<SqlValue> values;
            values.reserve(static_cast<std::size_t>(ncols));
            for (int c = 0; c < ncols; ++c) {
                if (PQgetisnull(res, r, c)) {
                    values.emplace_back(Null{});
                    continue;
                }
                auto v = decode_text(oids[static_cast<std::size_t>(c)], PQgetvalue(res, r, c), PQgetlength(res, r, c),
                                     shared->names[static_cast<std::size_t>(c)]);
                if (!v) return base::unexpected(std::move(v).error());
                values.push_back(std::move(*v));
            }
            out.rows.emplace_back(shared, std::move(values));
        }
        return base::Unit{};
    }

    struct Prepared {
        std::string name;
        std::list<std::string>::iterator position;
    };
    static constexpr std::size_t kPreparedCapacity = 64;
    static constexpr std::size_t kSeenOnceCapacity = 256;

    PGconn* conn_;
    SocketWaiter waiter_;
    std::unordered_map<std::string, Prepared> prepared_;
    std::list<std::string> prepared_order_;  // most recently used first
    std::unordered_set<std::string> seen_once_;
    std::uint64_t statement_counter_ = 0;
    bool busy_ = false;  // an operation is (or was left) half-way
    bool terminated_ = false;  // the server announced the end of the session
};

class PostgresDriver final : public Driver {
public:
    explicit PostgresDriver(std::string url) : url_(std::move(url)) {}
    // The URL may hold a password or a token.
    ~PostgresDriver() override { std::fill(url_.begin(), url_.end(), '\0'); }
    std::string_view backend_name() const noexcept override { return "PostgreSQL"; }

    asio::awaitable<base::Result<std::unique_ptr<Connection>, SqlError>> connect() override {
        const char* keys[] = {"dbname", nullptr};
        const char* values[] = {url_.c_str(), nullptr};
        PGconn* raw = PQconnectStartParams(keys, values, 1);
        if (!raw) co_return base::unexpected(SqlError(SqlErrorKind::Io, "out of memory"));
        auto conn = std::make_unique<PostgresConnection>(raw);
        if (PQstatus(raw) == CONNECTION_BAD) co_return base::unexpected(connection_error(raw, true));
        bool failed = false;
        auto step_for = [&](PostgresPollingStatusType poll) -> IoStep {
            switch (poll) {
                case PGRES_POLLING_READING: return IoStep{kWaitRead, PQsocket(raw), {}};
                case PGRES_POLLING_WRITING: return IoStep{kWaitWrite, PQsocket(raw), {}};
                case PGRES_POLLING_OK: return IoStep::done();
                default: failed = true; return IoStep::done();
            }
        };
        // Before the first poll libpq waits for the socket to be writable.
        co_await pump(conn->waiter(), IoStep{kWaitWrite, PQsocket(raw), {}},
                      [&](unsigned) { return step_for(PQconnectPoll(raw)); });
        if (failed || PQstatus(raw) != CONNECTION_OK) co_return base::unexpected(connection_error(raw, true));
        if (PQsetnonblocking(raw, 1) != 0) co_return base::unexpected(connection_error(raw, false));
        conn->watch_notices();
        co_return std::unique_ptr<Connection>(std::move(conn));
    }

private:
    std::string url_;
};

}  // namespace

base::Result<std::unique_ptr<Driver>, SqlError> make_postgres_driver(std::string url) {
    return std::unique_ptr<Driver>(std::make_unique<PostgresDriver>(std::move(url)));
}

}  // namespace vantiro::sql::driver
