/*
 * Keeps a task queue and its worker registry in two SQL tables, on PostgreSQL or SQLite, with each
 * change of a task's status guarded by the status it starts from. submit inserts a pending row,
 * claim turns it running under a worker and a deadline, and complete or fail ends it or sends it
 * back to pending for a retry. Two reapers return running tasks whose deadline passed or whose
 * worker went silent. init_schema has to run first, since it creates the tables and sets the
 * dialect flag that claim and register_worker branch on. Times are stored and compared as text.
 */
#include "core/stores/sql/sql_task_queue.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/diag/event.hpp"
#include "base/json/codec.hpp"
#include "base/time/time_text.hpp"
#include "core/stores/sql/sql_helpers.hpp"
#include "core/stores/sql/sql_idempotency_store.hpp"
#include "core/value_json.hpp"

namespace vantiro::core::stores {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "vantiro_core::task_queue";
// Upper bound for values written to the INTEGER columns, which hold 32 bits on PostgreSQL. Kept as
// a 64-bit constant so that comparisons against wider values do not narrow first.
constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();

// Statements: the pool takes "$n" placeholders on both backends, so a
// statement whose backends differ only in the placeholder style is one text.
constexpr const char* kCreateTasks =
    "CREATE TABLE IF NOT EXISTS _vantiro_tasks (task_id TEXT PRIMARY KEY, workflow_hash TEXT NOT NULL, "
    "inputs TEXT NOT NULL DEFAULT '{}', priority INTEGER NOT NULL DEFAULT 0, metadata TEXT NOT NULL DEFAULT '{}', "
    "queue_name TEXT NOT NULL DEFAULT 'default', status TEXT NOT NULL DEFAULT 'pending', worker_id TEXT, "
    "run_id TEXT, error TEXT, submitted_at TEXT NOT NULL, claimed_at TEXT, finished_at TEXT, "
    "visibility_timeout TEXT, attempt INTEGER NOT NULL DEFAULT 1, retry_policy_json TEXT, visible_after TEXT, "
    "time_limit_secs INTEGER, soft_time_limit_secs INTEGER)";

// One column for init_schema to add. The definition is pasted straight after ADD COLUMN, so it has
// to be valid on both backends; a NOT NULL column needs a default because the table may already
// hold rows. The label names the step in an error.
struct UpgradeColumn {
    const char* definition;
    const char* label;
};
// Columns that tables of earlier versions lack, in the order they are added.
constexpr UpgradeColumn kUpgradeColumns[] = {
    {"queue_name TEXT NOT NULL DEFAULT 'default'", "add_queue_name_column"},
    {"attempt INTEGER NOT NULL DEFAULT 1", "add_attempt_column"},
    {"retry_policy_json TEXT", "add_retry_policy_json_column"},
    {"visible_after TEXT", "add_visible_after_column"},
    {"time_limit_secs INTEGER", "add_time_limit_secs_column"},
    {"soft_time_limit_secs INTEGER", "add_soft_time_limit_secs_column"},
};

// A complete statement together with the label its failure is reported under.
struct LabelledStatement {
    const char* sql;
    const char* label;
};
// Run after the column upgrades: the index on (status, queue_name) cannot be built on an older
// table until queue_name has been added.
constexpr LabelledStatement kIndexesAndWorkers[] = {
    {"CREATE INDEX IF NOT EXISTS idx_vantiro_tasks_status ON _vantiro_tasks(status)", "create_tasks_status_index"},
    {"CREATE INDEX IF NOT EXISTS idx_vantiro_tasks_priority ON _vantiro_tasks(priority)",
     "create_tasks_priority_index"},
    {"CREATE INDEX IF NOT EXISTS idx_vantiro_tasks_status_queue ON _vantiro_tasks(status, queue_name)",
     "create_tasks_status_queue_index"},
    {"CREATE TABLE IF NOT EXISTS _vantiro_workers (worker_id TEXT PRIMARY KEY, hostname TEXT NOT NULL, "
     "pid INTEGER NOT NULL, started_at TEXT NOT NULL, last_heartbeat TEXT NOT NULL, "
     "status TEXT NOT NULL DEFAULT 'active', task_count INTEGER NOT NULL DEFAULT 0, "
     "metadata TEXT NOT NULL DEFAULT '{}')",
     "create_workers_table"},
    {"CREATE INDEX IF NOT EXISTS idx_vantiro_workers_heartbeat ON _vantiro_workers(last_heartbeat)",
     "create_workers_heartbeat_index"},
};

// Shared by the RETURNING clause of the PostgreSQL claim and by kSelectTask, so that both give
// rows task_row_from_row can read. That function looks up each of these names, so a column dropped
// here makes it fail.
#define VANTIRO_TASK_COLUMNS                                                                                   \
    "task_id, workflow_hash, inputs, priority, metadata, queue_name, status, worker_id, run_id, error, "     \
    "submitted_at, claimed_at, finished_at, visibility_timeout, attempt, retry_policy_json, time_limit_secs, " \
    "soft_time_limit_secs"

// visible_after is left out and so starts as NULL, which both claim statements treat as claimable
// at once.
constexpr const char* kSubmit =
    "INSERT INTO _vantiro_tasks (task_id, workflow_hash, inputs, priority, metadata, queue_name, status, "
    "submitted_at, attempt, retry_policy_json, time_limit_secs, soft_time_limit_secs) "
    "VALUES ($1, $2, $3, $4, $5, $6, 'pending', $7, $8, $9, $10, $11)";
// Picks and claims in one statement. FOR UPDATE SKIP LOCKED makes concurrent claimers pass over a
// row another one is taking, so they neither wait for it nor get the same task. The lowest
// priority number wins, then the earliest submission: priority 0 goes before priority 5. $2 serves
// both as the claim time and as the time the retry gate is compared with.
constexpr const char* kClaimPostgres =
    "UPDATE _vantiro_tasks SET status = 'running', worker_id = $1, claimed_at = $2, visibility_timeout = $3 "
    "WHERE task_id = (\n"
    "SELECT task_id FROM _vantiro_tasks\n"
    "WHERE status = 'pending'\n"
    "AND (visible_after IS NULL OR visible_after <= $2)\n"
    "ORDER BY priority ASC, submitted_at ASC\n"
    "LIMIT 1\n"
    "FOR UPDATE SKIP LOCKED\n"
    ")\n"
    "RETURNING " VANTIRO_TASK_COLUMNS;
// First half of the SQLite claim, with the same filter and order as the PostgreSQL subquery; keep
// the two in step, or the backends will hand out tasks in different orders.
constexpr const char* kClaimSelectSqlite =
    "SELECT task_id FROM _vantiro_tasks WHERE status = 'pending' AND (visible_after IS NULL OR visible_after <= $1) "
    "ORDER BY priority ASC, submitted_at ASC LIMIT 1";
// The status test makes this a compare-and-set: if two workers selected the same id, the second
// update matches no row.
constexpr const char* kClaimUpdateSqlite =
    "UPDATE _vantiro_tasks SET status = 'running', worker_id = $1, claimed_at = $2, visibility_timeout = $3 "
    "WHERE task_id = $4 AND status = 'pending'";
constexpr const char* kSelectTask = "SELECT " VANTIRO_TASK_COLUMNS " FROM _vantiro_tasks WHERE task_id = $1";
// The worker_id test keeps a worker whose task was reclaimed and given to another from finishing
// it. Clearing the deadline leaves nothing for the timeout reaper to compare on a finished row.
constexpr const char* kComplete =
    "UPDATE _vantiro_tasks SET status = 'completed', run_id = $1, finished_at = $2, visibility_timeout = NULL "
    "WHERE task_id = $3 AND status = 'running' AND worker_id = $4";
constexpr const char* kStatusCheck = "SELECT status FROM _vantiro_tasks WHERE task_id = $1";
// Counts tasks still held back by visible_after too, so the number can be above zero while claim
// finds nothing.
constexpr const char* kPendingCount = "SELECT COUNT(*) as cnt FROM _vantiro_tasks WHERE status = 'pending'";
// Reads without testing status or owner; the update that follows in fail carries those tests.
constexpr const char* kRetryState = "SELECT attempt, retry_policy_json FROM _vantiro_tasks WHERE task_id = $1";
// Puts the task back in the queue with no owner and no deadline, but keeps the error of the failed
// attempt. visible_after holds it back from claim until the backoff has passed.
constexpr const char* kRetryTransition =
    "UPDATE _vantiro_tasks SET status = 'pending', attempt = $1, visible_after = $2, worker_id = NULL, "
    "claimed_at = NULL, visibility_timeout = NULL, error = $3 "
    "WHERE task_id = $4 AND status = 'running' AND worker_id = $5";
// Leaves worker_id in place, so a failed row still shows who ran it last.
constexpr const char* kFailFinal =
    "UPDATE _vantiro_tasks SET status = 'failed', error = $1, finished_at = $2, visibility_timeout = NULL "
    "WHERE task_id = $3 AND status = 'running' AND worker_id = $4";
// REPLACE swaps the whole row, so registering an id again also resets started_at and task_count.
// The PostgreSQL upsert leaves both as they were.
constexpr const char* kRegisterSqlite =
    "INSERT OR REPLACE INTO _vantiro_workers (worker_id, hostname, pid, started_at, last_heartbeat, status, "
    "task_count, metadata) VALUES ($1, $2, $3, $4, $5, 'active', 0, '{}')";
// $4 is used for both started_at and last_heartbeat, so this text takes four values where the
// SQLite one takes five.
constexpr const char* kRegisterPostgres =
    "INSERT INTO _vantiro_workers (worker_id, hostname, pid, started_at, last_heartbeat, status, task_count, "
    "metadata) VALUES ($1, $2, $3, $4, $4, 'active', 0, '{}') ON CONFLICT(worker_id) DO UPDATE SET "
    "hostname = $2, pid = $3, last_heartbeat = $4, status = 'active'";
// Touches an existing row only and does not change its status; a worker has to be registered
// before its heartbeats are recorded.
constexpr const char* kHeartbeat = "UPDATE _vantiro_workers SET last_heartbeat = $1, task_count = $2 WHERE worker_id = $3";
constexpr const char* kExtend =
    "UPDATE _vantiro_tasks SET visibility_timeout = $1 WHERE task_id = $2 AND status = 'running' AND worker_id = $3";
// attempt is not raised here, so a task lost to a timeout does not use up a retry. The comparison
// is on text and relies on all writers using one time format whose text order is time order.
constexpr const char* kReapTimedOut =
    "UPDATE _vantiro_tasks SET status = 'pending', worker_id = NULL, claimed_at = NULL, visibility_timeout = NULL "
    "WHERE status = 'running' AND visibility_timeout IS NOT NULL AND visibility_timeout < $1";
constexpr const char* kMarkDead =
    "UPDATE _vantiro_workers SET status = 'dead' WHERE status = 'active' AND last_heartbeat < $1";
// Finds its tasks through workers already marked dead, so it has to run after kMarkDead and before
// kDeleteDead.
constexpr const char* kReclaimFromDead =
    "UPDATE _vantiro_tasks SET status = 'pending', worker_id = NULL, claimed_at = NULL, visibility_timeout = NULL "
    "WHERE status = 'running' AND worker_id IN (SELECT worker_id FROM _vantiro_workers WHERE status = 'dead')";
constexpr const char* kDeleteDead = "DELETE FROM _vantiro_workers WHERE status = 'dead'";

// The label names the step that failed, which tells apart methods that run several statements,
// such as claim_select and claim_cas_update.
TaskQueueError backend(std::string_view label, const sql::SqlError& error) {
    return TaskQueueError::backend(classify_task_queue_error(label, error));
}

// Lowers a limit too large for the column instead of letting the insert fail: 4294967295 is stored
// as 2147483647. No limit stays NULL.
std::optional<std::int64_t> capped_limit(const std::optional<std::uint32_t>& secs) {
    if (!secs) return std::nullopt;
    return std::min<std::int64_t>(*secs, kI32Max);
}

// Zero or a negative number in the column reads as no limit, which also keeps the cast to unsigned
// from turning -1 into a huge limit.
std::optional<std::uint32_t> limit_of(const std::optional<std::int32_t>& stored) {
    if (!stored || *stored <= 0) return std::nullopt;
    return static_cast<std::uint32_t>(*stored);
}

// Fills the fields that need no JSON parsing and so cannot fail; the strict and the lenient
// conversion both start from it. An attempt below 1 is read as 1, since attempts count from 1.
WorkflowTask task_shell(const TaskRow& row) {
    WorkflowTask task;
    task.task_id = row.task_id;
    task.workflow_hash = row.workflow_hash;
    task.priority = row.priority;
    task.queue = row.queue_name;
    task.attempt = row.attempt < 1 ? 1u : static_cast<std::uint32_t>(row.attempt);
    task.time_limit_secs = limit_of(row.time_limit_secs);
    task.soft_time_limit_secs = limit_of(row.soft_time_limit_secs);
    return task;
}

// An empty string counts as no policy, the same as NULL, and is never passed to the parser.
bool has_policy(const TaskRow& row) { return row.retry_policy_json && !row.retry_policy_json->empty(); }

std::string write_inputs(const ValueMap& inputs) {
    std::string out;
    write_value_map_json(out, inputs);
    return out;
}

}  // namespace

