// WorkflowTask, TaskStatus and TaskInfo: the records the task queues take
// and return. Immutable from Python; every getter returns a new object.
#include "python/infra/task_records.hpp"

#include <fmt/format.h>

#include "python/convert/value.hpp"
#include "python/core/arguments.hpp"
#include "python/infra/support.hpp"
#include "python/plumbing/arguments.hpp"
#include "python/plumbing/record_forms.hpp"
#include "python/plumbing/registration.hpp"

namespace vantiro::py {
namespace {

// --- WorkflowTask -------------------------------------------------------------------

constexpr auto task_new_arguments = arguments("WorkflowTask", "task_id", "workflow_hash", Parameter{"inputs", "None"},
                                              Parameter{"priority", "0"}, Parameter{"queue", "None"},
                                              Parameter{"metadata", "None"});

// Treats an explicit None like a left-out argument; used for inputs, queue and metadata but not
// for priority.
bool is_given(PyObject* object) { return object != nullptr && object != Py_None; }

// Checks the arguments in parameter order first, looking only at the dict type of inputs and
// metadata, and converts the contents of the two dicts afterwards. So a bad priority is reported
// before an inputs value that cannot be converted. The task stays a local until the end, so a
// failure at any step leaves nothing half built for Python to see.
std::optional<core::WorkflowTask> task_new(const CallArgs& call) {
    PyObject* args[6] = {};
    if (!extract_arguments(task_new_arguments, call, args)) return std::nullopt;
    core::WorkflowTask task;
    auto id = str_argument(args[0], "task_id");
    if (!id) return std::nullopt;
    auto hash = str_argument(args[1], "workflow_hash");
    if (!hash) return std::nullopt;
    // The comma chain raises the error, then notes the parameter name, then yields nullopt; the
    // note has to follow the raise because it concerns the error already set.
    if (is_given(args[2]) && !PyDict_Check(args[2])) return raise_not_instance(args[2], "dict"), note_argument("inputs"), std::nullopt;
    // Tests for null only, so an explicit None goes to i32_argument. When left out, the field
    // keeps what WorkflowTask's own initialisation gave it; the "0" in the argument spec is text
    // and is not parsed here.
    if (args[3] != nullptr) {
        auto priority = i32_argument(args[3], "priority");
        if (!priority) return std::nullopt;
        task.priority = *priority;
    }
    // Left out or None keeps the queue name the task starts with. An empty str counts as given and
    // replaces it.
    if (is_given(args[4])) {
        auto queue = str_argument(args[4], "queue");
        if (!queue) return std::nullopt;
        task.queue = std::move(*queue);
    }
    if (is_given(args[5]) && !PyDict_Check(args[5])) {
        return raise_not_instance(args[5], "dict"), note_argument("metadata"), std::nullopt;
    }
    if (is_given(args[2])) {
        auto inputs = py_dict_to_value_map(args[2]);
        if (!inputs) return std::nullopt;
        task.inputs = std::move(*inputs);
    }
    if (is_given(args[5])) {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t pos = 0;
        // PyDict_Next lends its references, so key and value are not released here, and the dict
        // must not change size during the loop. The body keeps to that: it only checks types and
        // copies text.
        while (PyDict_Next(args[5], &pos, &key, &value)) {
            // Accepts str subclasses too. Such keys may compare unequal and still hold the same
            // text, in which case insert_or_assign keeps the value met later.
            if (!PyUnicode_Check(key)) return raise_error(PyExc_TypeError, "metadata keys must be strings"), std::nullopt;
            if (!PyUnicode_Check(value)) return raise_error(PyExc_TypeError, "metadata values must be strings"), std::nullopt;
            Py_ssize_t kn = 0, vn = 0;
            const char* k = PyUnicode_AsUTF8AndSize(key, &kn);
            if (k == nullptr) return std::nullopt;
            const char* v = PyUnicode_AsUTF8AndSize(value, &vn);
            if (v == nullptr) return std::nullopt;
            task.metadata.insert_or_assign(std::string(k, static_cast<std::size_t>(kn)),
                                           std::string(v, static_cast<std::size_t>(vn)));
        }
    }
    task.task_id = std::move(*id);
    task.workflow_hash = std::move(*hash);
    return task;
}

PyObject* task_id(const core::WorkflowTask& t) { return py_text(t.task_id); }
PyObject* task_hash(const core::WorkflowTask& t) { return py_text(t.workflow_hash); }
PyObject* task_inputs(const core::WorkflowTask& t) { return value_map_to_py_dict(t.inputs); }
PyObject* task_priority(const core::WorkflowTask& t) { return PyLong_FromLong(t.priority); }
PyObject* task_queue(const core::WorkflowTask& t) { return py_text(t.queue); }
PyObject* task_metadata(const core::WorkflowTask& t) {
    PyObject* dict = PyDict_New();
    if (dict == nullptr) return nullptr;
    for (const auto& [k, v] : t.metadata) {
        PyObject* key = py_text(k);
        PyObject* value = key ? py_text(v) : nullptr;
        // PyDict_SetItem takes references of its own, so both local ones are released after it, on
        // success and failure alike. If the key could not be made, no value is tried, `ok` is
        // false and Py_XDECREF accepts the null pointers.
        const bool ok = value != nullptr && PyDict_SetItem(dict, key, value) == 0;
        Py_XDECREF(key);
        Py_XDECREF(value);
        if (!ok) return Py_DECREF(dict), nullptr;
    }
    return dict;
}
// Leaves out inputs, queue and metadata. A task "t1" with hash "h1" and priority 0 shows as
// `WorkflowTask(task_id="t1", workflow_hash="h1", priority=0)`.
PyObject* task_repr(const core::WorkflowTask& t) {
    return py_text(fmt::format("WorkflowTask(task_id={}, workflow_hash={}, priority={})", quoted(t.task_id),
                               quoted(t.workflow_hash), t.priority));
}

const ClassItem task_items[] = {
    WorkflowTaskClass::getter<&task_id>("task_id", "The task ID."),
    WorkflowTaskClass::getter<&task_hash>("workflow_hash", "The workflow hash."),
    WorkflowTaskClass::getter<&task_inputs>("inputs", "The workflow inputs as a dict."),
    WorkflowTaskClass::getter<&task_priority>("priority", "The task priority (lower = higher priority)."),
    WorkflowTaskClass::getter<&task_queue>("queue",
                                           "The named queue this task is routed to.\n\n"
                                           "Workers configured for this queue, or workers with no explicit queue "
                                           "map, will claim it."),
    WorkflowTaskClass::getter<&task_metadata>("metadata", "The metadata dict."),
};
const PyType_Slot task_slots[] = {
    WorkflowTaskClass::constructor<&task_new>(),
    WorkflowTaskClass::unary_slot<Py_tp_repr, &task_repr>(),
    WorkflowTaskClass::unary_slot<Py_tp_str, &task_repr>(),
};

// --- TaskStatus ---------------------------------------------------------------------

constexpr auto pending_arguments = arguments("pending");
constexpr auto running_arguments = arguments("running", "worker_id");
constexpr auto completed_arguments = arguments("completed", "run_id");
constexpr auto failed_arguments = arguments("failed", "error");

// Shared body of the three factories that take one text. The text initialises the first member of
// `Variant`, so it fits only alternatives whose payload comes first. The template argument selects
// the alternative: `TaskStatus.running("w1")` becomes Running{"w1"}.
template <class Variant>
PyObject* status_with(const ArgumentSpec& spec, const CallArgs& call, const char* parameter) {
    PyObject* arg = single_argument(spec, call);
    if (arg == nullptr) return nullptr;
    auto text = str_argument(arg, parameter);
    if (!text) return nullptr;
    return TaskStatusClass::wrap(core::TaskStatus(Variant{std::move(*text)}));
}
PyObject* status_pending(const CallArgs& call) {
    if (!extract_arguments(pending_arguments, call, {})) return nullptr;
    return TaskStatusClass::wrap(core::TaskStatus(core::task_status::Pending{}));
}
PyObject* status_running(const CallArgs& c) {
    return status_with<core::task_status::Running>(running_arguments, c, "worker_id");
}
PyObject* status_completed(const CallArgs& c) {
    return status_with<core::task_status::Completed>(completed_arguments, c, "run_id");
}
PyObject* status_failed(const CallArgs& c) { return status_with<core::task_status::Failed>(failed_arguments, c, "error"); }

// Serves both the kind getter and str(), so str() leaves out the payload that the repr shows.
PyObject* status_kind(const core::TaskStatus& s) { return py_text(core::task_status_kind(s)); }
// The alternative and the member are template arguments, so each getter is a function of its own
// without stored state. std::get_if gives nullptr for another alternative, which becomes None: a
// completed status with run "r1" has run_id "r1" and worker_id None. An empty payload still comes
// back as "", so None means a different kind.
template <class Variant, auto Member>
PyObject* status_payload(const core::TaskStatus& s) {
    const Variant* v = std::get_if<Variant>(&s);
    return v ? py_text(v->*Member) : Py_NewRef(Py_None);
}
// Writes the call that would build the same status, such as `TaskStatus.running("w1")`. There is
// no catch-all lambda, so a new alternative in core::TaskStatus stops the build here until it gets
// its own text.
PyObject* status_repr(const core::TaskStatus& s) {
    return std::visit(base::Overloaded{
                          [](const core::task_status::Pending&) { return py_text("TaskStatus.pending()"); },
                          [](const core::task_status::Running& r) {
                              return py_text(fmt::format("TaskStatus.running({})", quoted(r.worker_id)));
                          },
                          [](const core::task_status::Completed& c) {
                              return py_text(fmt::format("TaskStatus.completed({})", quoted(c.run_id)));
                          },
                          [](const core::task_status::Failed& f) {
                              return py_text(fmt::format("TaskStatus.failed({})", quoted(f.error)));
                          }},
                      s);
}

const ClassItem status_items[] = {
    TaskStatusClass::static_method<&status_pending>(pending_arguments, "Creates a `Pending` status."),
    TaskStatusClass::static_method<&status_running>(running_arguments,
                                                    "Creates a `Running` status with the given worker ID."),
    TaskStatusClass::static_method<&status_completed>(completed_arguments,
                                                      "Creates a `Completed` status with the given run ID."),
    TaskStatusClass::static_method<&status_failed>(failed_arguments,
                                                   "Creates a `Failed` status with the given error message."),
    TaskStatusClass::getter<&status_kind>("kind", "Returns the variant kind as a lowercase string."),
    TaskStatusClass::getter<&status_payload<core::task_status::Running, &core::task_status::Running::worker_id>>(
        "worker_id", "The worker ID when the status is running, None otherwise."),
    TaskStatusClass::getter<&status_payload<core::task_status::Completed, &core::task_status::Completed::run_id>>(
        "run_id", "The run ID when the status is completed, None otherwise."),
    TaskStatusClass::getter<&status_payload<core::task_status::Failed, &core::task_status::Failed::error>>(
        "error", "The error message when the status is failed, None otherwise."),
};
// No constructor is listed; statuses are made by the static methods above or wrapped from engine
// values. The hash slot makes hash() raise TypeError, so a status cannot be a dict key or a set
// member.
const PyType_Slot status_slots[] = {
    TaskStatusClass::unary_slot<Py_tp_repr, &status_repr>(),
    TaskStatusClass::unary_slot<Py_tp_str, &status_kind>(),
    TaskStatusClass::richcompare_slot<&value_richcompare<TaskStatusClass>>(),
    {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)},
};

// --- TaskInfo -----------------------------------------------------------------------

PyObject* info_task(const core::TaskInfo& i) { return WorkflowTaskClass::wrap(i.task); }
// Gives the status held in this TaskInfo, which does not follow the queue. To see progress, ask
// the queue for its status again.
PyObject* info_status(const core::TaskInfo& i) { return TaskStatusClass::wrap(i.status); }
PyObject* info_submitted(const core::TaskInfo& i) { return py_text(i.submitted_at); }
PyObject* info_claimed(const core::TaskInfo& i) { return py_optional_text(i.claimed_at); }
PyObject* info_finished(const core::TaskInfo& i) { return py_optional_text(i.finished_at); }
// Shows the kind in quotes, without the payload, so a worker ID, run ID or error has to be read
// from `status`.
PyObject* info_repr(const core::TaskInfo& i) {
    return py_text(fmt::format("TaskInfo(task_id={}, status={})", quoted(i.task.task_id),
                               quoted(core::task_status_kind(i.status))));
}

const ClassItem info_items[] = {
    TaskInfoClass::getter<&info_task>("task", "The original task definition."),
    TaskInfoClass::getter<&info_status>("status", "The current task status."),
    TaskInfoClass::getter<&info_submitted>("submitted_at", "ISO 8601 timestamp of when the task was submitted."),
    TaskInfoClass::getter<&info_claimed>("claimed_at",
                                         "ISO 8601 timestamp of when the task was claimed, or `None`."),
    TaskInfoClass::getter<&info_finished>("finished_at",
                                          "ISO 8601 timestamp of when the task completed or failed, or `None`."),
};
const PyType_Slot info_slots[] = {
    TaskInfoClass::unary_slot<Py_tp_repr, &info_repr>(),
    TaskInfoClass::unary_slot<Py_tp_str, &info_repr>(),
};

}  // namespace

