/*
 * Keeps workflow checkpoints in a SQLite table over one connection whose statements are prepared
 * once and reused. The connection is configured and the schema created in open, before any
 * operation can run. After that, each operation captures its arguments in a job, which
 * off_the_workers passes through async::run_blocking and Connection::locked. Under the lock the
 * job takes its cached statement, binds, steps and lets StmtReset make it ready for the next use.
 * Reads share read_checkpoints, deletes share run_delete, and database failures come back as
 * DurabilityError values.
 */
#include "core/stores/sql/sqlite_checkpoint_store.hpp"

#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <unordered_map>

#include <fmt/format.h>

#include "base/async/spawn.hpp"
#include "base/sql/sqlite_library.hpp"
#include "base/time/time_text.hpp"
#include "core/stores/sql/sql_helpers.hpp"

namespace vantiro::core::stores {

namespace asio = boost::asio;

namespace {

// SQLite retries for up to this long when another connection holds a lock, then fails with
// SQLITE_BUSY. An operation keeps the store's mutex during that wait, so its other callers wait
// too.
constexpr int kBusyTimeoutMs = 5000;
constexpr std::chrono::microseconds kInlineWait{50};

// Holds several statements, so it must go through sqlite3_exec; sqlite3_prepare_v3 would compile
// only the first. The run_id index serves load_latest and delete_run, the created_at index the
// newest-first listing and gc.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS workflow_checkpoints (\n"
    "                checkpoint_id TEXT PRIMARY KEY,\n"
    "                run_id TEXT NOT NULL,\n"
    "                data BLOB NOT NULL,\n"
    "                created_at TEXT NOT NULL\n"
    "            );\n"
    "            CREATE INDEX IF NOT EXISTS idx_checkpoints_run_id ON workflow_checkpoints(run_id);\n"
    "            CREATE INDEX IF NOT EXISTS idx_checkpoints_created_at ON workflow_checkpoints(created_at);";

constexpr const char* kSave =
    "INSERT OR REPLACE INTO workflow_checkpoints (checkpoint_id, run_id, data, created_at)\n"
    "                 VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kLoad = "SELECT data FROM workflow_checkpoints WHERE checkpoint_id = ?1";
// Newest is decided by text order, so created_at values must share one format that sorts by time.
// Rows with equal created_at have no defined order between them.
constexpr const char* kLoadLatest =
    "SELECT data FROM workflow_checkpoints\n"
    "                     WHERE run_id = ?1\n"
    "                     ORDER BY created_at DESC\n"
    "                     LIMIT 1";
// Selects finished checkpoints too, because the pending nodes are inside the JSON;
// read_checkpoints drops those after decoding.
constexpr const char* kListAll = "SELECT data FROM workflow_checkpoints ORDER BY created_at DESC";
constexpr const char* kDelete = "DELETE FROM workflow_checkpoints WHERE checkpoint_id = ?1";
constexpr const char* kDeleteRun = "DELETE FROM workflow_checkpoints WHERE run_id = ?1";
// The comparison is strict: a row whose created_at equals the cutoff stays.
constexpr const char* kGc = "DELETE FROM workflow_checkpoints WHERE created_at < ?1";

DurabilityError storage(std::string_view prefix, std::string_view detail) {
    return DurabilityError::storage(fmt::format("{}{}", prefix, detail));
}

std::string_view storage_class(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "INTEGER";
        case SQLITE_FLOAT: return "REAL";
        case SQLITE_TEXT: return "TEXT";
        case SQLITE_NULL: return "NULL";
        default: return "BLOB";
    }
}

}  // namespace

// Owns the database handle and its cached statements. The handle is opened with
// SQLITE_OPEN_NOMUTEX, so once the store is shared, every use of it must happen under `mutex`.
struct SqliteCheckpointStore::Connection {
    sqlite3* db = nullptr;
    std::mutex mutex;
    bool poisoned = false;  // guarded by mutex
    // Keyed by the address of the SQL text, not its content. This works because callers pass the
    // constants above; a text built at run time could miss the cache, or hit a stale entry once
    // its address is reused.
    std::unordered_map<const char*, sqlite3_stmt*> statements;  // guarded by mutex

    ~Connection() {
        // Statements are finalized first, since sqlite3_close_v2 keeps a connection alive until
        // its last statement is gone.
        for (auto& [sql, stmt] : statements) sqlite3_finalize(stmt);
        sqlite3_close_v2(db);
    }

    // Describes the most recent failed call on this connection, so read it under the lock and
    // before another SQLite call replaces it.
    std::string message() const { return sqlite3_errmsg(db); }