// Reads the columns by name and stops at the first that is absent or of the wrong type; that error
// is the one returned, and no half-filled row gets out.
base::Result<TaskRow, sql::SqlError> task_row_from_row(const sql::Row& row) {
    TaskRow out;
    std::optional<sql::SqlError> failure;
    // T is deduced from the destination field, so the type declared in TaskRow decides how a
    // column is read and whether NULL is accepted. Once failure is set, the remaining calls do
    // nothing, which lets the reads below stand without a check after each.
    auto read = [&]<class T>(std::string_view name, T& into) {
        if (failure) return;
        auto v = row.get<T>(name);
        if (!v) {
            failure = std::move(v).error();
            return;
        }
        into = std::move(*v);
    };
    read("task_id", out.task_id);
    read("workflow_hash", out.workflow_hash);
    read("inputs", out.inputs);
    read("priority", out.priority);
    read("metadata", out.metadata);
    read("queue_name", out.queue_name);
    read("status", out.status);
    read("worker_id", out.worker_id);
    read("run_id", out.run_id);
    read("error", out.error);
    read("submitted_at", out.submitted_at);
    read("claimed_at", out.claimed_at);
    read("finished_at", out.finished_at);
    read("visibility_timeout", out.visibility_timeout);
    read("attempt", out.attempt);
    read("retry_policy_json", out.retry_policy_json);
    read("time_limit_secs", out.time_limit_secs);
    read("soft_time_limit_secs", out.soft_time_limit_secs);
    if (failure) return base::unexpected(std::move(*failure));
    return out;
}

