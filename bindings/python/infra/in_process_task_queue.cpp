// InProcessTaskQueue from Python: the task queue of one process. Operations
// run on the shared "infra" runtime with the interpreter lock released; a
// queue error becomes RuntimeError with its text.
#include <Python.h>

#include <memory>

#include "core/stores/task_queue/in_process_task_queue.hpp"
#include "python/core/arguments.hpp"
#include "python/infra/support.hpp"
#include "python/infra/task_queue_methods.hpp"
#include "python/plumbing/arguments.hpp"
#include "python/plumbing/class_def.hpp"
#include "python/plumbing/registration.hpp"

namespace vantiro::py {
namespace {

// Wraps a queue held by shared pointer and exposes it to Python. The constructor only parses a
// capacity and builds the queue, without touching a runtime. Operations such as claim turn their
// arguments into C++ values first, start the queue's operation on the runtime named here, wait for
// it, and convert the outcome into a Python object. Most method bodies are shared templates that
// receive the value type and this constant as template arguments; claiming is written out here.
constexpr auto kInfra = async::SharedRuntime::Infra;

// The pointer is shared so that queue_claim can hand it to run_on next to the operation made from
// the same queue.
struct QueueValue {
    std::shared_ptr<core::InProcessTaskQueue> queue;
};
struct InProcessTaskQueueClass : ClassDef<InProcessTaskQueueClass, QueueValue> {
    static const ClassSpec spec;
};

using namespace task_queue_methods;

// "100" is the default as shown in the signature; the number applied is kDefaultCapacity in
// queue_new, and the class docstring repeats it. Keep the three in step.
constexpr auto new_arguments = arguments("InProcessTaskQueue", Parameter{"capacity", "100"});
// Starts from the default and overwrites it only when an argument was given: InProcessTaskQueue()
// keeps kDefaultCapacity, InProcessTaskQueue(10) uses 10. A failed conversion returns before any
// queue exists.
std::optional<QueueValue> queue_new(const CallArgs& call) {
    PyObject* arg = nullptr;
    // The single pointer is presented as a span of length one, matching the one parameter in
    // new_arguments; a second parameter would need a real array.
    if (!extract_arguments(new_arguments, call, std::span<PyObject*>(&arg, 1))) return std::nullopt;
    std::uint64_t capacity = core::InProcessTaskQueue::kDefaultCapacity;
    if (arg != nullptr) {
        auto given = u64_argument(arg, "capacity");
        if (!given) return std::nullopt;
        capacity = *given;
    }
    return QueueValue{std::make_shared<core::InProcessTaskQueue>(capacity)};
}

constexpr auto claim_arguments = arguments("claim", "worker_id");
// The worker id is copied into a C++ string before the operation starts and then moved into it, so
// the operation does not depend on the Python argument object.
PyObject* queue_claim(const QueueValue& v, const CallArgs& call) {
    auto worker = str_argument(claim_arguments, call);
    if (!worker) return nullptr;
    // optional_task is the converter that queue_result applies to a successful outcome, giving
    // either the claimed task or None.
    return queue_result(run_on(kInfra, v.queue, v.queue->claim(std::move(*worker))), optional_task);
}

PyObject* queue_repr(const QueueValue&) { return py_text("InProcessTaskQueue()"); }

// The templates take kInfra at compile time, so a QueueValue needs no runtime field. Each entry's
// argument spec must be the one its function parses with, as with claim_arguments above.
const ClassItem queue_items[] = {
    InProcessTaskQueueClass::method<&submit<QueueValue, kInfra>>(submit_arguments, "Submits a task to the queue."),
    InProcessTaskQueueClass::method<&queue_claim>(
        claim_arguments,
        "Claims the next available task for a worker.\n\nReturns the claimed `WorkflowTask`, or `None` if no tasks "
        "are available."),
    InProcessTaskQueueClass::method<&complete<QueueValue, kInfra>>(complete_arguments, "Marks a task as completed."),
    InProcessTaskQueueClass::method<&fail<QueueValue, kInfra>>(
        fail_arguments,
        "Marks a task as failed.\n\nReturns `None` when the task ends as failed, or the next attempt number\nwhen its "
        "retry policy put it back in the queue; callers that ignore the\nresult keep working."),
    InProcessTaskQueueClass::method<&status<QueueValue, kInfra>>(status_arguments,
                                                   "Returns the status of a task, or `None` if not found."),
    InProcessTaskQueueClass::method<&pending_count<QueueValue, kInfra>>("pending_count", "Returns the number of pending tasks."),
};
const PyType_Slot queue_slots[] = {
    InProcessTaskQueueClass::constructor<&queue_new>(),
    InProcessTaskQueueClass::unary_slot<Py_tp_repr, &queue_repr>(),
};

}  // namespace

// Marked immutable because the methods take the value as const and the pointer in it is not
// replaced after construction; changes happen inside the queue it points to.
const ClassSpec InProcessTaskQueueClass::spec = InProcessTaskQueueClass::make_spec({
    .name = "InProcessTaskQueue",
    .doc = "In-process task queue for distributing workflow tasks to workers.\n\n"
           "Suitable for single-process deployments.\n\n"
           "Args:\n"
           "    capacity: Maximum number of pending tasks (default 100).\n\n"
           "Example:\n"
           "    queue = InProcessTaskQueue(10)\n"
           "    queue.submit(WorkflowTask(\"task-1\", \"hash\"))\n"
           "    assert queue.pending_count() == 1\n"
           "    task = queue.claim(\"worker-1\")",
    .constructor_arguments = new_arguments,
    .immutable = true,
    .items = {queue_items, queue_slots},
});

bool add_in_process_task_queue_class(PyObject* module) { return add_class<InProcessTaskQueueClass>(module); }

}  // namespace vantiro::py
