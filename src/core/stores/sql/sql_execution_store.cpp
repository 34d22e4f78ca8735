/*
 * Stores workflow execution records as rows of `_vantiro_executions` and reads them back singly,
 * as a recent list or through a filtered search. The fixed statements are converted to "$n"
 * placeholders once and reused, while a search builds its text per call from the filters that are
 * set. Values travel as bound parameters, so the placeholders of a statement and its chain of bind
 * calls must change together. Rows are turned into records by execution_record_from_row, and
 * driver errors become Storage errors. The factory ensures the schema before it hands out a store,
 * so the operations assume that the table exists.
 */
#include "core/stores/sql/sql_execution_store.hpp"

#include "base/json/codec.hpp"
#include "base/time/time_text.hpp"
#include "core/stores/sql/sql_helpers.hpp"
#include "core/stores/sql/sql_store_errors.hpp"

namespace vantiro::core::stores {

namespace asio = boost::asio;

namespace {

// Shared by get, list_recent and search. The decoder looks columns up by name, so their order is
// free, but each name it asks for has to be selected here.
constexpr std::string_view kSelect =
    "SELECT run_id, workflow_hash, status, started_at, completed_at, duration_us, node_count, error, metadata FROM "
    "_vantiro_executions";

struct Statements {
    std::string record, get, list_recent, remove;
};

const Statements& statements() {
    // Built on the first call and kept for the life of the process, with initialization that C++
    // makes thread-safe. The initializers are positional: record, get, list_recent, remove.
    static const Statements s{
        core_qmark_to_dollar_placeholders(
            "INSERT INTO _vantiro_executions (run_id, workflow_hash, status, started_at, completed_at, duration_us, "
            "node_count, error, metadata, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(run_id) DO "
            "UPDATE SET status = excluded.status, completed_at = excluded.completed_at, duration_us = "
            "excluded.duration_us, error = excluded.error, metadata = excluded.metadata"),
        core_qmark_to_dollar_placeholders(std::string(kSelect) + " WHERE run_id = ?"),
        core_qmark_to_dollar_placeholders(std::string(kSelect) + " ORDER BY started_at DESC LIMIT ?"),
        core_qmark_to_dollar_placeholders("DELETE FROM _vantiro_executions WHERE run_id = ?"),
    };
    return s;
}

DurabilityError failed(std::string_view operation, const sql::SqlError& error) {
    return DurabilityError::storage(failed_statement_text(operation, error));
}

// Every row decoded in order; the first failure ends the whole read.
base::Result<std::vector<ExecutionRecord>, DurabilityError> decode_all(const sql::QueryResult& result) {
    std::vector<ExecutionRecord> out;
    out.reserve(result.rows.size());
    for (const auto& row : result.rows) {
        auto record = execution_record_from_row(row);
        if (!record) return base::unexpected(std::move(record).error());
        out.push_back(std::move(*record));
    }
    return out;
}

}  // namespace

asio::awaitable<base::Result<std::shared_ptr<PostgresExecutionStore>, DurabilityError>> PostgresExecutionStore::create(
    DurabilityPool pool) {
    // The pool is passed without a move because the store takes it over below, once the schema is
    // in place.
    auto schema = co_await ensure_postgres_infra_schema(pool);
    if (!schema) co_return base::unexpected(DurabilityError::storage(fmt::format("schema error: {}", schema.error())));
    // The constructor is private, which std::make_shared could not reach, hence the plain new.
    co_return std::shared_ptr<PostgresExecutionStore>(new PostgresExecutionStore(std::move(pool)));
}

StoreOp<base::Unit, DurabilityError> PostgresExecutionStore::record(ExecutionRecord record) {
    std::string metadata = base::json::to_json(record.metadata);
    // An absent duration stays an empty optional instead of becoming 0, so a run without a
    // duration differs from one that took no time.
    std::optional<std::int64_t> duration;
    if (record.duration_us) duration = static_cast<std::int64_t>(*record.duration_us);
    // The ten binds follow the column list of the INSERT. The last one, the creation time, takes
    // effect only when the row is new, since the conflict branch does not assign it.
    auto r = co_await pool_->execute(sql::Query(statements().record)
                                         .bind(std::move(record.run_id))
                                         .bind(std::move(record.workflow_hash))
                                         .bind(execution_status_text(record.status))
                                         .bind(std::move(record.started_at))
                                         .bind(record.completed_at)
                                         .bind(duration)
                                         .bind(static_cast<std::int64_t>(record.node_count))
                                         .bind(record.error)
                                         .bind(std::move(metadata))
                                         .bind(base::utc_now_iso8601()));
    if (!r) co_return base::unexpected(failed("record", r.error()));
    co_return base::Unit{};
}

StoreOp<std::optional<ExecutionRecord>, DurabilityError> PostgresExecutionStore::get(std::string run_id) {
    auto r = co_await pool_->execute(sql::Query(statements().get).bind(std::move(run_id)));
    if (!r) co_return base::unexpected(failed("get", r.error()));
    // An unknown run is a successful read with an empty optional, not an error.
    if (r->rows.empty()) co_return std::optional<ExecutionRecord>();
    auto record = execution_record_from_row(r->rows.front());
    if (!record) co_return base::unexpected(std::move(record).error());
    co_return std::optional<ExecutionRecord>(std::move(*record));
}

// Each filter adds its condition and its value together, which keeps placeholder numbers and binds
// in step. With status and until set, the text ends in "WHERE status = $1 AND started_at < $2
// ORDER BY started_at DESC LIMIT $3".
StoreOp<std::vector<ExecutionRecord>, DurabilityError> PostgresExecutionStore::search(ExecutionQuery query) {
    std::vector<std::string> conditions;
    sql::Query q;
    if (query.status) {
        conditions.emplace_back("status = ?");
        q.bind(execution_status_text(*query.status));
    }
    if (query.since) {
        conditions.emplace_back("started_at >= ?");
        q.bind(*query.since);
    }
    // The lower bound is inclusive and this one exclusive, so two windows that meet at the same
    // instant never both return a record that starts there.
    if (query.until) {
        conditions.emplace_back("started_at < ?");
        q.bind(*query.until);
    }
    if (query.workflow_hash) {
        conditions.emplace_back("workflow_hash = ?");
        q.bind(*query.workflow_hash);
    }
    const std::string where = conditions.empty() ? "" : fmt::format("WHERE {}", fmt::join(conditions, " AND "));
    q.sql = core_qmark_to_dollar_placeholders(fmt::format("{} {} ORDER BY started_at DESC LIMIT ?", kSelect, where));
    // Bound after the filters because LIMIT holds the last placeholder. The clamp comes before the
    // cast, as a limit above INT64_MAX would otherwise turn negative.
    q.bind(static_cast<std::int64_t>(std::min<std::uint64_t>(query.limit, INT64_MAX)));
    auto r = co_await pool_->execute(std::move(q));
    if (!r) co_return base::unexpected(failed("search", r.error()));
    auto records = decode_all(*r);
    if (!records) co_return base::unexpected(std::move(records).error());
    if (!query.metadata.empty()) {
        // A record stays only if every requested key is present with an equal value; further keys
        // in the record do not matter.
        std::erase_if(*records, [&](const ExecutionRecord& rec) {
            for (const auto& [key, value] : query.metadata) {
                auto it = rec.metadata.find(key);
                if (it == rec.metadata.end() || it->second != value) return true;
            }
            return false;
        });
    }
    co_return std::move(*records);
}

StoreOp<std::vector<ExecutionRecord>, DurabilityError> PostgresExecutionStore::list_recent(std::uint64_t limit) {
    auto r = co_await pool_->execute(sql::Query(statements().list_recent)
                                         .bind(static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX))));
    if (!r) co_return base::unexpected(failed("list_recent", r.error()));
    co_return decode_all(*r);
}

StoreOp<bool, DurabilityError> PostgresExecutionStore::remove(std::string run_id) {
    auto r = co_await pool_->execute(sql::Query(statements().remove).bind(std::move(run_id)));
    if (!r) co_return base::unexpected(failed("delete", r.error()));
    // False means that no row had this run id, so deleting a run twice is not an error.
    co_return r->rows_affected > 0;
}

}  // namespace vantiro::core::stores