    // The prepared statement for `sql` (prepared once, kept), reset and
    // cleared for new binds.
    sqlite3_stmt* prepared(const char* sql) {
        auto it = statements.find(sql);
        if (it != statements.end()) return it->second;
        sqlite3_stmt* stmt = nullptr;
        // A failed prepare returns null and is not cached, so the next operation with this SQL
        // tries again.
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) return nullptr;
        statements.emplace(sql, stmt);
        return stmt;
    }

    // Runs `work` with the lock held, marking the store broken when the work
    // ends abnormally.
    template <class R>
    R locked(const std::function<R()>& work) {
        std::unique_lock lock(mutex);
        // Checked after the lock is taken, so a caller that was already waiting when the failure
        // happened is refused as well. Nothing here clears the flag; the store has to be opened
        // again.
        if (poisoned) return base::unexpected(storage("lock poisoned: ", "poisoned lock: another task failed inside"));
        try {
            // An error returned as a value leaves the store usable; only an exception poisons it.
            return work();
        } catch (...) {
            poisoned = true;
            throw;
        }
    }
};

namespace {

using Conn = SqliteCheckpointStore::Connection;

// Runs on every exit from a job, early error returns included. Without the reset, a SELECT left on
// a row would keep its read transaction open. Error texts are built in the return expression,
// before this destructor makes further SQLite calls.
struct StmtReset {
    sqlite3_stmt* stmt;
    ~StmtReset() {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
};

// SQLITE_STATIC means SQLite keeps the pointer without copying, so `text` must outlive the
// statement's run. Callers bind strings captured by the job, which live longer than the StmtReset
// that clears the bindings.
void bind_text(sqlite3_stmt* stmt, int index, const std::string& text) {
    sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

// Rows of a `SELECT data` statement decoded as checkpoints.
base::Result<std::vector<WorkflowCheckpoint>, DurabilityError> read_checkpoints(Conn& c, const char* sql,
                                                                                const std::string* param,
                                                                                bool keep_incomplete_only) {
    sqlite3_stmt* stmt = c.prepared(sql);
    if (!stmt) return base::unexpected(storage("prepare failed: ", c.message()));
    StmtReset reset{stmt};
    if (param) bind_text(stmt, 1, *param);
    std::vector<WorkflowCheckpoint> out;
    while (true) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return base::unexpected(storage("query failed: ", c.message()));
        const int type = sqlite3_column_type(stmt, 0);
        // SQLite columns accept values of other types, so a row written elsewhere as TEXT is
        // refused here rather than converted.
        if (type != SQLITE_BLOB) {
            return base::unexpected(storage(
                "column read failed: ", fmt::format("invalid column type {} at index 0, name: data", storage_class(type))));
        }
        // sqlite3_column_blob returns null for a zero-length blob, hence the substitute pointer
        // below. The pointer is valid only until the next step or reset, so the row is decoded
        // before the loop goes on.
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, 0));
        const std::string_view text(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
        auto checkpoint = WorkflowCheckpoint::from_json(text);
        // One row that does not decode fails the whole read, so list_incomplete returns no partial
        // list.
        if (!checkpoint) return base::unexpected(DurabilityError::serialization(checkpoint.error().to_string()));
        if (keep_incomplete_only && checkpoint->pending_node_ids.empty()) continue;
        out.push_back(std::move(*checkpoint));
    }
    return out;
}

base::Result<std::uint64_t, DurabilityError> run_delete(Conn& c, const char* sql, const std::string& param,
                                                        std::string_view prefix) {
    sqlite3_stmt* stmt = c.prepared(sql);
    if (!stmt) return base::unexpected(storage(prefix, c.message()));
    StmtReset reset{stmt};
    bind_text(stmt, 1, param);
    if (sqlite3_step(stmt) != SQLITE_DONE) return base::unexpected(storage(prefix, c.message()));
    // Counts the rows of the DELETE just stepped; the lock keeps another operation from changing
    // the number first. An id that matches nothing gives 0, not an error.
    return static_cast<std::uint64_t>(sqlite3_changes64(c.db));
}

// `work` must return a base::Result with DurabilityError, because `locked` answers with that type
// when the store is poisoned.
template <class F>
auto off_the_workers(std::shared_ptr<Conn> conn, F work) -> asio::awaitable<std::invoke_result_t<F&, Conn&>> {
    using R = std::invoke_result_t<F&, Conn&>;
    // The job holds its own reference to the connection, so the database stays open until the job
    // ends even if the store is destroyed meanwhile.
    auto locked_job = [conn = std::move(conn), work = std::move(work)]() mutable -> R {
        return conn->locked<R>([&]() -> R { return work(*conn); });
    };
    co_return co_await async::run_blocking(std::move(locked_job), kInlineWait);
}

}  // namespace

SqliteCheckpointStore::SqliteCheckpointStore(std::shared_ptr<Connection> connection)
    : connection_(std::move(connection)) {}
SqliteCheckpointStore::~SqliteCheckpointStore() = default;

