// DebugAgent and ErrorEnhancer: what an operation on a model would send,
// checked without running it, and errors turned into causes and fixes.
// Nothing here touches the database.
#include <Python.h>

#include "base/async/runtime.hpp"

#include <optional>
#include <string>

#include "python/convert/value.hpp"
#include "python/core/arguments.hpp"
#include "python/plumbing/class_def.hpp"
#include "python/plumbing/py_ref.hpp"
#include "python/plumbing/registration.hpp"
#include "python/tarnwell/engine_run.hpp"
#include "python/tarnwell/support.hpp"
#include "python/tarnwell/tarnwell_areas.hpp"
#include "tarnwell/diagnostics/debug_agent.hpp"
#include "tarnwell/diagnostics/error_enhancer.hpp"
#include "tarnwell/schema/health.hpp"
#include "tarnwell/tarnwell.hpp"

namespace vantiro::py::tarnwell_py {
namespace {

using tarnwell::TarnWellError;
using tarnwell::TarnWellErrorKind;


// --- DebugAgent -------------------------------------------------------------------------------

struct AgentValue {
    // Shared ownership keeps the engine alive when the Python TarnWell object is collected before
    // the agent. It is still the same engine, so closing it through that object is seen here too.
    std::shared_ptr<tarnwell::TarnWell> engine;
    // A share of the connection object's runtime, for health_check.
    async::GuardedRuntime runtime;
};
struct DebugAgentClass : ClassDef<DebugAgentClass, AgentValue> {
    static const ClassSpec spec;
};

constexpr auto agent_new_arguments = arguments("DebugAgent", "tarnwell");
// tarnwell_engine_and_runtime returns the engine and fills `runtime` with a share of its own. The
// agent therefore holds no borrow on the TarnWell object once construction ends, and that object
// can be used or dropped freely.
std::optional<AgentValue> agent_new(const CallArgs& call) {
    PyObject* a[1] = {};
    if (!extract_arguments(agent_new_arguments, call, a)) return std::nullopt;
    async::GuardedRuntime runtime;
    auto engine = tarnwell_engine_and_runtime(a[0], "tarnwell", runtime);
    if (!engine) return std::nullopt;
    return AgentValue{std::move(engine), std::move(runtime)};
}

// model_name, operation, data and tenant_id of explain_query and dry_run.
struct OperationArgs {
    // The members own their text and data. The Python arguments are not needed after
    // operation_args returns, and the explain and dry-run calls work on these copies.
    std::string model;
    std::string operation;
    core::ValueMap data;
    std::optional<std::string> tenant;
};
// Converts in signature order and stops at the first failure with a Python error set, so with
// several bad arguments the leftmost one is reported. The caller supplies the spec, which must
// list model_name, operation, data and tenant_id in that order because they are read by position.
// The operation text is not checked here; the engine functions judge it.
std::optional<OperationArgs> operation_args(const ArgumentSpec& spec, const CallArgs& call) {
    PyObject* a[4] = {};
    if (!extract_arguments(spec, call, a)) return std::nullopt;
    OperationArgs out;
    auto model = str_argument(a[0], "model_name");
    if (!model) return std::nullopt;
    auto operation = str_argument(a[1], "operation");
    if (!operation) return std::nullopt;
    // The type is tested by hand so that the message can name the actual type, and note_argument
    // then ties it to `data`. A mapping that is not a dict is refused.
    if (!PyDict_Check(a[2])) {
        PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'dict'", Py_TYPE(a[2])->tp_name);
        return note_argument("data"), std::nullopt;
    }
    auto data = py_dict_to_value_map(a[2]);
    if (!data) return note_argument("data"), std::nullopt;
    if (!optional_str_argument(a[3], "tenant_id", out.tenant)) return std::nullopt;
    out.model = std::move(*model);
    out.operation = std::move(*operation);
    out.data = std::move(*data);
    return out;
}

constexpr auto explain_arguments =
    arguments("explain_query", "model_name", "operation", "data", Parameter{"tenant_id", "None"});
// Needs only the model registry and the arguments, so the agent's runtime is not involved. A
// refusal from explain_operation becomes a Python exception with the method's name in front, and a
// success becomes a dict with sql, params and estimated_rows.
PyObject* agent_explain(const AgentValue& v, const CallArgs& call) {
    auto args = operation_args(explain_arguments, call);
    if (!args) return nullptr;
    auto e = tarnwell::explain_operation(v.engine->model_registry(), args->model, args->data, args->operation,
                                         args->tenant);
    if (!e) return raise_prefixed("explain_query failed: ", e.error());
    // The chain stops at the first entry that fails, and the PyRef then drops the half-filled
    // dict. set_item is given freshly created references. A plan without a row estimate is
    // reported as 1 row, so callers cannot tell that from a real estimate of 1.
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict || !set_item(dict.get(), "sql", text_to_py(e->sql)) ||
        !set_item(dict.get(), "params", texts_to_py(e->params)) ||
        !set_item(dict.get(), "estimated_rows", PyLong_FromUnsignedLongLong(e->estimated_rows.value_or(1))))
        return nullptr;
    return dict.release();
}

constexpr auto dry_run_arguments = arguments("dry_run", "model_name", "operation", "data", Parameter{"tenant_id", "None"});
// There are two kinds of negative answer. An error from dry_run_operation raises, while a check
// that ran and found the operation invalid returns normally with `valid` set to False and the
// details in `warnings`.
PyObject* agent_dry_run(const AgentValue& v, const CallArgs& call) {
    auto args = operation_args(dry_run_arguments, call);
    if (!args) return nullptr;
    auto r = tarnwell::dry_run_operation(v.engine->model_registry(), args->model, args->data, args->operation,
                                         args->tenant);
    if (!r) return raise_prefixed("dry_run failed: ", r.error());
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict || !set_item(dict.get(), "valid", PyBool_FromLong(r->valid)) ||
        !set_item(dict.get(), "sql", text_to_py(r->sql)) || !set_item(dict.get(), "params", texts_to_py(r->params)) ||
        !set_item(dict.get(), "warnings", texts_to_py(r->warnings)))
        return nullptr;
    return dict.release();
}

