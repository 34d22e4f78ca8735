// StrictMode and LoggingConfig: pre-flight checks of a record against its
// model (no database touched), and the query-logging presets with the event
// announcing one.
#include <Python.h>

#include <atomic>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/text/quote.hpp"
#include "python/convert/value.hpp"
#include "python/core/arguments.hpp"
#include "python/plumbing/registration.hpp"
#include "python/tarnwell/models.hpp"
#include "python/tarnwell/support.hpp"
#include "python/tarnwell/tarnwell_areas.hpp"
#include "tarnwell/diagnostics/logging_config.hpp"
#include "tarnwell/validation/strict_mode.hpp"

namespace vantiro::py::tarnwell_py {
namespace {

// --- StrictMode -------------------------------------------------------------------------------

// Switched by enable() and disable(); nothing else reads it.
std::atomic<bool> g_strict_mode{false};

// Empty because the switch is g_strict_mode at namespace level: it belongs to the process and not
// to an object, so all callers share one setting.
struct StrictModeValue {};
struct StrictModeClass : ClassDef<StrictModeClass, StrictModeValue> {
    static const ClassSpec spec;
};

constexpr auto enable_arguments = arguments("enable");
PyObject* strict_enable(const CallArgs& call) {
    // There is nothing to store, hence the empty target, but the call is still checked against the
    // specification before the flag is touched.
    if (!extract_arguments(enable_arguments, call, {})) return nullptr;
    // Relaxed order is enough, since the flag stands alone: no other data is published with it
    // that a reader would have to see as well.
    g_strict_mode.store(true, std::memory_order_relaxed);
    Py_RETURN_NONE;
}
constexpr auto disable_arguments = arguments("disable");
PyObject* strict_disable(const CallArgs& call) {
    if (!extract_arguments(disable_arguments, call, {})) return nullptr;
    g_strict_mode.store(false, std::memory_order_relaxed);
    Py_RETURN_NONE;
}
constexpr auto is_enabled_arguments = arguments("is_enabled");
PyObject* strict_is_enabled(const CallArgs& call) {
    if (!extract_arguments(is_enabled_arguments, call, {})) return nullptr;
    return PyBool_FromLong(g_strict_mode.load(std::memory_order_relaxed));
}

// The shared body of both checks. Insert picks the validator at compile time, while the
// specification comes in as an argument because it also names the method in argument errors. The
// flag g_strict_mode is not consulted, so the check runs in full even after disable().
template <bool Insert>
PyObject* strict_validate(const ArgumentSpec& spec, const CallArgs& call) {
    PyObject* a[2] = {};
    if (!extract_arguments(spec, call, a)) return nullptr;
    // The model is used in place and not copied, so the guard has to live until the validator has
    // returned. Declared at function level, it also covers the conversion of the dict in between.
    BorrowGuard guard;
    const tarnwell::ModelDefinition* model = ModelDefinitionClass::shared_argument(a[0], guard);
    if (model == nullptr) return note_argument("model");
    // PyDict_Check accepts subclasses of dict but no other mappings. A list, for example, is
    // refused with the text "'list' object is not an instance of 'dict'", and note_argument then
    // adds which argument was meant.
    if (!PyDict_Check(a[1])) {
        PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'dict'", Py_TYPE(a[1])->tp_name);
        return note_argument("data");
    }
    // The whole record is converted before any check against the model, so a value that cannot be
    // converted is reported as a fault of the data argument and not as a failed validation.
    auto data = py_dict_to_value_map(a[1]);
    if (!data) return note_argument("data");
    auto checked = Insert ? tarnwell::validate_insert(*model, *data) : tarnwell::validate_update(*model, *data);
    // The outcome is told by exception only: a record that passes returns None, so a caller must
    // not test the return value.
    if (!checked) return raise_prefixed("strict validation failed: ", checked.error());
    Py_RETURN_NONE;
}
constexpr auto validate_insert_arguments = arguments("validate_insert", "model", "data");
// The template flag and the specification are chosen separately here and must match; with the
// wrong pair, the insert check would run under the update method's name, or the reverse.
PyObject* strict_validate_insert(const CallArgs& call) { return strict_validate<true>(validate_insert_arguments, call); }
constexpr auto validate_update_arguments = arguments("validate_update", "model", "data");
PyObject* strict_validate_update(const CallArgs& call) { return strict_validate<false>(validate_update_arguments, call); }

const ClassItem strict_items[] = {
    StrictModeClass::static_method<&strict_enable>(enable_arguments, "Switch the process-wide strict-mode flag on."),
    StrictModeClass::static_method<&strict_disable>(disable_arguments, "Switch the process-wide strict-mode flag off."),
    StrictModeClass::static_method<&strict_is_enabled>(is_enabled_arguments, "The strict-mode flag as last set."),
    StrictModeClass::static_method<&strict_validate_insert>(validate_insert_arguments,
                                                            "Check a record for an insert into the model; raises."),
    StrictModeClass::static_method<&strict_validate_update>(validate_update_arguments,
                                                            "Check a patch for an update of the model; raises."),
};

// --- LoggingConfig ----------------------------------------------------------------------------

struct LoggingConfigClass : ClassDef<LoggingConfigClass, tarnwell::LoggingConfig> {
    // The Python object holds a tarnwell::LoggingConfig directly, with no struct of its own around
    // it, so the getters and apply take that type as it is.
    static const ClassSpec spec;
};

constexpr auto production_arguments = arguments("production");
// Like the other presets, builds a new Python object on each call, so there is no shared instance
// behind the name.
PyObject* logging_production(const CallArgs& call) {
    if (!extract_arguments(production_arguments, call, {})) return nullptr;
    return LoggingConfigClass::wrap(tarnwell::LoggingConfig::production());
}
constexpr auto development_arguments = arguments("development");
PyObject* logging_development(const CallArgs& call) {
    if (!extract_arguments(development_arguments, call, {})) return nullptr;
    return LoggingConfigClass::wrap(tarnwell::LoggingConfig::development());
}
constexpr auto quiet_arguments = arguments("quiet");
PyObject* logging_quiet(const CallArgs& call) {
    if (!extract_arguments(quiet_arguments, call, {})) return nullptr;
    return LoggingConfigClass::wrap(tarnwell::LoggingConfig::quiet());
}

constexpr auto custom_arguments =
    arguments("custom", Parameter{"log_queries", "True"}, Parameter{"log_results", "False"},
              Parameter{"log_timing", "True"}, Parameter{"level", "\"debug\""});
// Takes its arguments in the order flags, then level, and leaves the judgement of the level to
// LoggingConfig::custom.
PyObject* logging_custom(const CallArgs& call) {
    PyObject* a[4] = {};
    if (!extract_arguments(custom_arguments, call, a)) return nullptr;
    // These values and the level below are the real defaults; the texts in custom_arguments only
    // state them, so both must be changed together. The order is that of names and of the first
    // three parameters.
    bool flags[3] = {true, false, true};
    const char* names[3] = {"log_queries", "log_results", "log_timing"};
    for (int i = 0; i < 3; ++i) {
        // A left-out flag keeps its default. custom(log_results=True) skips i = 0 and i = 2, sets
        // flags[1], and ends with true, true, true and the level "debug".
        if (a[i] == nullptr) continue;
        auto flag = bool_argument(a[i], names[i]);
        if (!flag) return nullptr;
        flags[i] = *flag;
    }
    std::string level = "debug";
    if (a[3] != nullptr) {
        auto text = str_argument(a[3], "level");
        if (!text) return nullptr;
        level = std::move(*text);
    }
    // The level comes first here although it is the last parameter in Python, and the three flags
    // follow in their own order. They are all bool, so swapping two of them would still compile
    // and go unnoticed.
    auto config = tarnwell::LoggingConfig::custom(level, flags[0], flags[1], flags[2]);
    // The error is already a finished text, so it is raised as a ValueError without a prefix,
    // unlike the validation errors above.
    if (!config) return raise_error(PyExc_ValueError, config.error());
    return LoggingConfigClass::wrap(*config);
}

// Passes the configuration on without changing the object, so it can be applied again, and each
// call goes through to LoggingConfig::apply.
PyObject* logging_apply(const tarnwell::LoggingConfig& v) {
    tarnwell::LoggingConfig::apply(v);
    Py_RETURN_NONE;
}
PyObject* logging_queries(const tarnwell::LoggingConfig& v) { return PyBool_FromLong(v.log_queries); }
PyObject* logging_results(const tarnwell::LoggingConfig& v) { return PyBool_FromLong(v.log_results); }
PyObject* logging_timing(const tarnwell::LoggingConfig& v) { return PyBool_FromLong(v.log_timing); }
PyObject* logging_preset(const tarnwell::LoggingConfig& v) { return text_to_py(v.preset); }
// Prints the flags in Python's spelling and the preset in quotes. With the defaults of custom the
// flags read queries=True, results=False, timing=True. The level is not part of the text, so two
// configurations that differ only there look the same.
PyObject* logging_repr(const tarnwell::LoggingConfig& v) {
    auto flag = [](bool b) { return b ? "True" : "False"; };
    return text_to_py(fmt::format("LoggingConfig(preset={}, queries={}, results={}, timing={})",
                                  base::debug_quoted(v.preset), flag(v.log_queries), flag(v.log_results),
                                  flag(v.log_timing)));
}

// The level has no getter either, and the field preset appears in Python as preset_name.
const ClassItem logging_items[] = {
    LoggingConfigClass::static_method<&logging_production>(production_arguments,
                                                           "Errors only; no queries, results or timings."),
    LoggingConfigClass::static_method<&logging_development>(development_arguments,
                                                            "Debug level; queries, results and timings."),
    LoggingConfigClass::static_method<&logging_quiet>(quiet_arguments, "Errors only, as production."),
    LoggingConfigClass::static_method<&logging_custom>(custom_arguments, "A configuration of your own."),
    LoggingConfigClass::method<&logging_apply>("apply", "Announce this configuration as one diagnostic event."),
    LoggingConfigClass::getter<&logging_queries>("log_queries", nullptr),
    LoggingConfigClass::getter<&logging_results>("log_results", nullptr),
    LoggingConfigClass::getter<&logging_timing>("log_timing", nullptr),
    LoggingConfigClass::getter<&logging_preset>("preset_name", nullptr),
};
const PyType_Slot logging_slots[] = {
    LoggingConfigClass::unary_slot<Py_tp_repr, &logging_repr>(),
};

}  // namespace

const ClassSpec StrictModeClass::spec = StrictModeClass::make_spec({
    .name = "StrictMode",
    .doc = "Pre-flight checks of records against their model definitions.",
    .immutable = true,
    .items = {strict_items, {}},
});
// Has a repr slot but no constructor slot, so Python code gets its objects from the four static
// methods.
const ClassSpec LoggingConfigClass::spec = LoggingConfigClass::make_spec({
    .name = "LoggingConfig",
    .doc = "A setup of the database framework's query logging.",
    .immutable = true,
    .items = {logging_items, logging_slots},
});

namespace {
const NamedClass kStrictLoggingClasses[] = {
    {"LoggingConfig", &add_class<LoggingConfigClass>},
    {"StrictMode", &add_class<StrictModeClass>},
};
}  // namespace
// Returns a view of the static table above, which stays valid for the life of the program; a class
// left out of that table is not offered through this function.
std::span<const NamedClass> strict_logging_classes() { return kStrictLoggingClasses; }

}  // namespace vantiro::py::tarnwell_py