base::Result<std::shared_ptr<SqliteCheckpointStore>, DurabilityError> SqliteCheckpointStore::open(
    const std::string& path) {
    // c_str() would end at the first NUL, and SQLite would open a different, shorter path.
    if (path.find('\0') != std::string::npos) {
        return base::unexpected(storage("failed to open SQLite database: ", "path contains a NUL character"));
    }
    sql::prepare_sqlite_library();
    auto conn = std::make_shared<Connection>();
    // SQLITE_OPEN_URI makes a path that starts with "file:" be read as a URI, with its query
    // parameters.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &conn->db, flags, nullptr) != SQLITE_OK) {
        // SQLite usually supplies a handle even when opening fails, and it carries the message; a
        // null handle means it could not be allocated. The Connection destructor closes it in both
        // cases.
        const std::string message = conn->db ? conn->message() : "out of memory";
        return base::unexpected(storage("failed to open SQLite database: ", message));
    }
    // Set before the journal change and the schema, which may themselves have to wait for another
    // process.
    sqlite3_busy_timeout(conn->db, kBusyTimeoutMs);
    // Only the return code is checked, not the mode SQLite reports, so an in-memory database,
    // which cannot use WAL, still opens.
    if (sqlite3_exec(conn->db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return base::unexpected(storage("failed to set WAL mode: ", conn->message()));
    }
    if (sqlite3_exec(conn->db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
        return base::unexpected(storage("failed to create checkpoint table: ", conn->message()));
    }
    return std::shared_ptr<SqliteCheckpointStore>(new SqliteCheckpointStore(std::move(conn)));
}


// Each operation names its job before awaiting it: GCC 12 destroys a lambda
// with captures built inside a co_await expression twice.

StoreOp<std::string, DurabilityError> SqliteCheckpointStore::save(WorkflowCheckpoint checkpoint) {
    // Serialized before the checkpoint is moved into the job below, and outside the lock.
    std::string data = WorkflowCheckpoint::to_json(checkpoint);
    using R = base::Result<std::string, DurabilityError>;
    auto job = [checkpoint = std::move(checkpoint), data = std::move(data)](Conn& c) mutable -> R {
        sqlite3_stmt* stmt = c.prepared(kSave);
        if (!stmt) return base::unexpected(storage("insert failed: ", c.message()));
        StmtReset reset{stmt};
        bind_text(stmt, 1, checkpoint.checkpoint_id);
        bind_text(stmt, 2, checkpoint.run_id);
        sqlite3_bind_blob64(stmt, 3, data.data(), data.size(), SQLITE_STATIC);
        bind_text(stmt, 4, checkpoint.created_at);
        if (sqlite3_step(stmt) != SQLITE_DONE) return base::unexpected(storage("insert failed: ", c.message()));
        return checkpoint.checkpoint_id;
    };
    co_return co_await off_the_workers(connection_, std::move(job));
}

namespace {
// Turns a list of at most one row into an optional: a read error passes through, and no row is a
// success with an empty value.
base::Result<std::optional<WorkflowCheckpoint>, DurabilityError> first_of(
    base::Result<std::vector<WorkflowCheckpoint>, DurabilityError> all) {
    if (!all) return base::unexpected(std::move(all).error());
    if (all->empty()) return std::optional<WorkflowCheckpoint>();
    return std::optional<WorkflowCheckpoint>(std::move(all->front()));
}
}  // namespace

StoreOp<std::optional<WorkflowCheckpoint>, DurabilityError> SqliteCheckpointStore::load(std::string checkpoint_id) {
    auto job = [id = std::move(checkpoint_id)](Conn& c) { return first_of(read_checkpoints(c, kLoad, &id, false)); };
    co_return co_await off_the_workers(connection_, std::move(job));
}

StoreOp<std::optional<WorkflowCheckpoint>, DurabilityError> SqliteCheckpointStore::load_latest(std::string run_id) {
    auto job = [id = std::move(run_id)](Conn& c) { return first_of(read_checkpoints(c, kLoadLatest, &id, false)); };
    co_return co_await off_the_workers(connection_, std::move(job));
}

StoreOp<std::vector<WorkflowCheckpoint>, DurabilityError> SqliteCheckpointStore::list_incomplete() {
    auto job = [](Conn& c) { return read_checkpoints(c, kListAll, nullptr, true); };
    co_return co_await off_the_workers(connection_, std::move(job));
}

StoreOp<base::Unit, DurabilityError> SqliteCheckpointStore::remove(std::string checkpoint_id) {
    using R = base::Result<base::Unit, DurabilityError>;
    auto job = [id = std::move(checkpoint_id)](Conn& c) -> R {
        auto n = run_delete(c, kDelete, id, "delete failed: ");
        if (!n) return base::unexpected(std::move(n).error());
        // The count is dropped, so removing an unknown id succeeds.
        return base::Unit{};
    };
    co_return co_await off_the_workers(connection_, std::move(job));
}

StoreOp<std::uint64_t, DurabilityError> SqliteCheckpointStore::delete_run(std::string run_id) {
    auto job = [id = std::move(run_id)](Conn& c) { return run_delete(c, kDeleteRun, id, "delete_run failed: "); };
    co_return co_await off_the_workers(connection_, std::move(job));
}

StoreOp<std::uint64_t, DurabilityError> SqliteCheckpointStore::gc(std::uint64_t max_age_secs) {
    // The cutoff is fixed before the job waits for the lock, so a long wait does not make more
    // rows qualify.
    auto job = [cutoff = base::utc_seconds_ago(max_age_secs)](Conn& c) {
        return run_delete(c, kGc, cutoff, "gc delete failed: ");
    };
    co_return co_await off_the_workers(connection_, std::move(job));
}

}  // namespace vantiro::core::stores