constexpr auto diagnose_arguments = arguments("diagnose", "error_message");
// Combines two views of one error: error_root_cause reads the error alone, while enhance_error
// also sees the context, in which only the connection URL is set here. The error object is kept in
// a named constant because both calls need it.
PyObject* agent_diagnose(const AgentValue& v, const CallArgs& call) {
    auto message = str_argument(diagnose_arguments, call);
    if (!message) return nullptr;
    // A message from Python is read as a query-building error whatever it says.
    const TarnWellError error = TarnWellError::query_build(std::move(*message));
    tarnwell::ErrorContext context;
    context.connection_url = v.engine->config().database_url;
    tarnwell::EnhancedError enhanced = tarnwell::enhance_error(error, context);
    PyRef dict = PyRef::steal(PyDict_New());
    // The suggestion is optional, so a general text takes its place; `suggested_fix` is thus a
    // string and not None. ErrorEnhancer.enhance differs here and passes a missing suggestion on
    // through optional_text_to_py.
    if (!dict || !set_item(dict.get(), "root_cause", text_to_py(tarnwell::error_root_cause(error))) ||
        !set_item(dict.get(), "details", text_to_py(enhanced.context)) ||
        !set_item(dict.get(), "suggested_fix",
                  text_to_py(enhanced.suggestion ? *enhanced.suggestion
                                                 : "Review the error message and check your TarnWell configuration.")))
        return nullptr;
    return dict.release();
}

// The result has two layers. An empty `report` means the run itself did not complete and the
// Python error is already set; an error inside it came from the health check and still has to be
// raised with its prefix. Only after both tests may `(*report)->` be used.
PyObject* agent_health_check(const AgentValue& v) {
    auto report = run_on_engine(v.runtime, v.engine, tarnwell::DebugAgent::health_check(v.engine));
    if (!report) return nullptr;
    if (!*report) return raise_prefixed("health_check failed: ", report->error());
    PyRef tables = PyRef::steal(PyList_New(0));
    if (!tables) return nullptr;
    for (const auto& t : (*report)->tables) {
        // Each table gets its own dict. PyList_Append takes its own reference, so `entry` may
        // release its reference at the end of each pass. A missing row count becomes None, with
        // Py_NewRef so that both branches give set_item an owned reference.
        PyRef entry = PyRef::steal(PyDict_New());
        if (!entry || !set_item(entry.get(), "name", text_to_py(t.name)) ||
            !set_item(entry.get(), "exists", PyBool_FromLong(t.exists)) ||
            !set_item(entry.get(), "row_count",
                      t.row_count ? PyLong_FromLongLong(*t.row_count) : Py_NewRef(Py_None)) ||
            !set_item(entry.get(), "issues", texts_to_py(t.issues)) || PyList_Append(tables.get(), entry.get()) != 0)
            return nullptr;
    }
    // tables.release() hands the finished list over to set_item. It is evaluated only if the
    // entries before it succeeded; on an earlier failure `tables` still owns the list and frees
    // it.
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict || !set_item(dict.get(), "connected", PyBool_FromLong((*report)->connected)) ||
        !set_item(dict.get(), "tables", tables.release()) ||
        !set_item(dict.get(), "issues", texts_to_py((*report)->issues)))
        return nullptr;
    return dict.release();
}

PyObject* agent_repr(const AgentValue&) { return text_to_py("DebugAgent()"); }

const ClassItem agent_items[] = {
    DebugAgentClass::method<&agent_explain>(explain_arguments,
                                            "The SQL statement and parameters an operation on a model would run."),
    DebugAgentClass::method<&agent_dry_run>(dry_run_arguments,
                                            "Check an operation against its model without running it."),
    DebugAgentClass::method<&agent_diagnose>(diagnose_arguments, "Root cause, details and a fix for an error message."),
    DebugAgentClass::method<&agent_health_check>("health_check",
                                                 "The registered models' tables against the live database."),
};
const PyType_Slot agent_slots[] = {
    DebugAgentClass::constructor<&agent_new>(),
    DebugAgentClass::unary_slot<Py_tp_repr, &agent_repr>(),
};