// Strict conversion, used by claim: a worker must not run a task whose inputs, metadata or retry
// policy could not be read, so any of them failing to parse is an error naming the task.
base::Result<WorkflowTask, std::string> workflow_task_from_row(const TaskRow& row) {
    WorkflowTask task = task_shell(row);
    auto inputs = base::json::from_json<ValueMap>(row.inputs);
    if (!inputs) {
        return base::unexpected(
            fmt::format("corrupted task inputs JSON for task {}: {}", row.task_id, inputs.error().to_string()));
    }
    task.inputs = std::move(*inputs);
    auto metadata = base::json::from_json<TaskMetadata>(row.metadata);
    if (!metadata) {
        return base::unexpected(
            fmt::format("corrupted task metadata JSON for task {}: {}", row.task_id, metadata.error().to_string()));
    }
    task.metadata = std::move(*metadata);
    if (has_policy(row)) {
        auto policy = RetryPolicy::deserialize(*row.retry_policy_json);
        if (!policy) {
            return base::unexpected(fmt::format("corrupted retry_policy JSON for task {}: {}", row.task_id, policy.error()));
        }
        task.retry_policy = std::move(*policy);
    }
    return task;
}

// Lenient conversion, used by status: a part that does not parse keeps its default value, so a
// damaged column does not hide the state of the task.
WorkflowTask workflow_task_from_row_lenient(const TaskRow& row) {
    WorkflowTask task = task_shell(row);
    if (auto inputs = base::json::from_json<ValueMap>(row.inputs)) task.inputs = std::move(*inputs);
    if (auto metadata = base::json::from_json<TaskMetadata>(row.metadata)) task.metadata = std::move(*metadata);
    if (has_policy(row)) {
        if (auto policy = RetryPolicy::deserialize(*row.retry_policy_json)) task.retry_policy = std::move(*policy);
    }
    return task;
}

