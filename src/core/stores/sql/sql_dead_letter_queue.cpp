/*
 * Runs a bounded queue of failed workflow runs on one table. Pushing counts the rows and then
 * inserts; peeking reads the oldest rows and leaves them in place. Popping and removing take a row
 * out, by a single DELETE with RETURNING on PostgreSQL, or by a select and a delete in one
 * transaction otherwise. The choice rests on the dialect flag set at construction, and the reading
 * paths share one row decoder.
 */
#include "core/stores/sql/sql_dead_letter_queue.hpp"

#include "base/hash/hash.hpp"
#include "base/json/codec.hpp"
#include "base/time/time_text.hpp"
#include "core/stores/sql/sql_helpers.hpp"
#include "core/stores/sql/sql_idempotency_store.hpp"
#include "core/stores/sql/sql_store_errors.hpp"
#include "core/value_json.hpp"

namespace vantiro::core::dlq {

namespace asio = boost::asio;
using core::stores::core_qmark_to_dollar_placeholders;

namespace {

// Used by the selects and the RETURNING clauses alike, so the decoder meets the same columns
// whichever statement produced the row. The created_at column is left out because it only orders
// the queue.
constexpr std::string_view kColumns = "id, run_id, workflow_hash, error, inputs, partial_results, retry_count, failed_at";

struct Statements {
    // Filled by position in statements(), so the order here must match the initialisers there;
    // equal types mean a mix-up would still compile.
    std::string count, insert, peek, atomic_pop, select_oldest, atomic_remove, select_by_id, delete_by_id;
};

// In the atomic pop the inner select locks the oldest row that is free. With rows A, B and C and
// another pop holding A, SKIP LOCKED makes this one take B instead of waiting. The two atomic
// texts are PostgreSQL forms and already avoid "?".
const Statements& statements() {
    static const Statements s{
        "SELECT COUNT(*) FROM _vantiro_dlq",
        core_qmark_to_dollar_placeholders(
            "INSERT INTO _vantiro_dlq (id, run_id, workflow_hash, error, inputs, partial_results, retry_count, "
            "failed_at, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"),
        core_qmark_to_dollar_placeholders(
            fmt::format("SELECT {} FROM _vantiro_dlq ORDER BY created_at ASC LIMIT ?", kColumns)),
        fmt::format("DELETE FROM _vantiro_dlq WHERE id = (SELECT id FROM _vantiro_dlq ORDER BY created_at ASC LIMIT 1 "
                    "FOR UPDATE SKIP LOCKED) RETURNING {}",
                    kColumns),
        fmt::format("SELECT {} FROM _vantiro_dlq ORDER BY created_at ASC LIMIT 1", kColumns),
        fmt::format("DELETE FROM _vantiro_dlq WHERE id = $1 RETURNING {}", kColumns),
        core_qmark_to_dollar_placeholders(fmt::format("SELECT {} FROM _vantiro_dlq WHERE id = ?", kColumns)),
        core_qmark_to_dollar_placeholders("DELETE FROM _vantiro_dlq WHERE id = ?"),
    };
    return s;
}

DlqError failed(std::string_view prefix, const sql::SqlError& error) {
    return DlqError::backend(core::stores::failed_statement_text(prefix, error));
}

// A pool row as the entry decoder reads it, with the driver's message.
struct RowView {
    // Only a reference, so a view must not outlive its row; the decoders below build it as a
    // temporary for a single call.
    const sql::Row& row;
    base::Result<std::string, std::string> text(std::string_view column) const {
        auto v = row.get<std::string>(column);
        if (!v) return base::unexpected(v.error().display());
        return std::move(*v);
    }
    base::Result<std::int32_t, std::string> int32(std::string_view column) const {
        auto v = row.get<std::int32_t>(column);
        if (!v) return base::unexpected(v.error().display());
        return *v;
    }
};

// Stops at the first row that cannot be decoded and returns that error in place of the whole
// batch.
base::Result<std::vector<DeadLetterEntry>, DlqError> decode_all(const sql::QueryResult& result) {
    std::vector<DeadLetterEntry> out;
    out.reserve(result.rows.size());
    for (const auto& row : result.rows) {
        auto entry = dlq_entry_from_row(RowView{row});
        if (!entry) return base::unexpected(std::move(entry).error());
        out.push_back(std::move(*entry));
    }
    return out;
}

base::Result<std::optional<DeadLetterEntry>, DlqError> decode_first(const sql::QueryResult& result) {
    if (result.rows.empty()) return std::optional<DeadLetterEntry>();
    auto entry = dlq_entry_from_row(RowView{result.rows.front()});
    if (!entry) return base::unexpected(std::move(entry).error());
    return std::optional<DeadLetterEntry>(std::move(*entry));
}

}  // namespace

asio::awaitable<base::Result<std::shared_ptr<PostgresDlq>, DlqError>> PostgresDlq::create(
    core::stores::DurabilityPool pool, std::size_t capacity) {
    auto schema = co_await core::stores::ensure_postgres_infra_schema(pool);
    if (!schema) co_return base::unexpected(DlqError::backend(fmt::format("schema error: {}", schema.error())));
    bool postgres = false;
    // The connection lives only as long as this if statement, so it is released before the pool
    // handle is moved into the queue.
    if (auto conn = co_await pool->acquire()) postgres = core::stores::is_postgres_backend(conn->backend_name());
    co_return std::make_shared<PostgresDlq>(std::move(pool), capacity, postgres);
}

DlqOp<std::size_t> PostgresDlq::len() {
    auto r = co_await pool_->execute(sql::Query(statements().count));
    if (!r) co_return base::unexpected(failed("count", r.error()));
    if (r->rows.empty()) co_return std::size_t{0};
    // Read by position because the databases name an unaliased COUNT(*) column differently.
    auto n = r->rows.front().at(0);
    const auto* count = n ? std::get_if<std::int64_t>(*n) : nullptr;
    co_return count ? static_cast<std::size_t>(*count) : std::size_t{0};
}

DlqOp<base::Unit> PostgresDlq::push(DeadLetterEntry entry) {
    auto count = co_await len();
    if (!count) co_return base::unexpected(std::move(count).error());
    // With a capacity of 1000, a push that counts 999 rows goes ahead and one that counts 1000 is
    // refused; a capacity of 0 refuses them all.
    if (*count >= capacity_) co_return base::unexpected(DlqError::full(capacity_));
    // An entry without an id gets a random one, which is not returned to the caller. A supplied id
    // that is already queued breaks the primary key, and the push then fails with an "insert"
    // error.
    std::string id = entry.id.empty() ? base::Uuid::v4().to_string() : std::move(entry.id);
    std::string inputs = base::json::to_json(entry.inputs);
    std::string partial = base::json::to_json(entry.partial_results);
    // The last value, created_at, is the time of this push and decides the queue order; failed_at
    // is stored but does not affect it.
    auto r = co_await pool_->execute(sql::Query(statements().insert)
                                         .bind(std::move(id))
                                         .bind(std::move(entry.run_id))
                                         .bind(std::move(entry.workflow_hash))
                                         .bind(std::move(entry.error))
                                         .bind(std::move(inputs))
                                         .bind(std::move(partial))
                                         .bind(static_cast<std::int32_t>(entry.retry_count))
                                         .bind(std::move(entry.failed_at))
                                         .bind(base::utc_now_iso8601()));
    if (!r) co_return base::unexpected(failed("insert", r.error()));
    co_return base::Unit{};
}

DlqOp<std::vector<DeadLetterEntry>> PostgresDlq::peek(std::size_t limit) {
    // The clamp keeps the cast from turning a huge limit negative, which SQLite reads as "no
    // limit" and PostgreSQL rejects.
    auto r = co_await pool_->execute(
        sql::Query(statements().peek).bind(static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX))));
    if (!r) co_return base::unexpected(failed("peek", r.error()));
    co_return decode_all(*r);
}