// --- ErrorEnhancer ----------------------------------------------------------------------------

struct EnhancerValue {};
struct ErrorEnhancerClass : ClassDef<ErrorEnhancerClass, EnhancerValue> {
    static const ClassSpec spec;
};

// The kind a message names, by the first of these it contains.
TarnWellErrorKind kind_of_message(std::string_view m) {
    // The match is a case-sensitive substring search, and the order of the tests decides when
    // several words occur. "url not found" gives NotFound, since that test precedes the one for
    // "url". "Duplicate key" with a capital D matches none of them and falls through to
    // QueryBuild.
    auto has = [&](std::string_view part) { return m.find(part) != std::string_view::npos; };
    if (has("not found")) return TarnWellErrorKind::NotFound;
    if (has("conflict") || has("duplicate")) return TarnWellErrorKind::Conflict;
    if (has("configuration") || has("url")) return TarnWellErrorKind::Config;
    if (has("model definition")) return TarnWellErrorKind::ModelDefinition;
    return TarnWellErrorKind::QueryBuild;
}

constexpr auto enhance_arguments =
    arguments("enhance", "error_message", Parameter{"model", "None"}, Parameter{"table", "None"},
              Parameter{"sql", "None"}, Parameter{"known_columns", "None"});
// Works on its arguments alone, without an engine. The optional model, table, sql and
// known_columns fill the ErrorContext that enhance_error receives, and those left out keep the
// context's defaults.
PyObject* enhancer_enhance(const CallArgs& call) {
    PyObject* a[5] = {};
    if (!extract_arguments(enhance_arguments, call, a)) return nullptr;
    auto message = str_argument(a[0], "error_message");
    if (!message) return nullptr;
    tarnwell::ErrorContext context;
    if (!optional_str_argument(a[1], "model", context.model) || !optional_str_argument(a[2], "table", context.table) ||
        !optional_str_argument(a[3], "sql", context.sql))
        return nullptr;
    if (given(a[4])) {
        // Any sequence of str, but not a str itself.
        if (PyUnicode_Check(a[4])) {
            // A str is itself a sequence, so without this test "id" would be taken as the two
            // columns "i" and "d".
            PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
            return note_argument("known_columns");
        }
        // PySequence_Fast returns a list or tuple as it is, with a new reference, and collects
        // other iterables into a list. The items read below are borrowed from `seq`, so it must
        // stay alive for the whole loop.
        PyRef seq = PyRef::steal(PySequence_Fast(a[4], "known_columns must be a sequence of str"));
        if (!seq) return note_argument("known_columns");
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
        for (Py_ssize_t i = 0; i < n; ++i) {
            auto column = str_argument(PySequence_Fast_GET_ITEM(seq.get(), i), "known_columns");
            if (!column) return nullptr;
            context.known_columns.push_back(std::move(*column));
        }
    }
    // The kind has to be worked out before the next statement moves the message into the error.
    const TarnWellErrorKind kind = kind_of_message(*message);
    const TarnWellError error = TarnWellError::make(kind, std::move(*message));
    tarnwell::EnhancedError e = tarnwell::enhance_error(error, context);
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict || !set_item(dict.get(), "original_message", text_to_py(e.original_message)) ||
        !set_item(dict.get(), "context", text_to_py(e.context)) ||
        !set_item(dict.get(), "suggestion", optional_text_to_py(e.suggestion)))
        return nullptr;
    return dict.release();
}

const ClassItem enhancer_items[] = {
    ErrorEnhancerClass::static_method<&enhancer_enhance>(
        enhance_arguments, "An error message with its context and a suggested fix, as a dict."),
};

}  // namespace

// The same argument spec serves as the constructor's signature here and as the extraction rule in
// agent_new, so the two cannot drift apart.
const ClassSpec DebugAgentClass::spec = DebugAgentClass::make_spec({
    .name = "DebugAgent",
    .doc = "Explains, dry-runs and diagnoses operations on a TarnWell connection's models.",
    .constructor_arguments = agent_new_arguments,
    .immutable = true,
    .release_lock_released = true,
    .items = {agent_items, agent_slots},
});
const ClassSpec ErrorEnhancerClass::spec = ErrorEnhancerClass::make_spec({
    .name = "ErrorEnhancer",
    .doc = "Turns database-framework error messages into context and suggested fixes.",
    .immutable = true,
    .items = {enhancer_items, {}},
});

namespace {
const NamedClass kDiagnosticsClasses[] = {
    {"DebugAgent", &add_class<DebugAgentClass>},
    {"ErrorEnhancer", &add_class<ErrorEnhancerClass>},
};
}  // namespace
// The span refers to an array with static storage, so it stays valid for the life of the program.
std::span<const NamedClass> diagnostics_classes() { return kDiagnosticsClasses; }

}  // namespace vantiro::py::tarnwell_py
