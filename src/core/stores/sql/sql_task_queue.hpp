#pragma once
// SqlTaskQueue: workflow tasks and the workers that run them, kept in
// `_vantiro_tasks` and `_vantiro_workers` of one PostgreSQL or SQLite
// database. One queue object stands for one worker; any number of objects,
// in any number of processes, share a database and coordinate only through
// its rows: every task transition is one UPDATE guarded by the expected
// status (and, for a running task, the holding worker), so it happens at
// most once.
//
// A task goes pending -> running (claim, with a visibility deadline) ->
// completed / failed, or back to pending when a failure is retried after
// its back-off or when a reaper finds its worker dead or its deadline
// passed (the attempt number is unchanged then). Times are fixed-width UTC
// texts of whole seconds, compared as text.
//
// Database failures are logged (redacted) and reported as Backend
// "{class}: task queue {step} failed"; no driver text reaches the caller.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "base/sql/pool.hpp"
#include "core/stores/task_queue/workflow_task.hpp"

namespace vantiro::core::stores {

template <class T>
using TaskQueueOp = boost::asio::awaitable<base::Result<T, TaskQueueError>>;

// The eighteen columns of a task read back (every column but
// `visible_after`).
struct TaskRow {
    std::string task_id;
    std::string workflow_hash;
    std::string inputs;
    std::int32_t priority = 0;
    std::string metadata;
    std::string queue_name;
    std::string status;
    std::optional<std::string> worker_id;
    std::optional<std::string> run_id;
    std::optional<std::string> error;
    std::string submitted_at;
    std::optional<std::string> claimed_at;
    std::optional<std::string> finished_at;
    std::optional<std::string> visibility_timeout;
    std::int32_t attempt = 1;
    std::optional<std::string> retry_policy_json;
    std::optional<std::int32_t> time_limit_secs;
    std::optional<std::int32_t> soft_time_limit_secs;
};

// Reads the columns by name in order; the first that is missing or of
// another type stops the read with its decoding error.
base::Result<TaskRow, sql::SqlError> task_row_from_row(const sql::Row& row);
// The task of a row for a claim: a JSON text that does not parse fails with
// "corrupted task inputs JSON for task {}: {}" (then metadata, then
// "corrupted retry_policy JSON for task {}: {}").
base::Result<WorkflowTask, std::string> workflow_task_from_row(const TaskRow& row);
// The same for a status read: unreadable JSON gives empty maps or no policy.
WorkflowTask workflow_task_from_row_lenient(const TaskRow& row);

class SqlTaskQueue {
public:
    static constexpr std::uint64_t kDefaultVisibilityTimeoutSecs = 1800;

    // Does no database work; `init_schema` must run before the queue is used.
    SqlTaskQueue(std::shared_ptr<sql::Pool> pool, std::string worker_id, std::uint64_t visibility_timeout_secs)
        : worker_id_(std::move(worker_id)), pool_(std::move(pool)), visibility_timeout_secs_(visibility_timeout_secs) {}

    // Detects the backend, creates the tables and indexes when missing and
    // adds the columns older tables lack. Safe to repeat and to run from
    // several processes at once.
    TaskQueueOp<base::Unit> init_schema();

    TaskQueueOp<base::Unit> submit(WorkflowTask task);
    // The best visible pending task (lowest priority, then oldest), now
    // running under `worker_id` until now plus the visibility time-out.
    TaskQueueOp<std::optional<WorkflowTask>> claim(std::string worker_id);
    TaskQueueOp<base::Unit> complete(std::string task_id, std::string run_id);
    // The next attempt number when the task's policy retries it, none when
    // it failed for good.
    TaskQueueOp<std::optional<std::uint32_t>> fail(std::string task_id, std::string error);
    TaskQueueOp<std::optional<TaskInfo>> status(std::string task_id);
    TaskQueueOp<std::uint64_t> pending_count();

    TaskQueueOp<base::Unit> register_worker();
    TaskQueueOp<base::Unit> send_heartbeat(std::int64_t task_count);
    TaskQueueOp<base::Unit> extend_visibility_timeout(std::string task_id, std::uint64_t additional_secs);
    // Workers silent for longer than `timeout_secs` are removed and their
    // running tasks put back, in one transaction; the number of tasks.
    TaskQueueOp<std::uint64_t> reap_dead_workers(std::uint64_t timeout_secs);
    // Running tasks whose deadline lies before the current second go back.
    TaskQueueOp<std::uint64_t> reap_timed_out_tasks();

    const std::string& worker_id() const noexcept { return worker_id_; }
    bool is_postgres() const noexcept { return is_postgres_; }
    std::uint64_t visibility_timeout_secs() const noexcept { return visibility_timeout_secs_; }
    const std::shared_ptr<sql::Pool>& pool() const noexcept { return pool_; }

private:
    TaskQueueOp<base::Unit> status_check_failure(std::string task_id);

    std::string worker_id_;
    std::shared_ptr<sql::Pool> pool_;
    std::uint64_t visibility_timeout_secs_;
    bool is_postgres_ = false;
};

}  // namespace vantiro::core::stores
