/*
 * Persists sagas as one row each, with the step list held as JSON text beside the overall status.
 * Creation, plain reads and the final compensated mark are single statements on the pool. Step
 * changes share one path that locks, reads, edits the decoded steps in memory and writes them back
 * within a transaction, because two writers would otherwise overwrite each other's steps. The
 * backend is detected when the store is built and selects both the statement set and the way that
 * lock is taken. Rows are decoded by one function, which takes the name of the operation to blame
 * for a failure.
 */
#include "core/stores/sql/sql_saga_store.hpp"

#include "base/time/time_text.hpp"
#include "core/stores/sql/sql_helpers.hpp"
#include "core/stores/sql/sql_idempotency_store.hpp"
#include "core/stores/sql/sql_store_errors.hpp"

namespace vantiro::core::stores {

namespace asio = boost::asio;

namespace {

// Used for the INSERT as well as the SELECTs. The order matters for the INSERT, whose binds in
// create follow it, while decode reads by name.
constexpr std::string_view kColumns = "saga_id, workflow_run_id, status, steps, created_at, updated_at";

// A new member also has to be added to both conversion loops in statements(), or its text keeps
// the "?" marks.
struct Statements {
    std::string create, select_one, select_for_update, select_active, update_steps_status, update_steps,
        update_status;
};

// The pool takes "$n" on both backends; the two differ in the upsert and in
// how a transition holds its row.
Statements make_statements(bool postgres) {
    // This text serves plain reads on both backends and is the base of the locking read. FOR
    // UPDATE is added for PostgreSQL only; SQLite has no such clause, so transition takes the
    // write lock when it begins.
    const std::string select = fmt::format("SELECT {} FROM _vantiro_sagas WHERE saga_id = ?", kColumns);
    // The initializers are positional and must keep the order in which the struct declares its
    // members.
    return Statements{
        postgres ? fmt::format("INSERT INTO _vantiro_sagas ({}) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(saga_id) DO "
                               "UPDATE SET steps = EXCLUDED.steps, status = EXCLUDED.status, updated_at = "
                               "EXCLUDED.updated_at",
                               kColumns)
                 : fmt::format("INSERT OR REPLACE INTO _vantiro_sagas ({}) VALUES (?, ?, ?, ?, ?, ?)", kColumns),
        select,
        postgres ? select + " FOR UPDATE" : select,
        fmt::format("SELECT {} FROM _vantiro_sagas WHERE status IN (?, ?) ORDER BY created_at ASC", kColumns),
        "UPDATE _vantiro_sagas SET steps = ?, status = ?, updated_at = ? WHERE saga_id = ?",
        "UPDATE _vantiro_sagas SET steps = ?, updated_at = ? WHERE saga_id = ?",
        "UPDATE _vantiro_sagas SET status = ?, updated_at = ? WHERE saga_id = ?",
    };
}

const Statements& statements(bool postgres) {
    // Both sets are built on the first call, whichever backend is asked for, and then live as long
    // as the process. That allows the function to return a reference and transition to hold it
    // across suspension points.
    static const Statements pg = [] {
        Statements s = make_statements(true);
        for (auto* t : {&s.create, &s.select_one, &s.select_for_update, &s.select_active, &s.update_steps_status,
                        &s.update_steps, &s.update_status}) {
            *t = core_qmark_to_dollar_placeholders(*t);
        }
        return s;
    }();
    static const Statements lite = [] {
        Statements s = make_statements(false);
        for (auto* t : {&s.create, &s.select_one, &s.select_for_update, &s.select_active, &s.update_steps_status,
                        &s.update_steps, &s.update_status}) {
            *t = core_qmark_to_dollar_placeholders(*t);
        }
        return s;
    }();
    return postgres ? pg : lite;
}

SagaStoreError failed(std::string_view operation, const sql::SqlError& error) {
    return SagaStoreError::store(failed_statement_text(operation, error));
}

// A row read back; an unreadable column is a failure of `operation`.
base::Result<SagaState, SagaStoreError> decode(const sql::Row& row, std::string_view operation) {
    SagaState saga;
    // These two columns need converting before they fit the state, so they land in locals; the
    // other four are written straight into it.
    std::string status, steps;
    const std::pair<std::string_view, std::string*> columns[] = {
        {"saga_id", &saga.saga_id},       {"workflow_run_id", &saga.workflow_run_id},
        {"status", &status},              {"steps", &steps},
        {"created_at", &saga.created_at}, {"updated_at", &saga.updated_at}};
    // The first unreadable column ends the decoding, and the half-filled state is dropped.
    for (const auto& [name, out] : columns) {
        auto text = row.get<std::string>(name);
        if (!text) return base::unexpected(failed(operation, text.error()));
        *out = std::move(*text);
    }
    // Broken step JSON gives a Serialization error, while an unreadable column gives a store
    // error, so callers can tell bad content from a failed read.
    auto list = saga_steps_from_json(steps);
    if (!list) return base::unexpected(SagaStoreError::serialization(list.error().to_string()));
    saga.steps = std::move(*list);
    saga.status = saga_status_from_stored_text(status);
    return saga;
}

}  // namespace

asio::awaitable<base::Result<std::shared_ptr<PostgresSagaStore>, SagaStoreError>> PostgresSagaStore::create(
    DurabilityPool pool) {
    auto schema = co_await ensure_postgres_infra_schema(pool);
    if (!schema) co_return base::unexpected(SagaStoreError::store(fmt::format("schema error: {}", schema.error())));
    // Asked of the pool itself, so no connection has to be acquired. It must come before the pool
    // is moved into the store.
    const bool postgres = is_postgres_backend(pool->backend_name());
    co_return std::shared_ptr<PostgresSagaStore>(new PostgresSagaStore(std::move(pool), postgres));
}

// Creating a saga under an id that is already stored is not an error: it restarts the saga with
// new steps and status Running. PostgreSQL keeps the earlier row's workflow run id and creation
// time, SQLite replaces the whole row.
StoreOp<base::Unit, SagaStoreError> PostgresSagaStore::create(SagaDefinition definition) {
    SagaState saga = SagaState::from_definition(std::move(definition), base::utc_now_iso8601());
    auto r = co_await pool_->execute(sql::Query(statements(is_postgres_).create)
                                         .bind(std::move(saga.saga_id))
                                         .bind(std::move(saga.workflow_run_id))
                                         .bind(saga_status_text(SagaStatus::Running))
                                         .bind(saga_steps_to_json(saga.steps))
                                         .bind(std::move(saga.created_at))
                                         .bind(std::move(saga.updated_at)));
    if (!r) co_return base::unexpected(failed("create saga", r.error()));
    co_return base::Unit{};
}

StoreOp<std::optional<SagaState>, SagaStoreError> PostgresSagaStore::get(std::string saga_id) {
    auto r = co_await pool_->execute(sql::Query(statements(is_postgres_).select_one).bind(std::move(saga_id)));
    if (!r) co_return base::unexpected(failed("get saga", r.error()));
    // An unknown id is a success with an empty optional here; steps_to_compensate turns that into
    // a not-found error.
    if (r->rows.empty()) co_return std::optional<SagaState>();
    auto saga = decode(r->rows.front(), "get saga");
    if (!saga) co_return base::unexpected(std::move(saga).error());
    co_return std::optional<SagaState>(std::move(*saga));
}

StoreOp<base::Unit, SagaStoreError> PostgresSagaStore::transition(std::string saga_id, std::uint64_t step_index,
                                                                  Transition kind, std::string error) {
    // Names the public operation in the errors of acquiring, beginning, writing and committing.
    // Failures of the read inside the transaction are reported as "get saga" instead.
    const std::string_view operation = kind == Transition::Completed ? "step_completed"
                                       : kind == Transition::Failed  ? "step_failed"
                                                                     : "step_compensated";
    const Statements& s = statements(is_postgres_);
    // A transaction belongs to one connection, so every statement below runs on this one. Separate
    // calls on the pool could land on different connections, outside the transaction and its lock.
    auto conn = co_await pool_->acquire();
    if (!conn) co_return base::unexpected(failed(operation, conn.error()));
    // The transaction holds the saga's row (PostgreSQL) or the database's
    // write lock (SQLite) from the read to the write. A connection given back
    // with the transaction open is rolled back by the pool.
    base::Result<base::Unit, sql::SqlError> begun = base::Unit{};
    // A plain BEGIN in SQLite takes no lock until a statement needs one, so two transitions could
    // read the same steps before either writes. IMMEDIATE claims the write lock up front, which
    // makes the second one wait or fail before it reads.
    if (is_postgres_) {
        begun = co_await conn->begin();
    } else if (auto r = co_await conn->execute(sql::Query("BEGIN IMMEDIATE")); !r) {
        begun = base::unexpected(std::move(r).error());
    }
    if (!begun) co_return base::unexpected(failed(operation, begun.error()));
    // The id is copied here because the not-found error or the final UPDATE still needs it.
    auto read = co_await conn->execute(sql::Query(s.select_for_update).bind(saga_id));
    if (!read) co_return base::unexpected(failed("get saga", read.error()));
    if (read->rows.empty()) co_return base::unexpected(SagaStoreError::not_found(std::move(saga_id)));
    auto saga = decode(read->rows.front(), "get saga");
    if (!saga) co_return base::unexpected(std::move(saga).error());

    // The error text is used for a failed step alone; the other two kinds ignore it.
    SagaStepStatus status = kind == Transition::Completed ? SagaStepStatus::completed()
                            : kind == Transition::Failed  ? SagaStepStatus::failed(std::move(error))
                                                          : SagaStepStatus::compensated();
    // The change is made to the decoded copy, so a refused step returns before anything has been
    // written.
    if (auto r = saga_transition::set_step(*saga, step_index, std::move(status)); !r) {
        co_return base::unexpected(std::move(r).error());
    }
    std::string steps = saga_steps_to_json(saga->steps);
    std::string now = base::utc_now_iso8601();
    sql::Query update;
    // Compensating a step rewrites the steps and the update time but leaves the saga's status
    // alone. The status becomes Compensated through mark_compensated, which the caller invokes
    // separately.
    if (kind == Transition::Compensated) {
        update = sql::Query(s.update_steps).bind(std::move(steps)).bind(std::move(now)).bind(std::move(saga_id));
    } else {
        // Decided after set_step, so the step just changed counts. With three steps of which two
        // are completed, completing the third gives Completed; completing the second of three
        // gives Running. One failed step makes the saga Failed whatever the others hold.
        const SagaStatus next = kind == Transition::Failed ? SagaStatus::Failed
                                : saga_transition::all_completed(*saga) ? SagaStatus::Completed
                                                                        : SagaStatus::Running;
        update = sql::Query(s.update_steps_status)
                     .bind(std::move(steps))
                     .bind(saga_status_text(next))
                     .bind(std::move(now))
                     .bind(std::move(saga_id));
    }
    // The affected row count needs no check, since the row was found above and is held until the
    // transaction ends.
    if (auto w = co_await conn->execute(std::move(update)); !w) co_return base::unexpected(failed(operation, w.error()));
    // The new steps and status become visible to other connections only with this commit, and
    // success is reported only after it.
    if (auto c = co_await conn->commit(); !c) co_return base::unexpected(failed(operation, c.error()));
    co_return base::Unit{};
}

StoreOp<base::Unit, SagaStoreError> PostgresSagaStore::step_completed(std::string saga_id, std::uint64_t step_index) {
    // The empty text fills the error parameter, which this kind of transition does not read.
    co_return co_await transition(std::move(saga_id), step_index, Transition::Completed, {});
}

StoreOp<base::Unit, SagaStoreError> PostgresSagaStore::step_failed(std::string saga_id, std::uint64_t step_index,
                                                                  std::string error) {
    co_return co_await transition(std::move(saga_id), step_index, Transition::Failed, std::move(error));
}

StoreOp<base::Unit, SagaStoreError> PostgresSagaStore::step_compensated(std::string saga_id,
                                                                       std::uint64_t step_index) {
    co_return co_await transition(std::move(saga_id), step_index, Transition::Compensated, {});
}

StoreOp<std::vector<std::pair<std::uint64_t, SagaStepState>>, SagaStoreError> PostgresSagaStore::steps_to_compensate(
    std::string saga_id) {
    // A plain read without a lock, so the answer reflects the saga at that moment and a concurrent
    // transition may change it afterwards. The id is copied because the not-found error needs it.
    auto saga = co_await get(saga_id);
    if (!saga) co_return base::unexpected(std::move(saga).error());
    if (!*saga) co_return base::unexpected(SagaStoreError::not_found(std::move(saga_id)));
    co_return saga_steps_to_compensate((*saga)->steps);
}

// A single UPDATE of status and time that does not look at the steps, so the caller decides when
// compensation is finished.
StoreOp<base::Unit, SagaStoreError> PostgresSagaStore::mark_compensated(std::string saga_id) {
    auto r = co_await pool_->execute(sql::Query(statements(is_postgres_).update_status)
                                         .bind(saga_status_text(SagaStatus::Compensated))
                                         .bind(base::utc_now_iso8601())
                                         .bind(saga_id));
    if (!r) co_return base::unexpected(failed("mark_compensated", r.error()));
    // No matching row means an unknown id. Since one statement both tests and writes, no prior
    // read or transaction is needed.
    if (r->rows_affected == 0) co_return base::unexpected(SagaStoreError::not_found(std::move(saga_id)));
    co_return base::Unit{};
}

// Active covers Failed as well as Running, because a failed saga may still have steps to
// compensate. Completed and Compensated sagas are left out, and the oldest comes first.
StoreOp<std::vector<SagaState>, SagaStoreError> PostgresSagaStore::list_active() {
    auto r = co_await pool_->execute(sql::Query(statements(is_postgres_).select_active)
                                         .bind(saga_status_text(SagaStatus::Running))
                                         .bind(saga_status_text(SagaStatus::Failed)));
    if (!r) co_return base::unexpected(failed("list_active", r.error()));
    std::vector<SagaState> out;
    out.reserve(r->rows.size());
    for (const auto& row : r->rows) {
        auto saga = decode(row, "list_active");
        // One undecodable row fails the whole call, so a caller never receives a list with sagas
        // silently left out.
        if (!saga) co_return base::unexpected(std::move(saga).error());
        out.push_back(std::move(*saga));
    }
    co_return out;
}

}  // namespace vantiro::core::stores
