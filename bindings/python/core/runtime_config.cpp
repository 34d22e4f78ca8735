// RuntimeConfig: the settings a Runtime copies when it is built, and five
// deprecated settings that are accepted, warned about and never used.
#include <Python.h>

#include <array>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/text/number_text.hpp"
#include "base/text/quote.hpp"
#include "python/core/arguments.hpp"
#include "python/core/classes.hpp"
#include "python/core/durations.hpp"
#include "python/plumbing/arguments.hpp"
#include "python/plumbing/errors.hpp"
#include "python/plumbing/py_ref.hpp"

namespace vantiro::py {
namespace {

// Issues the DeprecationWarning for a setting that reaches nothing. Returns
// false with the exception when the warning machinery raises (warnings
// turned into errors).
bool warn_no_effect(const char* setting) {
    // Goes through Python's own `warnings.warn`, so the program's filters decide whether the
    // message is shown, dropped or raised. Native functions have no Python frame, so the warning
    // points at the Python line that touched the setting.
    PyRef warnings = PyRef::steal(PyImport_ImportModule("warnings"));
    if (!warnings) return false;
    const std::string message = fmt::format(
        "RuntimeConfig.{} has no effect and never had one: the underlying C++ field was declared but never "
        "read, and was removed in #2509. The value is kept on this object and reads back unchanged, but it "
        "reaches no runtime setting. Accepted for one minor cycle, removed in 5.0.0 \u2014 delete the argument. "
        "See the RuntimeConfig documentation for what actually controls resource limits, redaction and metrics.",
        setting);
    PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    if (!text) return false;
    // The result is a new reference to None on success and null when a filter turned the warning
    // into an exception. It matters only as that yes or no.
    PyRef done = PyRef::steal(
        PyObject_CallMethod(warnings.get(), "warn", "(OO)", text.get(), PyExc_DeprecationWarning));
    return static_cast<bool>(done);
}

// Takes the lower-case or the capitalised spelling and returns the lower-case one: "Strict" is
// stored as "strict", while "STRICT" is refused.
std::optional<std::string> normalize_connection_validation(const std::string& given) {
    // Serves the error text alone; the comparisons below decide. A new mode has to be added in
    // both places.
    static const std::array<std::string_view, 3> accepted = {"strict", "warn", "off"};
    if (given == "strict" || given == "Strict") return "strict";
    if (given == "warn" || given == "Warn") return "warn";
    if (given == "off" || given == "Off") return "off";
    raise_error(PyExc_ValueError,
                fmt::format("connection_validation must be one of {}, got {}",
                            base::debug_list({accepted.begin(), accepted.end()}), base::debug_quoted(given)));
    return std::nullopt;
}

// Takes the Python spelling or the name of the C++ enumerator. Whichever was given, the property
// reads back the Python spelling.
std::optional<core::ConditionalExecution> parse_conditional_execution(const std::string& given) {
    if (given == "skip" || given == "SkipBranches") return core::ConditionalExecution::SkipBranches;
    if (given == "evaluate_all" || given == "EvaluateAll") return core::ConditionalExecution::EvaluateAll;
    raise_error(PyExc_ValueError, fmt::format("conditional_execution must be one of {}, got {}",
                                              base::debug_list({"skip", "evaluate_all"}), base::debug_quoted(given)));
    return std::nullopt;
}

// A non-negative int (the interpreter's own TypeError / OverflowError
// otherwise), noted with the parameter.
std::optional<std::uint64_t> count_argument(PyObject* object, const char* parameter) {
    // `PyNumber_Index` takes ints and objects with `__index__` but no floats: 4.0 is a TypeError,
    // not 4. True is an int to Python and counts as 1.
    PyRef index = PyRef::steal(PyNumber_Index(object));
    if (!index) return note_argument(parameter), std::nullopt;
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    // The error value, 18446744073709551615 when unsigned, is also a valid count, so an error is
    // reported only if an exception is really pending.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return note_argument(parameter), std::nullopt;
    return static_cast<std::uint64_t>(value);
}

// An optional flag: missing or None stays unset.
bool optional_flag(PyObject* object, const char* parameter, std::optional<bool>& out) {
    // True means "no error", not "a flag was given": `out` is left as it was. The caller tells the
    // two apart by whether `out` holds a value.
    if (object == nullptr || object == Py_None) return true;
    std::optional<bool> flag = bool_argument(object, parameter);
    if (!flag) return false;
    out = *flag;
    return true;
}

// An optional number of seconds, checked for its type only.
bool optional_seconds(PyObject* object, const char* parameter, std::optional<double>& out) {
    if (object == nullptr || object == Py_None) return true;
    // Ints pass as well as floats, since `PyFloat_AsDouble` converts them. It also returns -1.0 on
    // failure, hence the test for a pending exception: a real -1.0 gets through here and is left
    // to `timeout_duration`.
    const double seconds = PyFloat_AsDouble(object);
    if (seconds == -1.0 && PyErr_Occurred()) return note_argument(parameter), false;
    out = seconds;
    return true;
}

// A timeout that cannot become an engine duration is refused, not stored.
bool timeout_duration(const std::optional<double>& seconds, const char* parameter,
                      std::optional<std::chrono::nanoseconds>& out) {
    // No timeout given: `out` keeps the engine's default.
    if (!seconds) return true;
    // A signed 64-bit count ends at about 9223372036.85 seconds. The limit is that number cut to
    // whole seconds and is itself refused: 9223372035.5 passes, 9223372036 does not.
    constexpr double kEngineLimitSeconds = 9223372036.0;  // nanoseconds in a signed 64-bit count
    if (seconds_problem(*seconds) != SecondsProblem::none || *seconds >= kEngineLimitSeconds) {
        raise_error(PyExc_ValueError,
                    fmt::format("RuntimeConfig.{} must be a non-negative number of seconds below {}, got {}", parameter,
                                base::plain_float_text(kEngineLimitSeconds), base::plain_float_text(*seconds)));
        // Has to follow the raise, as it adds the parameter to the exception that is already set.
        note_argument(parameter);
        return false;
    }
    // The engine counts in nanoseconds: 1.5 seconds becomes 1500000000.
    out = base::Duration::from_seconds(*seconds).to_chrono();
    return true;
}

// The order here fixes the indexes that `config_new` uses, from `args[0]` for `debug` to
// `args[10]` for `workflow_timeout`. A parameter put in the middle shifts those after it.
constexpr auto config_new_arguments = arguments(
    "RuntimeConfig", Parameter{"debug", "False"}, Parameter{"max_concurrent_nodes", "0"},
    Parameter{"enable_cycles", "False"}, Parameter{"conditional_execution", "\"skip\""},
    Parameter{"connection_validation", "None"}, Parameter{"enable_monitoring", "None"},
    Parameter{"enable_resource_limits", "None"}, Parameter{"enable_security", "None"},
    Parameter{"enable_audit", "None"}, Parameter{"node_timeout", "None"}, Parameter{"workflow_timeout", "None"});

// Works in two passes, types and then values, so a wrong type is reported before a wrong value
// whatever their order. With `conditional_execution="x"` and `node_timeout="y"` the error is the
// TypeError for the timeout.
std::optional<RuntimeConfigValue> config_new(const CallArgs& call) {
    PyObject* args[11];
    if (!extract_arguments(config_new_arguments, call, args)) return std::nullopt;

    // Types first, in parameter order.
    bool debug = false;
    // Only an omitted argument takes the default in the first four parameters; an explicit None
    // goes on to the conversion. From `args[4]` on, None counts as omitted.
    if (args[0] != nullptr) {
        std::optional<bool> flag = bool_argument(args[0], "debug");
        if (!flag) return std::nullopt;
        debug = *flag;
    }
    std::uint64_t max_concurrent_nodes = 0;
    if (args[1] != nullptr) {
        std::optional<std::uint64_t> count = count_argument(args[1], "max_concurrent_nodes");
        if (!count) return std::nullopt;
        max_concurrent_nodes = *count;
    }
    bool enable_cycles = false;
    if (args[2] != nullptr) {
        std::optional<bool> flag = bool_argument(args[2], "enable_cycles");
        if (!flag) return std::nullopt;
        enable_cycles = *flag;
    }
    // The default is kept as text so that given and default modes take the same way through
    // `parse_conditional_execution` below.
    std::string conditional_execution = "skip";
    if (args[3] != nullptr) {
        std::optional<std::string> given = str_argument(args[3], "conditional_execution");
        if (!given) return std::nullopt;
        conditional_execution = std::move(*given);
    }
    std::optional<std::string> connection_validation;
    if (args[4] != nullptr && args[4] != Py_None) {
        connection_validation = str_argument(args[4], "connection_validation");
        if (!connection_validation) return std::nullopt;
    }
    // Filled step by step and returned at the very end, so a failure at any point drops it whole
    // and no half-made config reaches Python.
    RuntimeConfigValue value;
    // The chain stops at the first failure, which keeps the errors in parameter order and leaves
    // exactly one exception set. These flags have no second pass, so they go straight into
    // `value`.
    if (!optional_flag(args[5], "enable_monitoring", value.enable_monitoring) ||
        !optional_flag(args[6], "enable_resource_limits", value.enable_resource_limits) ||
        !optional_flag(args[7], "enable_security", value.enable_security) ||
        !optional_flag(args[8], "enable_audit", value.enable_audit)) {
        return std::nullopt;
    }
    // Held as plain seconds for now; the range check belongs to the second pass.
    std::optional<double> node_timeout;
    std::optional<double> workflow_timeout;
    if (!optional_seconds(args[9], "node_timeout", node_timeout) ||
        !optional_seconds(args[10], "workflow_timeout", workflow_timeout)) {
        return std::nullopt;
    }

    // Then the values.
    std::optional<core::ConditionalExecution> mode = parse_conditional_execution(conditional_execution);
    if (!mode) return std::nullopt;
    if (connection_validation) {
        std::optional<std::string> canonical = normalize_connection_validation(*connection_validation);
        // An unknown mode raises its ValueError before the warning is issued, so the warning is
        // given for accepted values alone.
        if (!canonical || !warn_no_effect("connection_validation")) return std::nullopt;
        value.connection_validation = std::move(*canonical);
    }
    // Points at the fields filled above, so the table must come after them. Its order is the order
    // of the warnings.
    const std::pair<const char*, const std::optional<bool>*> deprecated[] = {
        {"enable_monitoring", &value.enable_monitoring},
        {"enable_resource_limits", &value.enable_resource_limits},
        {"enable_security", &value.enable_security},
        {"enable_audit", &value.enable_audit},
    };
    for (const auto& [setting, flag] : deprecated) {
        // Tests whether the flag was given, not whether it is true: `enable_audit=False` warns
        // too, while None and an omitted argument do not.
        if (flag->has_value() && !warn_no_effect(setting)) return std::nullopt;
    }

    value.engine.debug = debug;
    // 0 means automatic: the engine default stays.
    if (max_concurrent_nodes != 0) value.engine.max_concurrent_nodes = max_concurrent_nodes;
    value.engine.enable_cycles = enable_cycles;
    value.engine.conditional_execution = *mode;
    // Comes after the warnings: a call with `enable_audit=True` and `node_timeout=-1` first warns
    // and then raises the ValueError.
    if (!timeout_duration(node_timeout, "node_timeout", value.engine.node_timeout) ||
        !timeout_duration(workflow_timeout, "workflow_timeout", value.engine.workflow_timeout)) {
        return std::nullopt;
    }
    return value;
}

// --- properties -----------------------------------------------------------------

PyObject* optional_seconds_object(const std::optional<std::chrono::nanoseconds>& duration) {
    // The value comes back from whole nanoseconds, so digits finer than that in the number given
    // do not return.
    if (!duration) Py_RETURN_NONE;
    return PyFloat_FromDouble(base::Duration::from_chrono(*duration).as_seconds());
}

// The getters of the working settings read `engine`, the part a Runtime copies, and issue no
// warning.
PyObject* config_debug(const RuntimeConfigValue& v) { return PyBool_FromLong(v.engine.debug ? 1 : 0); }
PyObject* config_enable_cycles(const RuntimeConfigValue& v) { return PyBool_FromLong(v.engine.enable_cycles ? 1 : 0); }
// After construction with 0 this gives the engine's default, because the constructor left it in
// place. After assigning 0 to the property it gives 0.
PyObject* config_max_concurrent_nodes(const RuntimeConfigValue& v) {
    return PyLong_FromUnsignedLongLong(v.engine.max_concurrent_nodes);
}
// Every mode other than `EvaluateAll` reads as "skip", so a new enumerator needs its own case here
// as well as in the parser.
PyObject* config_conditional_execution(const RuntimeConfigValue& v) {
    return PyUnicode_FromString(v.engine.conditional_execution == core::ConditionalExecution::EvaluateAll
                                    ? "evaluate_all"
                                    : "skip");
}
PyObject* config_node_timeout(const RuntimeConfigValue& v) { return optional_seconds_object(v.engine.node_timeout); }
PyObject* config_workflow_timeout(const RuntimeConfigValue& v) {
    return optional_seconds_object(v.engine.workflow_timeout);
}

// Converts the argument before asking for exclusive access, so a wrong type leaves the object
// untouched and unclaimed. The other setters keep this order; the result is 0, or -1 with the
// exception set.
int set_debug(Receiver<RuntimeConfigClass>& self, PyObject* given) {
    std::optional<bool> flag = bool_argument(given, "debug");
    if (!flag) return -1;
    RuntimeConfigValue* v = self.exclusive();
    if (v == nullptr) return -1;
    v->engine.debug = *flag;
    return 0;
}
// Reaches Runtimes built after the change; those that exist hold their own copy of the settings.
int set_enable_cycles(Receiver<RuntimeConfigClass>& self, PyObject* given) {
    std::optional<bool> flag = bool_argument(given, "enable_cycles");
    if (!flag) return -1;
    RuntimeConfigValue* v = self.exclusive();
    if (v == nullptr) return -1;
    v->engine.enable_cycles = *flag;
    return 0;
}
// Stored as given: a Runtime built from a bound of 0 resolves it to the
// automatic value, as the constructor does.
int set_max_concurrent_nodes(Receiver<RuntimeConfigClass>& self, PyObject* given) {
    // Any unsigned 64-bit count is taken here. The engine's upper limit is checked when a Runtime
    // is built from this object.
    std::optional<std::uint64_t> count = count_argument(given, "max_concurrent_nodes");
    if (!count) return -1;
    RuntimeConfigValue* v = self.exclusive();
    if (v == nullptr) return -1;
    v->engine.max_concurrent_nodes = *count;
    return 0;
}

// The warning comes first, so where warnings are turned into errors even reading the property
// raises.
PyObject* config_connection_validation(const RuntimeConfigValue& v) {
    if (!warn_no_effect("connection_validation")) return nullptr;
    return PyUnicode_FromStringAndSize(v.connection_validation.data(),
                                       static_cast<Py_ssize_t>(v.connection_validation.size()));
}
int set_connection_validation(Receiver<RuntimeConfigClass>& self, PyObject* given) {
    std::optional<std::string> text = str_argument(given, "connection_validation");
    if (!text) return -1;
    std::optional<std::string> canonical = normalize_connection_validation(*text);
    // Warns before taking exclusive access because `warnings.warn` can run Python code, such as a
    // replaced `showwarning`, that may use this same object. If it raises, the old mode stays.
    if (!canonical || !warn_no_effect("connection_validation")) return -1;
    RuntimeConfigValue* v = self.exclusive();
    if (v == nullptr) return -1;
    v->connection_validation = std::move(*canonical);
    return 0;
}

// The four deprecated flags: warn on every read and write.
template <std::optional<bool> RuntimeConfigValue::*Flag>
struct DeprecatedFlag {
    // Has no general definition, just one per flag below. A new flag that lacks its own fails at
    // link time instead of warning under a wrong name.
    static const char* name;
    // A flag that was not given reads as False, so from Python it looks the same as one set to
    // False.
    static PyObject* get(const RuntimeConfigValue& v) {
        if (!warn_no_effect(name)) return nullptr;
        return PyBool_FromLong((v.*Flag).value_or(false) ? 1 : 0);
    }
    // Keeps the order of type check, warning, then exclusive access. It stores a definite value
    // each time, so a flag that was once assigned does not become unset again.
    static int set(Receiver<RuntimeConfigClass>& self, PyObject* given) {
        std::optional<bool> flag = bool_argument(given, name);
        if (!flag || !warn_no_effect(name)) return -1;
        RuntimeConfigValue* v = self.exclusive();
        if (v == nullptr) return -1;
        v->*Flag = *flag;
        return 0;
    }
};
using Monitoring = DeprecatedFlag<&RuntimeConfigValue::enable_monitoring>;
using ResourceLimits = DeprecatedFlag<&RuntimeConfigValue::enable_resource_limits>;
using Security = DeprecatedFlag<&RuntimeConfigValue::enable_security>;
using Audit = DeprecatedFlag<&RuntimeConfigValue::enable_audit>;
// These four definitions must stand before `config_items`, whose use of `get` and `set` needs them
// declared. The texts repeat the names in the constructor's table of deprecated flags.
template <>
const char* Monitoring::name = "enable_monitoring";
template <>
const char* ResourceLimits::name = "enable_resource_limits";
template <>
const char* Security::name = "enable_security";
template <>
const char* Audit::name = "enable_audit";

// Leaves out the deprecated settings and reads the fields directly, so printing a config issues no
// warning. fmt writes the flags in lower case, as in "enable_cycles=false".
PyObject* config_repr(const RuntimeConfigValue& v) {
    const std::string text =
        fmt::format("RuntimeConfig(debug={}, max_concurrent_nodes={}, enable_cycles={})", v.engine.debug,
                    v.engine.max_concurrent_nodes, v.engine.enable_cycles);
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

constexpr const char* kDeprecatedDoc = "Deprecated: has no effect; reading or writing it warns.";

// A writable property is a getter and a setter entered under the same name, with the doc text on
// the getter. The conditional mode and the two timeouts have no setter, so they stay as
// constructed.
const ClassItem config_items[] = {
    RuntimeConfigClass::getter<&config_debug>("debug", "Debug logging."),
    RuntimeConfigClass::setter<&set_debug>("debug", nullptr),
    RuntimeConfigClass::getter<&config_max_concurrent_nodes>("max_concurrent_nodes",
                                                             "Maximum parallel node executions (0 = automatic)."),
    RuntimeConfigClass::setter<&set_max_concurrent_nodes>("max_concurrent_nodes", nullptr),
    RuntimeConfigClass::getter<&config_enable_cycles>("enable_cycles", "Whether cyclic workflow graphs are allowed."),
    RuntimeConfigClass::setter<&set_enable_cycles>("enable_cycles", nullptr),
    RuntimeConfigClass::getter<&config_conditional_execution>("conditional_execution",
                                                              "\"skip\" or \"evaluate_all\" (read-only)."),
    RuntimeConfigClass::getter<&config_node_timeout>("node_timeout",
                                                     "Per-node timeout in seconds, or None (read-only)."),
    RuntimeConfigClass::getter<&config_workflow_timeout>("workflow_timeout",
                                                         "Total run timeout in seconds, or None (read-only)."),
    RuntimeConfigClass::getter<&config_connection_validation>("connection_validation", kDeprecatedDoc),
    RuntimeConfigClass::setter<&set_connection_validation>("connection_validation", nullptr),
    RuntimeConfigClass::getter<&Monitoring::get>("enable_monitoring", kDeprecatedDoc),
    RuntimeConfigClass::setter<&Monitoring::set>("enable_monitoring", nullptr),
    RuntimeConfigClass::getter<&ResourceLimits::get>("enable_resource_limits", kDeprecatedDoc),
    RuntimeConfigClass::setter<&ResourceLimits::set>("enable_resource_limits", nullptr),
    RuntimeConfigClass::getter<&Security::get>("enable_security", kDeprecatedDoc),
    RuntimeConfigClass::setter<&Security::set>("enable_security", nullptr),
    RuntimeConfigClass::getter<&Audit::get>("enable_audit", kDeprecatedDoc),
    RuntimeConfigClass::setter<&Audit::set>("enable_audit", nullptr),
};
const PyType_Slot config_slots[] = {
    RuntimeConfigClass::constructor<&config_new>(),
    RuntimeConfigClass::unary_slot<Py_tp_repr, &config_repr>(),
};

}  // namespace

// Not marked immutable, unlike Runtime, because the setters change the value in place through
// `exclusive()`. The argument declaration is the one `config_new` parses with.
const ClassSpec RuntimeConfigClass::spec = RuntimeConfigClass::make_spec({
    .name = "RuntimeConfig",
    .doc = "Configuration for the workflow runtime.\n\n"
           "Exposes the settings the runtime reads, plus five deprecated arguments kept for\n"
           "one minor cycle.\n\n"
           "Args:\n"
           "    debug: Enable debug logging (default False).\n"
           "    max_concurrent_nodes: Maximum parallel node execution (default 0 = automatic).\n"
           "    enable_cycles: Allow cyclic workflow graphs (default False).\n"
           "    conditional_execution: \"skip\" or \"evaluate_all\" (default \"skip\").\n"
           "    node_timeout: Per-node timeout in seconds (default None).\n"
           "    workflow_timeout: Total run timeout in seconds (default None).\n\n"
           "Deprecated (no effect, removed in 5.0.0; passing or reading one emits a\n"
           "`DeprecationWarning`): `connection_validation`, `enable_monitoring`,\n"
           "`enable_resource_limits`, `enable_security`, `enable_audit`. They were removed\n"
           "rather than wired because the behaviours they name (resource limits,\n"
           "classification redaction, metrics) are already unconditional, and gating them\n"
           "behind a flag that defaults to off would switch them off for every caller.",
    .constructor_arguments = config_new_arguments,
    .items = {config_items, config_slots},
});

}  // namespace vantiro::py