// Can be run again on an existing schema: objects that are already there count as created. It
// stops at the first other error, and since there is no transaction around the steps, the earlier
// ones stay in place.
TaskQueueOp<base::Unit> SqlTaskQueue::init_schema() {
    {
        // The block gives the connection back before the statements below ask the pool for one;
        // holding it could leave a pool of one connection waiting on itself.
        auto conn = co_await pool_->acquire();
        if (!conn) co_return base::unexpected(backend("backend_detection", conn.error()));
        const std::string_view name = conn->backend_name();
        is_postgres_ = is_postgres_backend(name);
        VANTIRO_EVENT(diag::Level::Debug, kTarget, "task queue backend detected", diag::str("backend", name),
                      diag::boolean("is_postgres", is_postgres_));
    }
    auto exec = [this](std::string sql) { return pool_->execute(sql::Query(std::move(sql))); };
    // PostgreSQL's IF NOT EXISTS still fails the loser of two concurrent
    // creations on the catalog's unique key; the object exists all the same.
    auto created = [](const base::Result<sql::QueryResult, sql::SqlError>& r) {
        // A unique violation counts as success for the CREATE statements only; the column loop has
        // its own test.
        return r || is_unique_violation(r.error().display());
    };
    if (auto r = co_await exec(kCreateTasks); !created(r)) {
        co_return base::unexpected(backend("create_tasks_table", r.error()));
    }
    for (const UpgradeColumn& column : kUpgradeColumns) {
        // SQLite has no IF NOT EXISTS for ADD COLUMN, so there the plain statement runs and fails
        // on every column that exists, which is the usual case after the first start.
        auto r = co_await exec(fmt::format("ALTER TABLE _vantiro_tasks ADD COLUMN {}{}",
                                           is_postgres_ ? "IF NOT EXISTS " : "", column.definition));
        if (r) continue;
        const std::string text = r.error().display();
        // The error text is what tells an existing column from a real failure: SQLite reports
        // "duplicate column name", PostgreSQL "already exists".
        if (text.find("duplicate column") != std::string::npos || text.find("already exists") != std::string::npos) {
            continue;
        }
        co_return base::unexpected(backend(column.label, r.error()));
    }
    for (const LabelledStatement& step : kIndexesAndWorkers) {
        if (auto r = co_await exec(step.sql); !created(r)) co_return base::unexpected(backend(step.label, r.error()));
    }
    co_return base::Unit{};
}

