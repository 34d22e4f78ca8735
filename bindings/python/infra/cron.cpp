// CronExpression, WorkflowSchedule and Scheduler: cron expressions, schedule
// records and a schedule table of their own. Nothing here reads a clock or
// fires a schedule.
#include <Python.h>

#include <memory>

#include <fmt/format.h>

#include "core/scheduler/cron_expression.hpp"
#include "core/scheduler/schedule_table.hpp"
#include "python/convert/value.hpp"
#include "python/core/arguments.hpp"
#include "python/infra/support.hpp"
#include "python/plumbing/arguments.hpp"
#include "python/plumbing/class_def.hpp"
#include "python/plumbing/registration.hpp"

namespace vantiro::py {
namespace {

// --- CronExpression ----------------------------------------------------------------------

struct CronValue {
    // Parsed form of the text field and the part that matches() reads; str and repr read the text
    // instead. cron_new sets both fields from the same string, and no function here changes one
    // afterwards, so the two stay in step.
    core::CronExpression expression;
    std::string text;  // as given to the constructor
};
struct CronClass : ClassDef<CronClass, CronValue> {
    // Declared here so that the class is complete for the functions and tables below, and defined
    // at the end of the file because its definition names cron_items and cron_slots.
    static const ClassSpec spec;
};

constexpr auto cron_new_arguments = arguments("CronExpression", "expr");

// An empty result means that a Python exception is already pending, either from the argument
// conversion or from the ValueError raised for text the parser refuses. No half-built CronValue
// leaves this function.
std::optional<CronValue> cron_new(const CallArgs& call) {
    std::optional<std::string> text = str_argument(cron_new_arguments, call);
    if (!text) return std::nullopt;
    auto parsed = core::CronExpression::parse(*text);
    if (!parsed) {
        // The scheduler error's text is "invalid cron expression: {parser message}".
        raise_error(PyExc_ValueError, parsed.error().to_string());
        return std::nullopt;
    }
    // The string is given up at this point, after parse has read it. Moving it any earlier would
    // leave the parser with a moved-from string.
    return CronValue{std::move(*parsed), std::move(*text)};
}

constexpr auto cron_matches_arguments = arguments("matches", "sec", "min", "hour", "day", "month", "dow");

// Converts the six arguments in parameter order and stops at the first that fails, so a call with
// several bad values reports the leftmost one. The index i links three things: the slot in args,
// the parameter name used in the error, and the slot in parts. Changing the order in
// cron_matches_arguments therefore means changing the order of the call to expression.matches as
// well.
PyObject* cron_matches(const CronValue& v, const CallArgs& call) {
    PyObject* args[6];
    if (!extract_arguments(cron_matches_arguments, call, args)) return nullptr;
    std::uint32_t parts[6];
    for (int i = 0; i < 6; ++i) {
        // Asks for an unsigned 32-bit number and passes no field-specific limit, so the ranges in
        // the method's doc are not applied at this step. A sec of 75 fits the type and goes on to
        // the expression like any other number.
        std::optional<std::uint32_t> part = u32_argument(args[i], cron_matches_arguments.parameters[i].name);
        if (!part) return nullptr;
        parts[i] = *part;
    }
    return PyBool_FromLong(v.expression.matches(parts[0], parts[1], parts[2], parts[3], parts[4], parts[5]) ? 1 : 0);
}

// Gives back the constructor's string unchanged rather than a text rebuilt from the parsed
// expression, so str(CronExpression(x)) equals x.
PyObject* cron_str(const CronValue& v) { return py_text(v.text); }
PyObject* cron_repr(const CronValue& v) { return py_text(fmt::format("CronExpression({})", quoted(v.text))); }

const ClassItem cron_items[] = {
    CronClass::method<&cron_matches>(cron_matches_arguments,
                                     "Check if the given time components match this expression.\n\n"
                                     "Args:\n"
                                     "    sec: Second (0-59).\n"
                                     "    min: Minute (0-59).\n"
                                     "    hour: Hour (0-23).\n"
                                     "    day: Day of month (1-31).\n"
                                     "    month: Month (1-12).\n"
                                     "    dow: Day of week (0=Sun, 6=Sat)."),
};
const PyType_Slot cron_slots[] = {
    CronClass::constructor<&cron_new>(),
    CronClass::unary_slot<Py_tp_str, &cron_str>(),
    CronClass::unary_slot<Py_tp_repr, &cron_repr>(),
};

// --- WorkflowSchedule ----------------------------------------------------------------------

struct ScheduleClass : ClassDef<ScheduleClass, core::WorkflowSchedule> {
    static const ClassSpec spec;
};

// An omitted enabled reaches schedule_new as a null pointer and leaves the field at the initial
// value core::WorkflowSchedule gives it. The "True" here is text that nothing in schedule_new
// reads, so it has to be kept in agreement with that initial value.
constexpr auto schedule_new_arguments = arguments("WorkflowSchedule", "schedule_id", "cron_expr", "workflow_hash",
                                                  Parameter{"enabled", "True"}, Parameter{"inputs", "None"});

// Builds the record field by field and returns it once every conversion has succeeded. The cron
// expression is stored as plain text and is not parsed here, so a WorkflowSchedule can exist with
// text that the CronExpression constructor would refuse.
std::optional<core::WorkflowSchedule> schedule_new(const CallArgs& call) {
    PyObject* args[5];
    if (!extract_arguments(schedule_new_arguments, call, args)) return std::nullopt;
    core::WorkflowSchedule schedule;
    // The targets are listed in the order of the first three parameters, because the loop uses one
    // index for the argument, its name and its destination. With i = 1, for example, the argument
    // cron_expr is written to schedule.cron_expr; swapping two entries would store the values
    // under the wrong fields without any error.
    std::string* texts[] = {&schedule.schedule_id, &schedule.cron_expr, &schedule.workflow_hash};
    for (int i = 0; i < 3; ++i) {
        std::optional<std::string> text = str_argument(args[i], schedule_new_arguments.parameters[i].name);
        if (!text) return std::nullopt;
        *texts[i] = std::move(*text);
    }
    // Null means that the caller left the argument out. An explicit False arrives as a real object
    // and goes through the conversion, so the two cases stay distinct.
    if (args[3] != nullptr) {
        std::optional<bool> enabled = bool_argument(args[3], "enabled");
        if (!enabled) return std::nullopt;
        schedule.enabled = *enabled;
    }
    // args[4] is passed on without a null test, which leaves the omitted case to the helper. An
    // empty optional here stands for a failed conversion, not for missing inputs, and ends the
    // construction.
    std::optional<core::ValueMap> inputs = optional_dict_argument(args[4], "inputs");
    if (!inputs) return std::nullopt;
    schedule.inputs = std::move(*inputs);
    return schedule;
}

PyObject* schedule_id(const core::WorkflowSchedule& s) { return py_text(s.schedule_id); }
PyObject* schedule_cron(const core::WorkflowSchedule& s) { return py_text(s.cron_expr); }
PyObject* schedule_hash(const core::WorkflowSchedule& s) { return py_text(s.workflow_hash); }
PyObject* schedule_enabled(const core::WorkflowSchedule& s) { return PyBool_FromLong(s.enabled ? 1 : 0); }
// Converts the stored map to a dict each time the attribute is read. The schedule is const here,
// so code that edits the dict it received does not change the schedule's inputs.
PyObject* schedule_inputs(const core::WorkflowSchedule& s) { return value_map_to_py_dict(s.inputs); }
// Serves both str and repr. The flag is a C++ bool formatted by fmt, so the text ends in
// enabled=true or enabled=false in lower case, unlike Python's own True and False.
PyObject* schedule_repr(const core::WorkflowSchedule& s) {
    return py_text(fmt::format("WorkflowSchedule({}, {}, enabled={})", quoted(s.schedule_id), quoted(s.cron_expr),
                               s.enabled));
}

const ClassItem schedule_items[] = {
    ScheduleClass::getter<&schedule_id>("schedule_id", "The schedule ID."),
    ScheduleClass::getter<&schedule_cron>("cron_expr", "The cron expression."),
    ScheduleClass::getter<&schedule_hash>("workflow_hash", "The workflow definition hash."),
    ScheduleClass::getter<&schedule_enabled>("enabled", "Whether this schedule is enabled."),
    ScheduleClass::getter<&schedule_inputs>("inputs", "The inputs as a dict."),
};
const PyType_Slot schedule_slots[] = {
    ScheduleClass::constructor<&schedule_new>(),
    ScheduleClass::unary_slot<Py_tp_str, &schedule_repr>(),
    ScheduleClass::unary_slot<Py_tp_repr, &schedule_repr>(),
};

// --- Scheduler ---------------------------------------------------------------------------------

// The table has its own lock, so every method needs only a shared borrow.
struct SchedulerValue {
    // The pointer keeps the table at one address while the SchedulerValue around it is moved out
    // of scheduler_new. It also lets functions that take a const SchedulerValue call the table's
    // modifying operations, since a const unique_ptr does not make its target const.
    std::unique_ptr<core::WorkflowScheduler> table;
};
struct SchedulerClass : ClassDef<SchedulerClass, SchedulerValue> {
    static const ClassSpec spec;
};

constexpr ArgumentSpec scheduler_new_arguments{"Scheduler"};

std::optional<SchedulerValue> scheduler_new(const CallArgs& call) {
    // The spec has no parameters and there is nowhere to store any, so this call is here to turn
    // away arguments given to Scheduler().
    if (!extract_arguments(scheduler_new_arguments, call, {})) return std::nullopt;
    return SchedulerValue{std::make_unique<core::WorkflowScheduler>()};
}

constexpr auto scheduler_add_arguments = arguments("add", "schedule");

// Takes a WorkflowSchedule value out of the Python object and moves that value into the table. The
// caller's object keeps its own contents, so a later set_enabled on the table is not reflected in
// it.
PyObject* scheduler_add(const SchedulerValue& v, const CallArgs& call) {
    PyObject* arg = single_argument(scheduler_add_arguments, call);
    if (arg == nullptr) return nullptr;
    std::optional<core::WorkflowSchedule> schedule = ScheduleClass::copy_out(arg);
    // The conversion has already set an exception. note_argument adds the parameter name to it and
    // also supplies the null result that reports failure to Python.
    if (!schedule) return note_argument("schedule");
    auto added = v.table->add_schedule(std::move(*schedule));
    if (!added)
        return raise_error(PyExc_ValueError, fmt::format("failed to add schedule: {}", added.error().to_string()));
    Py_RETURN_NONE;
}

constexpr auto scheduler_remove_arguments = arguments("remove", "schedule_id");

PyObject* scheduler_remove(const SchedulerValue& v, const CallArgs& call) {
    std::optional<std::string> id = str_argument(scheduler_remove_arguments, call);
    if (!id) return nullptr;
    // An id that is not in the table gives False, not an exception, so removing twice is harmless
    // to the caller. Whatever else the table returns for a removed entry is dropped; its presence
    // is all that counts.
    return PyBool_FromLong(v.table->remove(*id).has_value() ? 1 : 0);
}

constexpr auto scheduler_set_enabled_arguments = arguments("set_enabled", "schedule_id", "enabled");

// Both arguments are converted before the table is called, so a bad enabled value leaves the
// schedule as it was. Unlike remove, a refusal by the table becomes a ValueError.
PyObject* scheduler_set_enabled(const SchedulerValue& v, const CallArgs& call) {
    PyObject* args[2];
    if (!extract_arguments(scheduler_set_enabled_arguments, call, args)) return nullptr;
    std::optional<std::string> id = str_argument(args[0], "schedule_id");
    if (!id) return nullptr;
    std::optional<bool> enabled = bool_argument(args[1], "enabled");
    if (!enabled) return nullptr;
    auto set = v.table->set_enabled(*id, *enabled);
    if (!set) return raise_error(PyExc_ValueError, set.error().to_string());
    Py_RETURN_NONE;
}

PyObject* scheduler_count(const SchedulerValue& v) { return PyLong_FromSize_t(v.table->schedule_count()); }
// Backs len() with the same count that schedule_count() returns. Since scheduler_slots has no
// truth slot, Python falls back on the length, and a Scheduler with no schedules tests false;
// callers that mean "is there a scheduler" should compare with None.
Py_ssize_t scheduler_length(const SchedulerValue& v) { return static_cast<Py_ssize_t>(v.table->schedule_count()); }

// Wraps each schedule from the table in a Python object of its own. The list shows the table at
// the time of the call, so later add, remove or set_enabled calls do not alter a list already
// handed out.
PyObject* scheduler_list(const SchedulerValue& v) {
    return py_list_of(v.table->list_schedules(),
                      [](core::WorkflowSchedule s) { return ScheduleClass::wrap(std::move(s)); });
}

PyObject* scheduler_stop(const SchedulerValue& v) {
    v.table->stop();
    Py_RETURN_NONE;
}

PyObject* scheduler_repr(const SchedulerValue& v) {
    return py_text(fmt::format("Scheduler(schedules={})", v.table->schedule_count()));
}

const ClassItem scheduler_items[] = {
    SchedulerClass::method<&scheduler_add>(scheduler_add_arguments,
                                           "Adds a workflow schedule."),
    SchedulerClass::method<&scheduler_remove>(scheduler_remove_arguments,
                                              "Removes a schedule by its ID. Returns True if found and removed."),
    SchedulerClass::method<&scheduler_set_enabled>(scheduler_set_enabled_arguments,
                                                   "Enables or disables a schedule."),
    SchedulerClass::method<&scheduler_count>("schedule_count",
                                             "Returns the number of registered schedules."),
    SchedulerClass::method<&scheduler_list>("list_schedules",
                                            "Returns a list of all registered schedules."),
    SchedulerClass::method<&scheduler_stop>("stop",
                                            "Stops the scheduler background task."),
};
const PyType_Slot scheduler_slots[] = {
    SchedulerClass::constructor<&scheduler_new>(),
    SchedulerClass::length_slot<&scheduler_length>(),
    SchedulerClass::unary_slot<Py_tp_repr, &scheduler_repr>(),
};

}  // namespace

// Joins the argument spec, the method table and the slots declared above. It stays below those
// tables because objects in one source file are initialised in the order of their definitions.
const ClassSpec CronClass::spec = CronClass::make_spec({
    .name = "CronExpression",
    .doc = "A parsed cron expression for matching against timestamps.\n\n"
           "Six fields, second first: second, minute, hour, day of month, month,\n"
           "day of week.",
    .constructor_arguments = cron_new_arguments,
    .immutable = true,
    .items = {cron_items, cron_slots},
});

const ClassSpec ScheduleClass::spec = ScheduleClass::make_spec({
    .name = "WorkflowSchedule",
    .doc = "A scheduled workflow execution definition.",
    .constructor_arguments = schedule_new_arguments,
    .immutable = true,
    .items = {schedule_items, schedule_slots},
});

const ClassSpec SchedulerClass::spec = SchedulerClass::make_spec({
    .name = "Scheduler",
    .doc = "A lightweight cron-based workflow scheduler.\n\n"
           "Holds a table of workflow schedules. It starts no background task and\n"
           "fires no schedule by itself.",
    .constructor_arguments = scheduler_new_arguments,
    .items = {scheduler_items, scheduler_slots},
});

// These three functions stand outside the unnamed namespace and so can be called from other source
// files, while the classes they register stay private to this one.
bool add_cron_expression_class(PyObject* module) { return add_class<CronClass>(module); }
bool add_workflow_schedule_class(PyObject* module) { return add_class<ScheduleClass>(module); }
bool add_scheduler_class(PyObject* module) { return add_class<SchedulerClass>(module); }

}  // namespace vantiro::py