DlqOp<std::vector<DeadLetterEntry>> PostgresDlq::list(std::size_t limit) { co_return co_await peek(limit); }

// A transaction belongs to one connection, so each step has to run on `conn`; going through the
// pool could land on a different connection outside the transaction. The select should yield at
// most one row, as only the first is decoded and deleted.
DlqOp<std::optional<DeadLetterEntry>> PostgresDlq::take_in_transaction(sql::Query select) {
    auto conn = co_await pool_->acquire();
    if (!conn) co_return base::unexpected(failed("select", conn.error()));
    // The write lock is taken first, so no other consumer can read the same
    // row before it is deleted.
    if (auto r = co_await conn->execute(sql::Query("BEGIN IMMEDIATE")); !r) {
        co_return base::unexpected(failed("select", r.error()));
    }
    auto selected = co_await conn->execute(std::move(select));
    if (!selected) {
        (void)co_await conn->rollback();
        co_return base::unexpected(failed("select", selected.error()));
    }
    auto entry = decode_first(*selected);
    // Both a decoding error and an empty result end here with nothing deleted; returning `entry`
    // passes on whichever it was.
    if (!entry || !*entry) {
        (void)co_await conn->rollback();
        co_return entry;
    }
    // Deleting by the decoded id lets the same code serve pop, which selects by age, and remove,
    // which selects by id.
    auto deleted = co_await conn->execute(sql::Query(statements().delete_by_id).bind((**entry).id));
    if (!deleted) {
        (void)co_await conn->rollback();
        co_return base::unexpected(failed("delete", deleted.error()));
    }
    // The entry is handed out only once the commit has succeeded; otherwise the row could still be
    // in the table and be delivered again.
    if (auto r = co_await conn->commit(); !r) co_return base::unexpected(failed("delete", r.error()));
    co_return entry;
}

DlqOp<std::optional<DeadLetterEntry>> PostgresDlq::pop() {
    if (!is_postgres_) co_return co_await take_in_transaction(sql::Query(statements().select_oldest));
    auto r = co_await pool_->execute(sql::Query(statements().atomic_pop));
    if (!r) co_return base::unexpected(failed("atomic pop", r.error()));
    // An empty optional means no row was free: the table is empty, or other transactions hold the
    // rows that are left.
    co_return decode_first(*r);
}

// An unknown id gives an empty optional. Unlike the pop, the PostgreSQL statement here does not
// skip locked rows, so it waits for a transaction that holds the row.
DlqOp<std::optional<DeadLetterEntry>> PostgresDlq::remove(std::string id) {
    if (!is_postgres_) {
        co_return co_await take_in_transaction(sql::Query(statements().select_by_id).bind(std::move(id)));
    }
    auto r = co_await pool_->execute(sql::Query(statements().atomic_remove).bind(std::move(id)));
    if (!r) co_return base::unexpected(failed("atomic remove", r.error()));
    co_return decode_first(*r);
}

}  // namespace vantiro::core::dlq