// Stores the task as pending. task_id is the primary key, so submitting an id that is already in
// the table comes back as a backend error and leaves the stored task unchanged.
TaskQueueOp<base::Unit> SqlTaskQueue::submit(WorkflowTask task) {
    const std::string now = base::utc_now_iso8601();
    std::optional<std::string> policy;
    if (task.retry_policy) policy = task.retry_policy->serialize();
    // The binds follow $1 to $11 in kSubmit by position; a column added there needs its bind at
    // the same place here. An attempt of 0 is stored as 1.
    auto q = sql::Query(kSubmit)
                 .bind(std::move(task.task_id))
                 .bind(std::move(task.workflow_hash))
                 .bind(write_inputs(task.inputs))
                 .bind(task.priority)
                 .bind(base::json::to_json(task.metadata))
                 .bind(std::move(task.queue))
                 .bind(now)
                 .bind(std::max<std::uint32_t>(task.attempt, 1))
                 .bind(policy)
                 .bind(capped_limit(task.time_limit_secs))
                 .bind(capped_limit(task.soft_time_limit_secs));
    auto r = co_await pool_->execute(std::move(q));
    if (!r) co_return base::unexpected(backend("submit", r.error()));
    co_return base::Unit{};
}

// Gives the next due task, or nullopt when there is none. The task is claimed under the id passed
// in, while complete, fail and extend_visibility_timeout test for worker_id_, so the two have to
// be equal for this object to finish the task.
TaskQueueOp<std::optional<WorkflowTask>> SqlTaskQueue::claim(std::string worker_id) {
    const std::string now = base::utc_now_iso8601();
    // From this time on reap_timed_out_tasks may return the task to the queue. With a timeout of
    // 300, a claim at 12:00:00 is held until 12:05:00 unless it is extended.
    const std::string deadline = base::utc_seconds_from_now(visibility_timeout_secs_);
    std::optional<sql::Row> claimed;
    if (is_postgres_) {
        auto r = co_await pool_->execute(sql::Query(kClaimPostgres).bind(std::move(worker_id)).bind(now).bind(deadline));
        if (!r) co_return base::unexpected(backend("claim_query", r.error()));
        if (r->rows.empty()) co_return std::nullopt;
        claimed = std::move(r->rows.front());
    } else {
        // SQLite takes three statements: select a candidate, claim it by compare-and-set, then
        // read the full row. Losing the race gives nullopt without trying the next candidate, so
        // here nullopt does not prove that the queue is empty.
        auto pick = co_await pool_->execute(sql::Query(kClaimSelectSqlite).bind(now));
        if (!pick) co_return base::unexpected(backend("claim_select", pick.error()));
        if (pick->rows.empty()) co_return std::nullopt;
        auto id = pick->rows.front().get<std::string>("task_id");
        if (!id) co_return base::unexpected(backend("claim_select", id.error()));
        // The id is bound as a copy because the fetch below needs it again.
        auto cas = co_await pool_->execute(
            sql::Query(kClaimUpdateSqlite).bind(std::move(worker_id)).bind(now).bind(deadline).bind(*id));
        if (!cas) co_return base::unexpected(backend("claim_cas_update", cas.error()));
        // Another worker took it between the two statements.
        if (cas->rows_affected == 0) co_return std::nullopt;
        auto fetch = co_await pool_->execute(sql::Query(kSelectTask).bind(std::move(*id)));
        if (!fetch) co_return base::unexpected(backend("claim_fetch", fetch.error()));
        if (fetch->rows.empty()) co_return std::nullopt;
        claimed = std::move(fetch->rows.front());
    }
    auto row = task_row_from_row(*claimed);
    if (!row) co_return base::unexpected(backend(is_postgres_ ? "claim_query" : "claim_fetch", row.error()));
    auto task = workflow_task_from_row(*row);
    if (!task) co_return base::unexpected(TaskQueueError::backend(std::move(task).error()));
    co_return std::move(*task);
}

