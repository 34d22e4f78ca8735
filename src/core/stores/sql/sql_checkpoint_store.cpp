/*
 * Stores workflow checkpoints as JSON text, one row per checkpoint, and reads them back. The
 * loading methods fetch only the data column and rebuild the checkpoint from it, so the remaining
 * columns exist for filtering, ordering and deletion. Each operation binds its values to a fixed
 * statement, awaits the pool, and turns a driver failure into a storage error naming the
 * operation. An instance comes only from the create function, which makes sure the tables exist
 * first.
 */
#include "core/stores/sql/sql_checkpoint_store.hpp"

#include "base/time/time_text.hpp"
#include "core/stores/sql/sql_helpers.hpp"
#include "core/stores/sql/sql_store_errors.hpp"

namespace vantiro::core::stores {

namespace asio = boost::asio;

namespace {

// The statements, written with "?" and rewritten once to "$n".
struct Statements {
    // The members are filled by position in statements(), so both orders must agree. They all have
    // the same type, and a swapped pair would compile and run the wrong SQL.
    std::string save, load, load_latest, remove, delete_run, gc;
};

// Built on the first call; the language makes that initialisation safe between threads, and later
// calls get the same object without rewriting the texts again.
const Statements& statements() {
    static const Statements s{
        core_qmark_to_dollar_placeholders(
            "INSERT INTO _vantiro_checkpoints (checkpoint_id, run_id, workflow_hash, data, current_level, "
            "is_complete, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(checkpoint_id) DO "
            "UPDATE SET data = excluded.data, current_level = excluded.current_level, is_complete = "
            "excluded.is_complete, updated_at = excluded.updated_at"),
        core_qmark_to_dollar_placeholders("SELECT data FROM _vantiro_checkpoints WHERE checkpoint_id = ?"),
        core_qmark_to_dollar_placeholders(
            "SELECT data FROM _vantiro_checkpoints WHERE run_id = ? ORDER BY current_level DESC, created_at DESC, "
            "updated_at DESC LIMIT 1"),
        core_qmark_to_dollar_placeholders("DELETE FROM _vantiro_checkpoints WHERE checkpoint_id = ?"),
        core_qmark_to_dollar_placeholders("DELETE FROM _vantiro_checkpoints WHERE run_id = ?"),
        core_qmark_to_dollar_placeholders("DELETE FROM _vantiro_checkpoints WHERE created_at < ?"),
    };
    return s;
}

// The filter works per checkpoint, not per run, so a run with three unfinished checkpoints appears
// three times. Having no placeholders, the text needs no rewriting.
constexpr std::string_view kListIncomplete =
    "SELECT data FROM _vantiro_checkpoints WHERE is_complete = 0 ORDER BY created_at DESC";

DurabilityError failed(std::string_view operation, const sql::SqlError& error) {
    return DurabilityError::storage(failed_statement_text(operation, error));
}

// The two failures stay distinct: a column that cannot be read is a storage error, while text that
// was read but does not parse as a checkpoint is a serialization error.
base::Result<WorkflowCheckpoint, DurabilityError> decode(const sql::Row& row) {
    auto data = row.get<std::string>("data");
    if (!data) return base::unexpected(DurabilityError::storage(fmt::format("column read failed: {}", data.error().display())));
    auto checkpoint = WorkflowCheckpoint::from_json(*data);
    if (!checkpoint) return base::unexpected(DurabilityError::serialization(checkpoint.error().to_string()));
    return std::move(*checkpoint);
}

}  // namespace

asio::awaitable<base::Result<std::shared_ptr<PostgresCheckpointStore>, DurabilityError>> PostgresCheckpointStore::create(
    DurabilityPool pool) {
    auto schema = co_await ensure_postgres_infra_schema(pool);
    if (!schema) co_return base::unexpected(DurabilityError::storage(fmt::format("schema error: {}", schema.error())));
    // The constructor is private, which std::make_shared cannot reach, hence the plain new.
    co_return std::shared_ptr<PostgresCheckpointStore>(new PostgresCheckpointStore(std::move(pool)));
}

// Completion is derived and not passed in: no pending nodes binds 1, two pending nodes bind 0. The
// creation time comes from the checkpoint, whereas the update time is the clock at this save. The
// JSON is made first, from the intact checkpoint.
StoreOp<std::string, DurabilityError> PostgresCheckpointStore::save(WorkflowCheckpoint checkpoint) {
    std::string data = WorkflowCheckpoint::to_json(checkpoint);
    auto r = co_await pool_->execute(sql::Query(statements().save)
                                         .bind(checkpoint.checkpoint_id)
                                         .bind(checkpoint.run_id)
                                         .bind(checkpoint.workflow_hash)
                                         .bind(std::move(data))
                                         .bind(static_cast<std::int64_t>(checkpoint.current_level))
                                         .bind(std::int32_t{checkpoint.pending_node_ids.empty() ? 1 : 0})
                                         .bind(checkpoint.created_at)
                                         .bind(base::utc_now_iso8601()));
    if (!r) co_return base::unexpected(failed("save", r.error()));
    // The id is bound as an lvalue above and moved out only here, after the statement has used it.
    co_return std::move(checkpoint.checkpoint_id);
}

namespace {
// Shared by load and load_latest, whose statements yield at most one row, through the primary key
// or LIMIT 1. No row is a success with an empty optional, so callers can tell "not there" from a
// failure.
asio::awaitable<base::Result<std::optional<WorkflowCheckpoint>, DurabilityError>> load_one(
    const DurabilityPool& pool, std::string_view operation, sql::Query query) {
    auto r = co_await pool->execute(std::move(query));
    if (!r) co_return base::unexpected(failed(operation, r.error()));
    if (r->rows.empty()) co_return std::optional<WorkflowCheckpoint>();
    auto checkpoint = decode(r->rows.front());
    if (!checkpoint) co_return base::unexpected(std::move(checkpoint).error());
    co_return std::optional<WorkflowCheckpoint>(std::move(*checkpoint));
}
}  // namespace

StoreOp<std::optional<WorkflowCheckpoint>, DurabilityError> PostgresCheckpointStore::load(std::string checkpoint_id) {
    co_return co_await load_one(pool_, "load", sql::Query(statements().load).bind(std::move(checkpoint_id)));
}

StoreOp<std::optional<WorkflowCheckpoint>, DurabilityError> PostgresCheckpointStore::load_latest(std::string run_id) {
    co_return co_await load_one(pool_, "load_latest", sql::Query(statements().load_latest).bind(std::move(run_id)));
}

StoreOp<std::vector<WorkflowCheckpoint>, DurabilityError> PostgresCheckpointStore::list_incomplete() {
    auto r = co_await pool_->execute(sql::Query(std::string(kListIncomplete)));
    if (!r) co_return base::unexpected(failed("list_incomplete", r.error()));
    std::vector<WorkflowCheckpoint> out;
    out.reserve(r->rows.size());
    for (const auto& row : r->rows) {
        auto checkpoint = decode(row);
        // One row that cannot be decoded fails the whole call, and the checkpoints decoded before
        // it are dropped.
        if (!checkpoint) co_return base::unexpected(std::move(checkpoint).error());
        out.push_back(std::move(*checkpoint));
    }
    co_return out;
}

// The affected row count is not looked at, so removing an unknown id succeeds just like removing
// an existing one.
StoreOp<base::Unit, DurabilityError> PostgresCheckpointStore::remove(std::string checkpoint_id) {
    auto r = co_await pool_->execute(sql::Query(statements().remove).bind(std::move(checkpoint_id)));
    if (!r) co_return base::unexpected(failed("delete", r.error()));
    co_return base::Unit{};
}

// Returns how many checkpoints went; an unknown run gives 0 and no error.
StoreOp<std::uint64_t, DurabilityError> PostgresCheckpointStore::delete_run(std::string run_id) {
    auto r = co_await pool_->execute(sql::Query(statements().delete_run).bind(std::move(run_id)));
    if (!r) co_return base::unexpected(failed("delete_run", r.error()));
    co_return r->rows_affected;
}

// With max_age_secs of 3600, rows created more than an hour ago are deleted, unfinished ones
// included, since the statement does not test is_complete. The created_at column is TEXT, so "<"
// compares strings: the cutoff and the stored times must share a format whose text order is time
// order.
StoreOp<std::uint64_t, DurabilityError> PostgresCheckpointStore::gc(std::uint64_t max_age_secs) {
    auto r = co_await pool_->execute(sql::Query(statements().gc).bind(base::utc_seconds_ago(max_age_secs)));
    if (!r) co_return base::unexpected(failed("gc", r.error()));
    co_return r->rows_affected;
}

}  // namespace vantiro::core::stores
