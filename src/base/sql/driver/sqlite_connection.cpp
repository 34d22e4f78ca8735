// SQLite: the engine's calls block (on the file and on other processes'
// locks), so they run on the connection's own statement thread, except quick
// reads (see execute).
#include <sqlite3.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "base/async/spawn.hpp"
#include "base/sql/driver/statement_thread.hpp"
#include "base/sql/driver/connection.hpp"
#include "base/sql/sqlite_library.hpp"
#include "base/sql/sqlite_url.hpp"

namespace vantiro::sql::driver {

namespace asio = boost::asio;

namespace {

// How long a statement waits for another connection's (or process's) lock.
constexpr int kBusyTimeoutMs = 5000;
// Statements kept prepared per connection.
constexpr std::size_t kStatementCacheSize = 64;
// Most statements finish within this; waiting that long in place spares the
// hand-back through the executor.
constexpr std::chrono::microseconds kInlineWait{50};
// How long the statement thread watches for the next statement before it
// sleeps: about what a result takes to reach its caller and the caller's
// next statement to come back.
constexpr std::chrono::microseconds kWatchBeforeSleep{100};
// A prepared read that took less than this runs on its caller's thread next
// time.
constexpr std::chrono::microseconds kQuickRead{50};
// So does one that took longer but ran no more virtual machine steps than
// this (a lookup by key runs a few dozen): its time went to waiting, for the
// processor, the engine's own shared mutexes or a page of the file, not to
// work, and a caller many threads strong meets those waits as often on the
// connection's thread, after paying for the hand-off there and back.
constexpr int kQuickReadSteps = 1000;
// WAL frames after which a commit asks for a checkpoint (SQLite's own default).
constexpr int kCheckpointFrames = 1000;

SqlError engine_error(sqlite3* db, int rc, std::string_view sql = {}) {
    DatabaseErrorFields f;
    const int code = db ? sqlite3_extended_errcode(db) : rc;
    f.code = std::to_string(code);
    f.message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (!sql.empty()) f.query = std::string(sql);
    return SqlError::database(std::move(f));
}

struct StmtDeleter {
    void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// Whether `sql` begins with one of `words` (ASCII, any letter case).
bool starts_with_word(std::string_view sql, std::initializer_list<std::string_view> words) {
    std::size_t i = 0;
    while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\n' || sql[i] == '\t' || sql[i] == '\r' || sql[i] == '(')) ++i;
    for (const auto word : words) {
        if (sql.size() - i < word.size()) continue;
        std::size_t k = 0;
        while (k < word.size() && (sql[i + k] & ~0x20) == word[k]) ++k;
        if (k == word.size()) return true;
    }
    return false;
}

// Whether `sql` may set the busy time-out (a PRAGMA naming it).
bool names_busy_timeout(std::string_view sql) {
    if (!starts_with_word(sql, {"PRAGMA"})) return false;
    constexpr std::string_view word = "busy_timeout";
    for (std::size_t i = 0; i + word.size() <= sql.size(); ++i) {
        std::size_t k = 0;
        while (k < word.size() && (sql[i + k] | 0x20) == word[k]) ++k;
        if (k == word.size()) return true;
    }
    return false;
}

// Whether `sql` is a query (SELECT, WITH, VALUES): pragmas that count as
// read-only, such as a full WAL checkpoint, may still wait for other
// connections.
bool plain_query(std::string_view sql) { return starts_with_word(sql, {"SELECT", "WITH", "VALUES"}); }

bool blank(const char* tail) {
    for (; tail && *tail; ++tail) {
        if (*tail != ' ' && *tail != '\n' && *tail != '\t' && *tail != '\r' && *tail != ';') return false;
    }
    return true;
}

// Binds `query`'s values to the statement's parameters: "$n" and "?n" by
// their number (SQLite numbers named parameters by first appearance, so they
// are looked up by name), a bare "?" by its position.
base::Result<base::Unit, SqlError> bind_all(sqlite3* db, sqlite3_stmt* stmt, const Query& query) {
    const int count = sqlite3_bind_parameter_count(stmt);
    for (int i = 1; i <= count; ++i) {
        const char* name = sqlite3_bind_parameter_name(stmt, i);
        std::size_t number = static_cast<std::size_t>(i);
        if (name) {
            const std::string_view n(name);
            std::size_t parsed = 0;
            auto [p, ec] = std::from_chars(n.data() + 1, n.data() + n.size(), parsed);
            if ((n[0] != '$' && n[0] != '?') || ec != std::errc() || p != n.data() + n.size() || parsed == 0) {
                return base::unexpected(SqlError(SqlErrorKind::InvalidArgument,
                                                 fmt::format("unsupported parameter {}: use $1, $2, ...", n)));
            }
            number = parsed;
        }
        if (number > query.binds.size()) {
            return base::unexpected(SqlError(
                SqlErrorKind::InvalidArgument,
                fmt::format("the statement uses parameter ${} but {} values were bound", number, query.binds.size())));
        }
        const SqlValue& v = query.binds[number - 1];
        int rc = SQLITE_OK;
        if (std::holds_alternative<Null>(v)) {
            rc = sqlite3_bind_null(stmt, i);
        } else if (const auto* integer = std::get_if<std::int64_t>(&v)) {
            rc = sqlite3_bind_int64(stmt, i, *integer);
        } else if (const auto* d = std::get_if<double>(&v)) {
            rc = sqlite3_bind_double(stmt, i, *d);
        } else if (const auto* b = std::get_if<bool>(&v)) {
            rc = sqlite3_bind_int(stmt, i, *b ? 1 : 0);
        } else if (const auto* s = std::get_if<std::string>(&v)) {
            rc = sqlite3_bind_text64(stmt, i, s->data(), s->size(), SQLITE_STATIC, SQLITE_UTF8);
        } else if (const auto* blob = std::get_if<Blob>(&v)) {
            rc = sqlite3_bind_blob64(stmt, i, blob->data(), blob->size(), SQLITE_STATIC);
        }
        if (rc != SQLITE_OK) return base::unexpected(engine_error(db, rc, query.sql));
    }
    return base::Unit{};
}

class SqliteConnection final : public Connection {
public:
    explicit SqliteConnection(sqlite3* db) : db_(db) {}
    ~SqliteConnection() override {
        thread_.reset();  // no statement runs from here on
        cache_.clear();
        order_.clear();
        sqlite3_close_v2(db_);
    }

    // Whether a read never waits for another connection's lock (WAL mode,
    // or a private in-memory database): only then may reads run in place.
    void set_readers_never_wait(bool never) noexcept { readers_never_wait_ = never; }

    // Gives the connection its statement thread (before it is first lent).
    base::Result<base::Unit, SqlError> start_thread() {
        auto started = StatementThread::start("vantiro-sqlite", kWatchBeforeSleep);
        if (!started) return base::unexpected(std::move(started).error());
        thread_ = std::move(*started);
        return base::Unit{};
    }

    std::optional<base::Result<QueryResult, SqlError>> execute_now(const Query& query) override {
        const auto cached = cache_.find(query.sql);
        if (!runs_in_place(cached)) return std::nullopt;
        return run_in_place(query, cached);
    }

    asio::awaitable<base::Result<QueryResult, SqlError>> execute(const Query& query) override {
        // A prepared statement may run right here, where the hand-off would
        // cost more than the statement. A read that last ran within
        // microseconds, or in a few steps of the engine's work, does: in WAL
        // mode a reader never waits for a writer's lock. A prepared INSERT, UPDATE or DELETE (a single statement) is
        // tried here without
        // waiting for any lock: when another connection holds the write lock
        // it fails at once having changed nothing, and goes to the
        // connection's thread, which waits for the lock. Checkpoints, which
        // sync the files, always run on that thread. Anything new or slow
        // goes to the thread too. The cache is searched once per call (the
        // pool's execute_now first, then here); run takes the entry found.
        const auto cached = cache_.find(query.sql);
        if (runs_in_place(cached)) co_return run_in_place(query, cached);
        busy_ = true;
        const bool in_place = readers_never_wait_ && cached != cache_.end();
        if (in_place && starts_with_word(query.sql, {"INSERT", "UPDATE", "DELETE", "REPLACE"})) {
            sqlite3_busy_timeout(db_, 0);
            last_rc_ = SQLITE_OK;
            auto result = run(query, cached);
            sqlite3_busy_timeout(db_, busy_timeout_ms_);
            if (result || (last_rc_ & 0xff) != SQLITE_BUSY) {
                if (checkpoint_wanted()) co_await thread_->run([this] { checkpoint(); }, kInlineWait);
                busy_ = false;
                co_return result;
            }
        }
        auto result = co_await thread_->run([this, &query, cached] {
            auto r = run(query, cached);
            checkpoint();
            return r;
        }, kInlineWait);
        busy_ = false;
        co_return result;
    }

    bool looks_alive() override { return !busy_; }
    asio::awaitable<base::Result<base::Unit, SqlError>> ping() override { co_return base::Unit{}; }
    bool in_transaction() const override { return sqlite3_get_autocommit(db_) == 0; }

    // Asks SQLite to call back when a commit leaves the WAL long enough to be
    // checkpointed (in place of its own automatic checkpoint, which would
    // sync the files wherever the commit ran). `checkpointing`: set while
    // one of the connections to the same file checkpoints, shared by them.
    void defer_checkpoints(std::shared_ptr<std::atomic<bool>> checkpointing) {
        checkpointing_ = std::move(checkpointing);
        sqlite3_wal_hook(db_, &SqliteConnection::on_wal_commit, this);
    }

    // Runs synchronously on the calling thread (open-time pragmas).
    base::Result<QueryResult, SqlError> run(const Query& query) { return run(query, cache_.find(query.sql)); }

private:
    struct Cached {
        StmtPtr stmt;
        std::list<std::string>::iterator position;
        std::shared_ptr<const Columns> columns;  // filled by the first run
        // How often SQLite had prepared the statement anew (after a schema
        // change) when `columns` were read.
        int prepared_anew = 0;
        // Its last run read without writing, and quickly (see execute).
        bool quick_read = false;
    };

    using CacheEntry = std::unordered_map<std::string, Cached>::iterator;

    // A kept read that ran quickly last time runs on the caller's thread
    // (see execute).
    bool runs_in_place(CacheEntry cached) const noexcept {
        return readers_never_wait_ && cached != cache_.end() && cached->second.quick_read;
    }
    base::Result<QueryResult, SqlError> run_in_place(const Query& query, CacheEntry cached) {
        busy_ = true;
        auto result = run(query, cached);
        busy_ = false;
        return result;
    }

    // `cached`: the statement cache's entry for the whole text (or end()),
    // looked up since the cache last changed.
    base::Result<QueryResult, SqlError> run(const Query& query, CacheEntry cached) {
        QueryResult out;
        const char* text = query.sql.c_str();
        const char* end = text + query.sql.size();
        while (text < end && !blank(text)) {
            sqlite3_stmt* stmt = nullptr;
            StmtPtr owned;
            const char* tail = nullptr;
            std::shared_ptr<const Columns> fresh_columns;
            std::shared_ptr<const Columns>* columns = &fresh_columns;
            Cached* entry = nullptr;
            const bool whole = text == query.sql.c_str();
            if (whole && cached != cache_.end()) {
                stmt = cached->second.stmt.get();
                entry = &cached->second;
                columns = &entry->columns;
                order_.splice(order_.begin(), order_, cached->second.position);
                tail = end;
            } else {
                const int rc = sqlite3_prepare_v3(db_, text, static_cast<int>(end - text), SQLITE_PREPARE_PERSISTENT,
                                                  &stmt, &tail);
                if (rc != SQLITE_OK) return base::unexpected(engine_error(db_, rc, query.sql));
                if (!stmt) break;  // only a comment or white space left
                if (whole && blank(tail)) {
                    entry = &remember(query.sql, StmtPtr(stmt));
                    columns = &entry->columns;
                } else {
                    owned.reset(stmt);
                }
            }
            // Only a kept read may run in place next time, and one of few
            // steps needs no clock to tell.
            const bool read = entry && sqlite3_stmt_readonly(stmt) != 0 && plain_query(query.sql);
            const auto started = read ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
            auto step = run_one(stmt, query, *columns, entry ? &entry->prepared_anew : nullptr, out);
            if (entry) {
                const int steps = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, /*reset=*/1);
                entry->quick_read = step && read &&
                                    (steps <= kQuickReadSteps || std::chrono::steady_clock::now() - started < kQuickRead);
            }
            sqlite3_reset(stmt);
            sqlite3_clear_bindings(stmt);
            if (!step) return base::unexpected(std::move(step).error());
            text = tail;
        }
        // The time-out a write waits for a lock, as the session last set it.
        if (names_busy_timeout(query.sql)) {
            sqlite3_stmt* read = nullptr;
            if (sqlite3_prepare_v2(db_, "PRAGMA busy_timeout", -1, &read, nullptr) == SQLITE_OK &&
                sqlite3_step(read) == SQLITE_ROW)
                busy_timeout_ms_ = sqlite3_column_int(read, 0);
            sqlite3_finalize(read);
        }
        return out;
    }

    // `columns` keeps the statement's column names once they are known;
    // `prepared_anew`, for a kept statement, the count they were read at.
    base::Result<base::Unit, SqlError> run_one(sqlite3_stmt* stmt, const Query& query,
                                               std::shared_ptr<const Columns>& columns, int* prepared_anew,
                                               QueryResult& out) {
        if (auto bound = bind_all(db_, stmt, query); !bound) return base::unexpected(std::move(bound).error());
        // The columns are read after the first step: a schema change made
        // since the last run (by any connection) has SQLite prepare the
        // statement anew inside that step, and its columns may differ, in
        // number or in name.
        int rc = sqlite3_step(stmt);
        const int ncols = sqlite3_column_count(stmt);
        const int anew = prepared_anew ? sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0) : 0;
        if (ncols > 0 && (!columns || columns->names.size() != static_cast<std::size_t>(ncols) ||
                          (prepared_anew && *prepared_anew != anew))) {
            auto made = std::make_shared<Columns>();
            for (int c = 0; c < ncols; ++c) {
                made->names.emplace_back(sqlite3_column_name(stmt, c));
            }
            columns = std::move(made);
            if (prepared_anew) *prepared_anew = anew;
        }
        const std::shared_ptr<const Columns>& shared = columns;
        for (;; rc = sqlite3_step(stmt)) {
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) {
                last_rc_ = rc;
                return base::unexpected(engine_error(db_, rc, query.sql));
            }
            std::vector<SqlValue> values;
            values.reserve(static_cast<std::size_t>(ncols));
            for (int c = 0; c < ncols; ++c) {
                switch (sqlite3_column_type(stmt, c)) {
                    case SQLITE_INTEGER: values.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt, c))); break;
                    case SQLITE_FLOAT: values.emplace_back(sqlite3_column_double(stmt, c)); break;
                    case SQLITE_TEXT: {
                        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
                        values.emplace_back(std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))));
                        break;
                    }
                    case SQLITE_BLOB: {
                        const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, c));
                        values.emplace_back(Blob(p, p + sqlite3_column_bytes(stmt, c)));
                        break;
                    }
                    default: values.emplace_back(Null{}); break;
                }
            }
            out.rows.emplace_back(shared, std::move(values));
        }
        if (!sqlite3_stmt_readonly(stmt)) out.rows_affected += static_cast<std::uint64_t>(sqlite3_changes64(db_));
        return base::Unit{};
    }

    static int on_wal_commit(void* self, sqlite3*, const char*, int frames) {
        if (frames >= kCheckpointFrames) static_cast<SqliteConnection*>(self)->checkpoint_due_ = true;
        return SQLITE_OK;
    }
    // Whether the checkpoint a commit asked for is still worth the trip to
    // the connection's thread. Several writers keep the WAL from starting
    // over (one of them always reads from it), so it stays past the
    // threshold and nearly every commit asks; while another connection to
    // the file checkpoints, this one's attempt could only find the
    // checkpoint lock taken, and the next commit asks again anyway.
    bool checkpoint_wanted() {
        if (checkpoint_due_ && checkpointing_ && checkpointing_->load(std::memory_order_relaxed)) checkpoint_due_ = false;
        return checkpoint_due_;
    }
    // The checkpoint a commit asked for: as much as no reader still needs,
    // never waiting for one (SQLite's automatic checkpoint does the same),
    // and none while another connection to the file runs one.
    void checkpoint() {
        if (!checkpoint_due_) return;
        checkpoint_due_ = false;
        if (checkpointing_ && checkpointing_->exchange(true, std::memory_order_acquire)) return;
        (void)sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        if (checkpointing_) checkpointing_->store(false, std::memory_order_release);
    }

    Cached& remember(const std::string& sql, StmtPtr stmt) {
        if (cache_.size() >= kStatementCacheSize) {
            cache_.erase(order_.back());
            order_.pop_back();
        }
        order_.push_front(sql);
        return cache_.emplace(sql, Cached{std::move(stmt), order_.begin(), nullptr}).first->second;
    }
    sqlite3* db_;
    std::unordered_map<std::string, Cached> cache_;
    std::list<std::string> order_;  // most recently used first
    std::atomic<bool> busy_{false};
    std::unique_ptr<StatementThread> thread_;
    bool readers_never_wait_ = false;
    int busy_timeout_ms_ = kBusyTimeoutMs;
    // The result code of the last failed step.
    int last_rc_ = SQLITE_OK;
    bool checkpoint_due_ = false;
    // Set while one of the connections to this file checkpoints.
    std::shared_ptr<std::atomic<bool>> checkpointing_;
};