// Explains why a guarded update matched no row, and so ends in an error on every path: not_found
// if the task is gone, otherwise invalid_transition with the stored status. A task running under
// another worker also ends up here, with "running" as the status in the message.
TaskQueueOp<base::Unit> SqlTaskQueue::status_check_failure(std::string task_id) {
    auto r = co_await pool_->execute(sql::Query(kStatusCheck).bind(task_id));
    if (!r) co_return base::unexpected(backend("status_check", r.error()));
    if (r->rows.empty()) co_return base::unexpected(TaskQueueError::not_found(std::move(task_id)));
    auto status = r->rows.front().get<std::string>("status");
    if (!status) co_return base::unexpected(backend("status_check", status.error()));
    co_return base::unexpected(
        TaskQueueError::invalid_transition(std::move(task_id), fmt::format("expected Running, got {}", *status)));
}

// The update itself tests status and owner, so no read is needed beforehand. The second query runs
// only when nothing matched, to choose the error.
TaskQueueOp<base::Unit> SqlTaskQueue::complete(std::string task_id, std::string run_id) {
    const std::string now = base::utc_now_iso8601();
    auto r = co_await pool_->execute(
        sql::Query(kComplete).bind(std::move(run_id)).bind(now).bind(task_id).bind(worker_id_));
    if (!r) co_return base::unexpected(backend("complete", r.error()));
    if (r->rows_affected > 0) co_return base::Unit{};
    co_return co_await status_check_failure(std::move(task_id));
}

// Returns the number of the next attempt when the task was queued again, and nullopt when it has
// failed for good. The attempt and policy are read first, and the decision is then written by an
// update that tests status and owner again, since the task may have been reclaimed in between.
TaskQueueOp<std::optional<std::uint32_t>> SqlTaskQueue::fail(std::string task_id, std::string error) {
    const std::string now = base::utc_now_iso8601();
    auto state = co_await pool_->execute(sql::Query(kRetryState).bind(task_id));
    if (!state) co_return base::unexpected(backend("retry_state_fetch", state.error()));
    // An unknown id skips the retry part; the final update then matches nothing and
    // status_check_failure reports not_found.
    if (!state->rows.empty()) {
        const sql::Row& row = state->rows.front();
        auto attempt = row.get<std::int32_t>("attempt");
        if (!attempt) co_return base::unexpected(backend("retry_state_fetch", attempt.error()));
        auto policy_text = row.get<std::optional<std::string>>("retry_policy_json");
        if (!policy_text) co_return base::unexpected(backend("retry_state_fetch", policy_text.error()));
        // The number of the attempt that just failed; both the retry test and the backoff are
        // asked about this one, not the next.
        const std::uint32_t failed = *attempt < 1 ? 1u : static_cast<std::uint32_t>(*attempt);
        std::optional<RetryPolicy> policy;
        if (*policy_text && !(*policy_text)->empty()) {
            auto parsed = RetryPolicy::deserialize(**policy_text);
            if (!parsed) {
                // Leaves before either update, so the row keeps its status and owner.
                co_return base::unexpected(TaskQueueError::backend(
                    fmt::format("corrupted retry_policy_json for task {}: {}", task_id, parsed.error())));
            }
            policy = std::move(*parsed);
        }
        // Example: attempt 1 fails and the policy allows a retry with a delay of 10 seconds. The
        // row goes back to pending with attempt 2 and visible_after ten seconds from now, and 2 is
        // returned.
        if (policy && policy->allows_retry(failed, error)) {
            const base::Duration delay = policy->backoff.delay_for_attempt(failed);
            const std::string gate = base::utc_seconds_from_now(delay.secs);
            // Added in 64 bits so that the sum cannot wrap; the stored value is capped at
            // 2147483647 to fit the column.
            const std::uint64_t next = std::uint64_t{failed} + 1;
            auto r = co_await pool_->execute(sql::Query(kRetryTransition)
                                                 .bind(std::min<std::uint64_t>(next, kI32Max))
                                                 .bind(gate)
                                                 .bind(std::move(error))
                                                 .bind(task_id)
                                                 .bind(worker_id_));
            if (!r) co_return base::unexpected(backend("retry_transition", r.error()));
            if (r->rows_affected > 0) co_return static_cast<std::uint32_t>(next);
            // No row matched, so the task was reclaimed or finished after the read above. It must
            // not fall through to the final failure, which would tell the caller something else
            // than the policy decided.
            co_return base::unexpected(TaskQueueError::invalid_transition(
                std::move(task_id), "retry transition lost race \u2014 task no longer running for this worker"));
        }
    }
    auto r = co_await pool_->execute(sql::Query(kFailFinal).bind(std::move(error)).bind(now).bind(task_id).bind(worker_id_));
    if (!r) co_return base::unexpected(backend("fail", r.error()));
    if (r->rows_affected > 0) co_return std::nullopt;
    // The check's value type differs from this method's, so its error is taken out and returned.
    // Reading error() without a test relies on status_check_failure never succeeding.
    auto check = co_await status_check_failure(std::move(task_id));
    co_return base::unexpected(std::move(check).error());
}

