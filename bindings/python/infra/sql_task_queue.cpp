// SqlxTaskQueue: the SQL task queue of one worker, from Python. Every verb
// runs on the shared "task-queue" runtime with the interpreter lock released;
// a queue error becomes RuntimeError with its display text.
#include <Python.h>

#include <memory>

#include "core/stores/sql/infra_schema.hpp"
#include "core/stores/sql/sql_task_queue.hpp"
#include "python/areas.hpp"
#include "python/core/arguments.hpp"
#include "python/infra/support.hpp"
#include "python/infra/task_queue_methods.hpp"
#include "python/plumbing/arguments.hpp"
#include "python/plumbing/class_def.hpp"
#include "python/plumbing/registration.hpp"

namespace vantiro::py {
namespace {

namespace asio = boost::asio;
using core::stores::SqlTaskQueue;
constexpr auto kTaskQueue = async::SharedRuntime::TaskQueue;

struct QueueValue {
    std::shared_ptr<SqlTaskQueue> queue;
};
struct SqlxTaskQueueClass : ClassDef<SqlxTaskQueueClass, QueueValue> {
    static const ClassSpec spec;
};

using namespace task_queue_methods;

template <class T>
std::optional<base::Result<T, core::TaskQueueError>> run_queue(const QueueValue& v,
                                                               asio::awaitable<base::Result<T, core::TaskQueueError>> op) {
    return run_on(kTaskQueue, v.queue, std::move(op));
}

// Opens the pool and prepares the schema; the failure's text.
asio::awaitable<base::Result<std::shared_ptr<SqlTaskQueue>, std::string>> open_queue(std::string url, std::string worker,
                                                                                    std::uint64_t visibility) {
    auto pool = co_await core::stores::connect_durability_pool(std::move(url));
    if (!pool) co_return base::unexpected(std::move(pool).error());
    auto queue = std::make_shared<SqlTaskQueue>(std::move(*pool), std::move(worker), visibility);
    if (auto schema = co_await queue->init_schema(); !schema) co_return base::unexpected(schema.error().to_string());
    co_return std::move(queue);
}

constexpr auto queue_new_arguments = arguments("SqlxTaskQueue", "database_url", "worker_id",
                                               Parameter{"visibility_timeout_secs", "1800"});

std::optional<QueueValue> queue_new(const CallArgs& call) {
    PyObject* args[3] = {};
    if (!extract_arguments(queue_new_arguments, call, args)) return std::nullopt;
    auto url = str_argument(args[0], "database_url");
    if (!url) return std::nullopt;
    auto worker = str_argument(args[1], "worker_id");
    if (!worker) return std::nullopt;
    std::uint64_t visibility = SqlTaskQueue::kDefaultVisibilityTimeoutSecs;
    if (args[2] != nullptr) {
        auto given = u64_argument(args[2], "visibility_timeout_secs");
        if (!given) return std::nullopt;
        visibility = *given;
    }
    auto opened = run_on(kTaskQueue, nullptr, open_queue(std::move(*url), std::move(*worker), visibility));
    if (!opened) return std::nullopt;
    if (!*opened) return raise_error(PyExc_RuntimeError, opened->error()), std::nullopt;
    return QueueValue{std::move(**opened)};
}

PyObject* queue_claim(const QueueValue& v) {
    return queue_result(run_queue(v, v.queue->claim(v.queue->worker_id())), optional_task);
}

PyObject* queue_register_worker(const QueueValue& v) { return queue_result(run_queue(v, v.queue->register_worker()), none); }

constexpr auto heartbeat_arguments = arguments("heartbeat", "task_count");
PyObject* queue_heartbeat(const QueueValue& v, const CallArgs& call) {
    PyObject* arg = single_argument(heartbeat_arguments, call);
    if (arg == nullptr) return nullptr;
    auto n = i64_argument(arg, "task_count");
    if (!n) return nullptr;
    return queue_result(run_queue(v, v.queue->send_heartbeat(*n)), none);
}

constexpr auto reap_dead_arguments = arguments("reap_dead_workers", "timeout_secs");
PyObject* queue_reap_dead(const QueueValue& v, const CallArgs& call) {
    PyObject* arg = single_argument(reap_dead_arguments, call);
    if (arg == nullptr) return nullptr;
    auto secs = u64_argument(arg, "timeout_secs");
    if (!secs) return nullptr;
    return queue_result(run_queue(v, v.queue->reap_dead_workers(*secs)), count);
}

PyObject* queue_reap_timed_out(const QueueValue& v) {
    return queue_result(run_queue(v, v.queue->reap_timed_out_tasks()), count);
}

constexpr auto extend_arguments = arguments("extend_visibility", "task_id", "additional_secs");
PyObject* queue_extend(const QueueValue& v, const CallArgs& call) {
    PyObject* args[2] = {};
    if (!extract_arguments(extend_arguments, call, args)) return nullptr;
    auto id = str_argument(args[0], "task_id");
    if (!id) return nullptr;
    auto secs = u64_argument(args[1], "additional_secs");
    if (!secs) return nullptr;
    return queue_result(run_queue(v, v.queue->extend_visibility_timeout(std::move(*id), *secs)), none);
}

PyObject* queue_repr(const QueueValue&) { return py_text("SqlxTaskQueue(...)"); }

const ClassItem queue_items[] = {
    SqlxTaskQueueClass::method<&submit<QueueValue, kTaskQueue>>(submit_arguments, "Submit a task to the queue."),
    SqlxTaskQueueClass::method<&queue_claim>(
        "claim", "Claim the next available task.\n\nReturns the claimed `WorkflowTask`, or None if no tasks are available."),
    SqlxTaskQueueClass::method<&complete<QueueValue, kTaskQueue>>(complete_arguments, "Mark a task as completed."),
    SqlxTaskQueueClass::method<&fail<QueueValue, kTaskQueue>>(
        fail_arguments, "Mark a task as failed.\n\nReturns None when the task failed for good, or the next attempt "
                        "number when its retry policy put it back in the queue."),
    SqlxTaskQueueClass::method<&status<QueueValue, kTaskQueue>>(status_arguments, "Return the status of a task."),
    SqlxTaskQueueClass::method<&pending_count<QueueValue, kTaskQueue>>("pending_count", "Return the number of pending tasks."),
    SqlxTaskQueueClass::method<&queue_register_worker>(
        "register_worker",
        "Register this worker in the `_vantiro_workers` table.\n\nSafe to call on restart; uses upsert semantics."),
    SqlxTaskQueueClass::method<&queue_heartbeat>(
        heartbeat_arguments,
        "Send a heartbeat for this worker.\n\nArgs:\n    task_count: Number of tasks currently being processed."),
    SqlxTaskQueueClass::method<&queue_reap_dead>(
        reap_dead_arguments, "Reap workers whose last heartbeat is older than `timeout_secs`.\n\n"
                             "Returns the number of tasks reclaimed from dead workers."),
    SqlxTaskQueueClass::method<&queue_reap_timed_out>(
        "reap_timed_out_tasks", "Reap tasks whose visibility timeout has expired.\n\nReturns the number of tasks reclaimed."),
    SqlxTaskQueueClass::method<&queue_extend>(
        extend_arguments, "Extend the visibility timeout for a task currently being processed.\n\n"
                          "Long-running tasks should call this periodically so that the reaper\n"
                          "does not reclaim them."),
};
const PyType_Slot queue_slots[] = {
    SqlxTaskQueueClass::constructor<&queue_new>(),
    SqlxTaskQueueClass::unary_slot<Py_tp_repr, &queue_repr>(),
};

}  // namespace

const ClassSpec SqlxTaskQueueClass::spec = SqlxTaskQueueClass::make_spec({
    .name = "SqlxTaskQueue",
    .doc = "Distributed task queue on PostgreSQL or SQLite.\n\n"
           "On PostgreSQL a claim uses `SELECT ... FOR UPDATE SKIP LOCKED`, so workers\n"
           "claim without contention; on SQLite it is a compare-and-swap update, safe\n"
           "under SQLite's serialized writes.\n\n"
           "Args:\n"
           "    database_url: Connection string (\"sqlite::memory:\" or\n"
           "        \"postgresql://user:pass@host/db\").\n"
           "    worker_id: Unique identifier of this worker process.\n"
           "    visibility_timeout_secs: Seconds after which a claimed, uncompleted task\n"
           "        becomes reclaimable (default 1800, 30 minutes).\n\n"
           "Raises:\n"
           "    RuntimeError: If the pool cannot connect or the schema cannot be\n"
           "        initialized.\n\n"
           "Example:\n"
           "    queue = SqlxTaskQueue(\"sqlite::memory:\", \"worker-1\")\n"
           "    queue.register_worker()\n"
           "    queue.submit(WorkflowTask(\"task-1\", \"abc123\"))\n"
           "    task = queue.claim()\n"
           "    queue.complete(task.task_id, \"run-1\")",
    .constructor_arguments = queue_new_arguments,
    .immutable = true,
    .items = {queue_items, queue_slots},
});

bool register_task_queue_classes(PyObject* module) { return add_class<SqlxTaskQueueClass>(module); }

}  // namespace vantiro::py