class SqliteDriver final : public Driver {
public:
    explicit SqliteDriver(SqliteTarget target) : target_(std::move(target)) {}
    std::string_view backend_name() const noexcept override { return "SQLite"; }
    bool single_connection() const noexcept override { return target_.in_memory; }

    asio::awaitable<base::Result<std::unique_ptr<Connection>, SqlError>> connect() override {
        co_return co_await async::run_blocking([this] { return open(); });
    }

private:
    base::Result<std::unique_ptr<Connection>, SqlError> open() const {
        sqlite3* db = nullptr;
        int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;
        flags |= target_.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
        if (target_.create) flags |= SQLITE_OPEN_CREATE;
        const int rc = sqlite3_open_v2(target_.in_memory ? ":memory:" : target_.filename.c_str(), &db, flags, nullptr);
        if (rc != SQLITE_OK) {
            auto error = engine_error(db, rc);
            sqlite3_close_v2(db);
            return base::unexpected(std::move(error));
        }
        sqlite3_extended_result_codes(db, 1);
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        auto conn = std::make_unique<SqliteConnection>(db);
        if (!target_.in_memory && !target_.read_only) {
            // WAL lets readers of other connections and processes go on while
            // one writes; the busy time-out above covers opening it too.
            auto r = conn->run(Query("PRAGMA journal_mode=WAL"));
            if (!r) return base::unexpected(std::move(r).error());
            const SqlValue* mode = nullptr;
            if (!r->rows.empty()) {
                if (auto cell = r->rows.front().at(0)) mode = *cell;
            }
            const auto* text = mode ? std::get_if<std::string>(mode) : nullptr;
            conn->set_readers_never_wait(text && (*text == "wal" || *text == "WAL"));
            conn->defer_checkpoints(checkpointing_);
        } else {
            // A private in-memory database has no other connection to wait for.
            conn->set_readers_never_wait(target_.in_memory);
        }
        if (auto r = conn->run(Query("PRAGMA foreign_keys=ON")); !r) return base::unexpected(std::move(r).error());
        if (auto r = conn->start_thread(); !r) return base::unexpected(std::move(r).error());
        return std::unique_ptr<Connection>(std::move(conn));
    }

    SqliteTarget target_;
    // One checkpoint at a time among the connections it opens.
    std::shared_ptr<std::atomic<bool>> checkpointing_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

base::Result<std::unique_ptr<Driver>, SqlError> make_sqlite_driver(std::string_view url) {
    auto target = parse_sqlite_url(url);
    if (!target) return base::unexpected(std::move(target).error());
    prepare_sqlite_library();
    return std::unique_ptr<Driver>(std::make_unique<SqliteDriver>(std::move(*target)));
}

}  // namespace vantiro::sql::driver