// An unknown id is nullopt, not an error.
TaskQueueOp<std::optional<TaskInfo>> SqlTaskQueue::status(std::string task_id) {
    auto r = co_await pool_->execute(sql::Query(kSelectTask).bind(std::move(task_id)));
    if (!r) co_return base::unexpected(backend("status_query", r.error()));
    if (r->rows.empty()) co_return std::nullopt;
    auto row = task_row_from_row(r->rows.front());
    if (!row) co_return base::unexpected(backend("status_query", row.error()));
    TaskInfo info;
    info.task = workflow_task_from_row_lenient(*row);
    // Any status text other than these three reads as Pending. A NULL worker, run id or error
    // becomes an empty string.
    if (row->status == "running") {
        info.status = task_status::Running{row->worker_id.value_or("")};
    } else if (row->status == "completed") {
        info.status = task_status::Completed{row->run_id.value_or("")};
    } else if (row->status == "failed") {
        info.status = task_status::Failed{row->error.value_or("")};
    } else {
        info.status = task_status::Pending{};
    }
    info.submitted_at = std::move(row->submitted_at);
    info.claimed_at = std::move(row->claimed_at);
    info.finished_at = std::move(row->finished_at);
    co_return info;
}

TaskQueueOp<std::uint64_t> SqlTaskQueue::pending_count() {
    auto r = co_await pool_->execute(sql::Query(kPendingCount));
    if (!r) co_return base::unexpected(backend("pending_count", r.error()));
    if (r->rows.empty()) co_return std::uint64_t{0};
    auto n = r->rows.front().get<std::int64_t>("cnt");
    if (!n) co_return base::unexpected(backend("pending_count", n.error()));
    co_return static_cast<std::uint64_t>(std::max<std::int64_t>(*n, 0));
}

// Adds this worker or marks it active again if its id is already there.
TaskQueueOp<base::Unit> SqlTaskQueue::register_worker() {
    const std::string now = base::utc_now_iso8601();
    const auto pid = static_cast<std::int64_t>(static_cast<std::uint32_t>(::getpid()));
    auto q = sql::Query(is_postgres_ ? kRegisterPostgres : kRegisterSqlite).bind(worker_id_).bind(worker_hostname()).bind(pid).bind(now);
    // The SQLite statement has a $5 for last_heartbeat; the PostgreSQL one reuses $4, and a fifth
    // value would not match its parameters.
    if (!is_postgres_) q.bind(now);
    auto r = co_await pool_->execute(std::move(q));
    if (!r) co_return base::unexpected(backend("register_worker", r.error()));
    co_return base::Unit{};
}

