// WorkflowScheduler and WorkflowSchedulerBuilder: cron schedules of
// workflows, registered and administered from Python, and the scheduler
// exceptions. The primitives work on the schedule table on the calling
// thread; the four admin verbs run on the shared "scheduler" runtime with
// the interpreter lock released, one at a time per scheduler. Nothing here
// fires a schedule.
#include <Python.h>

#include <memory>

#include <fmt/format.h>

#include "base/hash/hash.hpp"
#include "base/time/duration.hpp"
#include "core/scheduler/schedule_table.hpp"
#include "python/areas.hpp"
#include "python/convert/value.hpp"
#include "python/core/arguments.hpp"
#include "python/infra/support.hpp"
#include "python/plumbing/arguments.hpp"
#include "python/plumbing/class_def.hpp"
#include "python/plumbing/exceptions.hpp"
#include "python/plumbing/py_ref.hpp"
#include "python/plumbing/registration.hpp"

namespace vantiro::py {
namespace {

// Lets Python build a cron scheduler and manage its schedules. The path starts at
// scheduler_builder, whose builder yields one scheduler, held by shared pointer in the Python
// object. The primitives convert their arguments and call the scheduler directly, while pause,
// resume, update and delete go through run_verb, which waits for a result from the runtime named
// here. Core errors from both routes end in raise_scheduler_error, which picks the Python
// exception class. In the other direction schedule_dict turns a schedule into a dict for
// list_schedules.
constexpr auto kSchedulerRuntime = async::SharedRuntime::Scheduler;

// Built on first use and kept for the life of the process, so that raising and module registration
// refer to the same type. It derives from RuntimeError, and handlers for that class catch
// scheduler errors too.
ExceptionType& scheduler_error() noexcept {
    static ExceptionType type("_vantiro.SchedulerError",
                              "Root exception for all WorkflowScheduler admin errors.\n\n"
                              "Every specific scheduler error inherits from it, so one `except SchedulerError`\n"
                              "handles any scheduler failure.",
                              &PyExc_RuntimeError);
    return type;
}
// Passing scheduler_error() as the base builds the parent type first, whichever accessor is called
// first. The accessors must therefore not call each other in a circle.
ExceptionType& invalid_cron() noexcept {
    static ExceptionType type("_vantiro.InvalidCron",
                              "Raised when a cron expression cannot be parsed.\n\n"
                              "`update_cron` parses the new expression before any store write or memory\n"
                              "mutation, so this exception leaves the schedule's prior cron in place and\n"
                              "partial state is never observable.",
                              scheduler_error());
    return type;
}
// Shares its base with invalid_cron, so the two can be caught apart or together through the common
// parent.
ExceptionType& schedule_not_found() noexcept {
    static ExceptionType type("_vantiro.ScheduleNotFound",
                              "Raised when an admin verb (`pause_schedule`, `resume_schedule`, `update_cron`,\n"
                              "`delete_schedule`) targets a schedule id that exists neither in the in-memory\n"
                              "map nor in the persisted store.",
                              scheduler_error());
    return type;
}

// Returns what raise() returns, so callers can return this call directly as their own failure
// result.
PyObject* raise_scheduler_error(const core::SchedulerError& error) {
    switch (error.kind()) {
        case core::SchedulerErrorKind::InvalidCron: return PendingException(invalid_cron(), error.to_string()).raise();
        case core::SchedulerErrorKind::ScheduleNotFound:
            return PendingException(schedule_not_found(), error.to_string()).raise();
        // Other error kinds fall back to the base class with their text kept. A kind added in core
        // therefore still reaches handlers of SchedulerError, but needs its own case here to get
        // its own class.
        default: return PendingException(scheduler_error(), error.to_string()).raise();
    }
}

// Bridges core results without a payload to Python: success becomes None, failure a pending
// exception and null.
PyObject* unit_or_raise(const base::Result<base::Unit, core::SchedulerError>& r) {
    if (!r) return raise_scheduler_error(r.error());
    Py_RETURN_NONE;
}

// --- WorkflowScheduler --------------------------------------------------------------

struct SchedulerValue {
    std::shared_ptr<core::WorkflowScheduler> scheduler;
};
struct WorkflowSchedulerClass : ClassDef<WorkflowSchedulerClass, SchedulerValue> {
    static const ClassSpec spec;
};
// The engine builder's options are not reachable from Python; the builder
// holds only whether it has been used.
struct BuilderValue {
    bool consumed = false;
};
struct WorkflowSchedulerBuilderClass : ClassDef<WorkflowSchedulerBuilderClass, BuilderValue> {
    static const ClassSpec spec;
};

constexpr auto builder_arguments = arguments("builder");
// Each call gives a fresh, unused builder, so using up one builder does not affect another.
PyObject* scheduler_builder(const CallArgs& call) {
    if (!extract_arguments(builder_arguments, call, {})) return nullptr;
    return WorkflowSchedulerBuilderClass::wrap(BuilderValue{});
}

PyObject* builder_build(BuilderValue& v) {
    if (v.consumed) {
        return raise_error(PyExc_RuntimeError, "WorkflowSchedulerBuilder.build() already called \u2014 builder is consumed");
    }
    // The flag is set before the scheduler is made, so the builder stays used up even if the
    // wrapping below fails. A second build() on the same object ends in the RuntimeError above.
    v.consumed = true;
    return WorkflowSchedulerClass::wrap(SchedulerValue{std::make_shared<core::WorkflowScheduler>()});
}

constexpr auto schedule_cron_arguments = arguments("schedule_cron", "workflow_hash", "cron_expr",
                                                   Parameter{"inputs", "None"}, Parameter{"queue_name", "None"});
// Makes the schedule id itself and returns it, unlike scheduler_add_schedule, where the caller
// supplies the id. All arguments are converted before the table is touched, so a bad argument adds
// nothing.
PyObject* scheduler_schedule_cron(const SchedulerValue& v, const CallArgs& call) {
    PyObject* args[4] = {};
    if (!extract_arguments(schedule_cron_arguments, call, args)) return nullptr;
    auto hash = str_argument(args[0], "workflow_hash");
    if (!hash) return nullptr;
    auto cron = str_argument(args[1], "cron_expr");
    if (!cron) return nullptr;
    // Only the type of inputs is checked here; its contents are converted after queue_name. This
    // fixes which error wins: inputs=5 with queue_name=7 complains about inputs, while a real dict
    // holding an unconvertible value with queue_name=7 complains about queue_name.
    if (!check_optional_dict_argument(args[2], "inputs")) return nullptr;
    std::optional<std::string> queue;
    // An omitted argument can leave the slot null and an explicit None leaves Py_None; both mean
    // that no queue was chosen. An empty str is neither and is passed on as a queue name.
    if (args[3] != nullptr && args[3] != Py_None) {
        queue = str_argument(args[3], "queue_name");
        if (!queue) return nullptr;
    }
    auto inputs = optional_dict_argument(args[2], "inputs");
    if (!inputs) return nullptr;
    core::WorkflowSchedule schedule;
    schedule.schedule_id = base::Uuid::v4().to_string();
    // The queue travels inside the inputs under a reserved key. Because insert_or_assign runs
    // after the caller's dict is converted, queue_name wins over an entry of the same key:
    // inputs={"__queue_override__": "a"} with queue_name="b" stores b. Without queue_name the
    // caller's own entry stays. The key also shows up in the inputs that list_schedules returns.
    if (queue) inputs->insert_or_assign("__queue_override__", core::Value(std::move(*queue)));
    schedule.cron_expr = std::move(*cron);
    schedule.workflow_hash = std::move(*hash);
    schedule.inputs = std::move(*inputs);
    // The id is copied before the schedule is moved into the table, since schedule.schedule_id
    // must not be relied on after the move.
    std::string id = schedule.schedule_id;
    if (auto added = v.scheduler->add_schedule(std::move(schedule)); !added) return raise_scheduler_error(added.error());
    return py_text(id);
}

// A required str item of the schedule dict.
std::optional<std::string> required_text(PyObject* dict, const char* key) {
    PyObject* item = PyDict_GetItemString(dict, key);  // borrowed
    if (item == nullptr) {
        // An exception that is already pending is kept rather than replaced by the message about
        // the missing key.
        if (!PyErr_Occurred()) raise_error(PyExc_RuntimeError, fmt::format("schedule dict missing '{}'", key));
        return std::nullopt;
    }
    return str_argument(item, key);
}

constexpr auto add_schedule_arguments = arguments("add_schedule", "schedule");
// Reads schedule_id, cron_expr and workflow_hash as required keys and enabled and inputs as
// optional ones. Other keys are ignored without an error, so a dict from list_schedules can be
// passed in, but its time limits and retry policy do not carry over.
PyObject* scheduler_add_schedule(const SchedulerValue& v, const CallArgs& call) {
    PyObject* dict = single_argument(add_schedule_arguments, call);
    if (dict == nullptr) return nullptr;
    // The comma expression raises the type error first, then names the argument and returns the
    // result of that second call.
    if (!PyDict_Check(dict)) return raise_not_instance(dict, "dict"), note_argument("schedule");
    core::WorkflowSchedule schedule;
    auto id = required_text(dict, "schedule_id");
    if (!id) return nullptr;
    auto cron = required_text(dict, "cron_expr");
    if (!cron) return nullptr;
    auto hash = required_text(dict, "workflow_hash");
    if (!hash) return nullptr;
    // Without this key the schedule keeps the enabled value that core::WorkflowSchedule starts
    // with.
    if (PyObject* enabled = PyDict_GetItemString(dict, "enabled")) {
        auto flag = bool_argument(enabled, "enabled");
        if (!flag) return nullptr;
        schedule.enabled = *flag;
    }
    // A missing key gives null, which goes to the same helper that schedule_cron uses for an
    // omitted inputs argument. The item is borrowed from the dict, so it must not be released
    // here.
    PyObject* inputs_item = PyDict_GetItemString(dict, "inputs");
    auto inputs = optional_dict_argument(inputs_item, "inputs");
    if (!inputs) return nullptr;
    schedule.schedule_id = std::move(*id);
    schedule.cron_expr = std::move(*cron);
    schedule.workflow_hash = std::move(*hash);
    schedule.inputs = std::move(*inputs);
    return unit_or_raise(v.scheduler->add_schedule(std::move(schedule)));
}

constexpr auto remove_arguments = arguments("remove", "schedule_id");
PyObject* scheduler_remove(const SchedulerValue& v, const CallArgs& call) {
    auto id = str_argument(remove_arguments, call);
    if (!id) return nullptr;
    // A result without a value becomes False and not an exception, so removing the same id twice
    // does no harm: the second call just answers False. Use scheduler_delete when the caller needs
    // the reason for a failure.
    return PyBool_FromLong(v.scheduler->remove(*id).has_value() ? 1 : 0);
}

constexpr auto set_enabled_arguments = arguments("set_enabled", "schedule_id", "enabled");
PyObject* scheduler_set_enabled(const SchedulerValue& v, const CallArgs& call) {
    PyObject* args[2] = {};
    if (!extract_arguments(set_enabled_arguments, call, args)) return nullptr;
    auto id = str_argument(args[0], "schedule_id");
    if (!id) return nullptr;
    // Both arguments are converted before the scheduler is called, so a bad flag leaves the
    // schedule as it was.
    auto enabled = bool_argument(args[1], "enabled");
    if (!enabled) return nullptr;
    return unit_or_raise(v.scheduler->set_enabled(*id, *enabled));
}

// An unset limit becomes None, which keeps it apart from a limit of zero, returned as 0.0. A limit
// of 90 seconds, held as 90,000,000,000 nanoseconds, becomes 90.0.
PyObject* optional_seconds(const std::optional<std::chrono::nanoseconds>& d) {
    if (!d) Py_RETURN_NONE;
    return PyFloat_FromDouble(base::Duration::from_chrono(*d).as_seconds());
}

// Returns a new dict that the caller owns, or null with an exception pending. It is built from the
// schedule's current values, so changing the dict in Python does not change the schedule.
PyObject* schedule_dict(const core::WorkflowSchedule& s) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    // Each value in this array is a new reference or null on failure. The values are all created
    // before the first insertion, so from here on every one of them has to be released, whatever
    // goes wrong.
    struct Item {
        const char* key;
        PyObject* value;
    } items[] = {
        {"schedule_id", py_text(s.schedule_id)},
        {"cron_expr", py_text(s.cron_expr)},
        {"workflow_hash", py_text(s.workflow_hash)},
        {"enabled", PyBool_FromLong(s.enabled ? 1 : 0)},
        {"time_limit_secs", optional_seconds(s.time_limit)},
        {"soft_time_limit_secs", optional_seconds(s.soft_time_limit)},
        {"inputs", value_map_to_py_dict(s.inputs)},
        {"retry_policy", Py_NewRef(Py_None)},
    };
    bool ok = true;
    for (Item& item : items) {
        // PyDict_SetItemString adds its own reference and does not take over ours, hence the
        // release below. Once ok is false the insertions stop, but the loop goes on: if the third
        // value is null, the five after it are still released. Leaving the loop early would leak
        // them.
        ok = ok && item.value != nullptr && PyDict_SetItemString(dict.get(), item.key, item.value) == 0;
        Py_XDECREF(item.value);
    }
    // On success release() passes the only reference to the caller; on failure the PyRef frees the
    // partly filled dict.
    return ok ? dict.release() : nullptr;
}

PyObject* scheduler_list(const SchedulerValue& v) { return py_list_of(v.scheduler->list_schedules(), schedule_dict); }
// Counts by fetching the whole list, so it costs as much in core as listing does, though no Python
// dicts are built.
PyObject* scheduler_count(const SchedulerValue& v) { return PyLong_FromSize_t(v.scheduler->list_schedules().size()); }
PyObject* scheduler_repr(const SchedulerValue& v) {
    return py_text(fmt::format("WorkflowScheduler(schedules={})", v.scheduler->list_schedules().size()));
}

// An admin verb on the shared "scheduler" runtime.
template <class Op>
PyObject* run_verb(const SchedulerValue& v, Op op) {
    // op runs here on the calling thread, before run_on gets its result. The lambdas capture local
    // strings by reference, so those strings have to be moved into the verb during this call and
    // not read later from the runtime.
    auto result = run_on(kSchedulerRuntime, v.scheduler, op(*v.scheduler));
    // Failure has two layers. An empty outer result means that run_on itself failed and left an
    // exception pending, so it is passed on unchanged; the inner result is the verb's own answer,
    // and its error becomes a scheduler exception.
    if (!result) return nullptr;
    return unit_or_raise(*result);
}

constexpr auto pause_arguments = arguments("pause_schedule", "schedule_id");
constexpr auto resume_arguments = arguments("resume_schedule", "schedule_id");
constexpr auto delete_arguments = arguments("delete_schedule", "schedule_id");
constexpr auto update_cron_arguments = arguments("update_cron", "schedule_id", "cron_expr");

// The id is fully converted to a std::string first, so no Python object is needed while the verb
// runs. Resume and delete follow the same pattern.
PyObject* scheduler_pause(const SchedulerValue& v, const CallArgs& call) {
    auto id = str_argument(pause_arguments, call);
    if (!id) return nullptr;
    return run_verb(v, [&](core::WorkflowScheduler& s) { return s.pause_schedule(std::move(*id)); });
}
PyObject* scheduler_resume(const SchedulerValue& v, const CallArgs& call) {
    auto id = str_argument(resume_arguments, call);
    if (!id) return nullptr;
    return run_verb(v, [&](core::WorkflowScheduler& s) { return s.resume_schedule(std::move(*id)); });
}
PyObject* scheduler_delete(const SchedulerValue& v, const CallArgs& call) {
    auto id = str_argument(delete_arguments, call);
    if (!id) return nullptr;
    return run_verb(v, [&](core::WorkflowScheduler& s) { return s.delete_schedule(std::move(*id)); });
}
// Both texts are converted before the verb is made, so an argument of the wrong type raises
// without any work being sent to the runtime.
PyObject* scheduler_update_cron(const SchedulerValue& v, const CallArgs& call) {
    PyObject* args[2] = {};
    if (!extract_arguments(update_cron_arguments, call, args)) return nullptr;
    auto id = str_argument(args[0], "schedule_id");
    if (!id) return nullptr;
    auto cron = str_argument(args[1], "cron_expr");
    if (!cron) return nullptr;
    return run_verb(v, [&](core::WorkflowScheduler& s) { return s.update_cron(std::move(*id), std::move(*cron)); });
}

// The builder is a static method because it is called on the class before a scheduler exists.
// There is no constructor entry among the slots, so a scheduler is reached through builder() and
// build().
const ClassItem scheduler_items[] = {
    WorkflowSchedulerClass::static_method<&scheduler_builder>(builder_arguments,
                                                              "Returns a new `WorkflowSchedulerBuilder`."),
    WorkflowSchedulerClass::method<&scheduler_schedule_cron>(schedule_cron_arguments,
                                                             "Register a cron schedule and return its new id."),
    WorkflowSchedulerClass::method<&scheduler_add_schedule>(add_schedule_arguments,
                                                            "Add a fully formed schedule from a dict."),
    WorkflowSchedulerClass::method<&scheduler_remove>(remove_arguments,
                                                      "Remove a schedule silently; True if the id was present."),
    WorkflowSchedulerClass::method<&scheduler_set_enabled>(set_enabled_arguments, "Toggle a schedule's enabled flag."),
    WorkflowSchedulerClass::method<&scheduler_list>("list_schedules", "Return every schedule as a dict."),
    WorkflowSchedulerClass::method<&scheduler_count>("schedule_count", "Return the number of schedules."),
    WorkflowSchedulerClass::method<&scheduler_pause>(pause_arguments, "Pause a schedule (admin verb)."),
    WorkflowSchedulerClass::method<&scheduler_resume>(resume_arguments, "Resume a paused schedule (admin verb)."),
    WorkflowSchedulerClass::method<&scheduler_update_cron>(
        update_cron_arguments, "Replace a schedule's cron expression (admin verb); the new expression is parsed first."),
    WorkflowSchedulerClass::method<&scheduler_delete>(delete_arguments, "Delete a schedule (admin verb)."),
};
const PyType_Slot scheduler_slots[] = {
    WorkflowSchedulerClass::unary_slot<Py_tp_repr, &scheduler_repr>(),
};

const ClassItem builder_items[] = {
    WorkflowSchedulerBuilderClass::method<&builder_build>(
        "build", "Build the scheduler.\n\nConsumes the builder: later calls raise `RuntimeError`."),
};

}  // namespace