// The defaults in the doc are text only: task_new leaves omitted fields as core::WorkflowTask sets
// them, so a change there must be repeated here.
const ClassSpec WorkflowTaskClass::spec = WorkflowTaskClass::make_spec({
    .name = "WorkflowTask",
    .doc = "A unit of work submitted to a task queue.\n\n"
           "Represents a workflow that needs to be executed by a worker.\n\n"
           "Args:\n"
           "    task_id: Unique task identifier.\n"
           "    workflow_hash: Hash of the workflow definition to run.\n"
           "    inputs: Optional dict of workflow inputs.\n"
           "    priority: Priority (lower = higher priority, default 0).\n"
           "    queue: Optional queue name (default \"default\").\n"
           "    metadata: Optional dict of string key-value metadata.",
    .constructor_arguments = task_new_arguments,
    .immutable = true,
    .items = {task_items, task_slots},
});

const ClassSpec TaskStatusClass::spec = TaskStatusClass::make_spec({
    .name = "TaskStatus",
    .doc = "Status of a task in the queue.\n\n"
           "One of pending, running (with a worker ID), completed (with a run ID)\n"
           "or failed (with an error message).",
    .immutable = true,
    .items = {status_items, status_slots},
});

const ClassSpec TaskInfoClass::spec = TaskInfoClass::make_spec({
    .name = "TaskInfo",
    .doc = "Full information about a task including its current status.",
    .immutable = true,
    .items = {info_items, info_slots},
});

// Declared by hand here, so the name, namespace and parameter must match the definition or linking
// fails.
bool add_in_process_task_queue_class(PyObject* module);

// WorkflowTask, TaskStatus, TaskInfo, then the in-process queue that uses them.
bool add_task_record_classes(PyObject* module) {
    // Stops at the first failure, so later classes are not added, and nothing here removes those
    // already added; the caller sees only false.
    return add_class<WorkflowTaskClass>(module) && add_class<TaskStatusClass>(module) &&
           add_class<TaskInfoClass>(module) && add_in_process_task_queue_class(module);
}

}  // namespace vantiro::py