// Success means that the statement ran, not that a row was updated: the number of affected rows is
// not looked at.
TaskQueueOp<base::Unit> SqlTaskQueue::send_heartbeat(std::int64_t task_count) {
    auto r = co_await pool_->execute(
        sql::Query(kHeartbeat).bind(base::utc_now_iso8601()).bind(task_count).bind(worker_id_));
    if (!r) co_return base::unexpected(backend("send_heartbeat", r.error()));
    co_return base::Unit{};
}

// The new deadline counts from now and replaces the old one; it is not added to it. With 100
// seconds left, extending by 60 leaves 60. not_found also covers a task that exists but is not
// running under this worker.
TaskQueueOp<base::Unit> SqlTaskQueue::extend_visibility_timeout(std::string task_id, std::uint64_t additional_secs) {
    auto r = co_await pool_->execute(
        sql::Query(kExtend).bind(base::utc_seconds_from_now(additional_secs)).bind(task_id).bind(worker_id_));
    if (!r) co_return base::unexpected(backend("extend_visibility_timeout", r.error()));
    if (r->rows_affected == 0) co_return base::unexpected(TaskQueueError::not_found(std::move(task_id)));
    co_return base::Unit{};
}

// Drops workers without a heartbeat for timeout_secs and puts their running tasks back to pending;
// returns the number of tasks, not of workers. With a timeout of 60, a worker last heard from 61
// seconds ago is dropped.
TaskQueueOp<std::uint64_t> SqlTaskQueue::reap_dead_workers(std::uint64_t timeout_secs) {
    const std::string threshold = base::utc_seconds_ago(timeout_secs);
    // The three statements need one connection, because a transaction belongs to it. Committed
    // apart, deleting a worker before its tasks were reclaimed would leave them out of reach of
    // this method.
    auto conn = co_await pool_->acquire();
    if (!conn) co_return base::unexpected(backend("reap_acquire_connection", conn.error()));
    if (auto r = co_await conn->begin(); !r) co_return base::unexpected(backend("reap_begin_transaction", r.error()));
    // A failing step rolls back on this connection before it is reported;
    // the rollback's own outcome does not change the report.
    auto abandon = [&conn](std::string_view label, const sql::SqlError& error) -> asio::awaitable<TaskQueueError> {
        // Built before the rollback, so that the reported error is the one of the failed step.
        TaskQueueError reported = backend(label, error);
        (void)co_await conn->rollback();
        co_return reported;
    };
    auto mark = co_await conn->execute(sql::Query(kMarkDead).bind(threshold));
    if (!mark) co_return base::unexpected(co_await abandon("reap_mark_dead_workers", mark.error()));
    auto reclaim = co_await conn->execute(sql::Query(kReclaimFromDead));
    if (!reclaim) co_return base::unexpected(co_await abandon("reap_reclaim_tasks_from_dead_workers", reclaim.error()));
    auto cleanup = co_await conn->execute(sql::Query(kDeleteDead));
    if (!cleanup) co_return base::unexpected(co_await abandon("reap_cleanup_dead_workers", cleanup.error()));
    if (auto r = co_await conn->commit(); !r) {
        // A COMMIT that failed may leave the transaction open (SQLite keeps
        // it when the database is busy); never hand such a connection back
        // to the pool for the next caller to write inside it.
        TaskQueueError reported = backend("reap_commit_transaction", r.error());
        if (conn->in_transaction()) (void)co_await conn->rollback();
        co_return base::unexpected(std::move(reported));
    }
    const std::uint64_t count = reclaim->rows_affected;
    if (count > 0) {
        VANTIRO_EVENT(diag::Level::Info, kTarget, "reclaimed tasks from dead workers", diag::uint("reclaimed", count));
    }
    co_return count;
}

// Looks at deadlines alone, so it also takes back tasks from workers that still send heartbeats; a
// long task has to call extend_visibility_timeout in time. One statement does it all, so no
// explicit transaction is needed.
TaskQueueOp<std::uint64_t> SqlTaskQueue::reap_timed_out_tasks() {
    auto r = co_await pool_->execute(sql::Query(kReapTimedOut).bind(base::utc_now_iso8601()));
    if (!r) co_return base::unexpected(backend("reap_timed_out_tasks", r.error()));
    const std::uint64_t count = r->rows_affected;
    if (count > 0) VANTIRO_EVENT(diag::Level::Info, kTarget, "reclaimed timed-out tasks", diag::uint("reclaimed", count));
    co_return count;
}

}  // namespace vantiro::core::stores