const ClassSpec WorkflowSchedulerClass::spec = WorkflowSchedulerClass::make_spec({
    .name = "WorkflowScheduler",
    .doc = "Cron schedules of workflows, with administration verbs.\n\n"
           "Make one with `WorkflowScheduler.builder().build()`.\n\n"
           "Admin verbs: `pause_schedule`, `resume_schedule`, `update_cron`,\n"
           "`delete_schedule`; they raise `InvalidCron`, `ScheduleNotFound` or\n"
           "`SchedulerError` (all subclasses of `RuntimeError`).\n\n"
           "Primitives: `schedule_cron` registers a cron schedule and returns its id;\n"
           "`add_schedule` adds a fully formed schedule from a dict; `remove` removes\n"
           "silently and returns `True` if the id was present; `set_enabled` toggles\n"
           "the enabled flag; `list_schedules` returns a list of dicts.\n\n"
           "Concurrent calls from several Python threads are safe: the underlying\n"
           "scheduler holds its own locks.",
    .items = {scheduler_items, scheduler_slots},
});

const ClassSpec WorkflowSchedulerBuilderClass::spec = WorkflowSchedulerBuilderClass::make_spec({
    .name = "WorkflowSchedulerBuilder",
    .doc = "Builder returned by `WorkflowScheduler.builder()`.\n\n"
           "The engine builder's `dispatch_via`, `default_queue`, `on_fire`, `store` and\n"
           "`reload_interval` options are not exposed.\n\n"
           "Example:\n"
           "    scheduler = WorkflowScheduler.builder().build()",
    .items = {builder_items, {}},
});

bool register_workflow_scheduler_classes(PyObject* module) {
    // The chain stops at the first failure and returns false with that step's exception pending;
    // names added before it stay in the module. The base exception is added before the two classes
    // derived from it.
    return add_class<WorkflowSchedulerClass>(module) && add_class<WorkflowSchedulerBuilderClass>(module) &&
           add_exception(module, scheduler_error()) && add_exception(module, invalid_cron()) &&
           add_exception(module, schedule_not_found());
}

}  // namespace vantiro::py
