// Infrastructure auto-configuration from Python: the value classes InfraLevel
// and IdempotencyKeyStrategy, ConfiguredInfra (whose runtime can be taken
// once) and the functions configure_from_env / configure_from_env_full, which
// run on the shared "infra" runtime with the interpreter lock released.
#include <Python.h>

#include <fmt/format.h>

#include "core/infra/auto_configure.hpp"
#include "python/core/classes.hpp"
#include "python/infra/store_methods.hpp"
#include "python/areas.hpp"
#include "python/bridge/python_entry.hpp"
#include "python/plumbing/record_forms.hpp"
#include "python/plumbing/registration.hpp"

namespace vantiro::py {
namespace {

using core::infra::InfraLevel;

// --- InfraLevel ---------------------------------------------------------------------

struct InfraLevelValue {
    InfraLevel level = InfraLevel::InMemory;
    friend bool operator==(const InfraLevelValue&, const InfraLevelValue&) = default;
};
struct InfraLevelClass : ClassDef<InfraLevelClass, InfraLevelValue> {
    static const ClassSpec spec;
};

constexpr auto in_memory_arguments = arguments("in_memory");
constexpr auto local_file_arguments = arguments("local_file");
constexpr auto shared_state_arguments = arguments("shared_state");
constexpr auto multi_worker_arguments = arguments("multi_worker");

PyObject* level_of(const ArgumentSpec& spec, const CallArgs& call, InfraLevel level) {
    if (!extract_arguments(spec, call, {})) return nullptr;
    return InfraLevelClass::wrap(InfraLevelValue{level});
}
PyObject* level_in_memory(const CallArgs& c) { return level_of(in_memory_arguments, c, InfraLevel::InMemory); }
PyObject* level_local_file(const CallArgs& c) { return level_of(local_file_arguments, c, InfraLevel::LocalFile); }
PyObject* level_shared_state(const CallArgs& c) { return level_of(shared_state_arguments, c, InfraLevel::SharedState); }
PyObject* level_multi_worker(const CallArgs& c) { return level_of(multi_worker_arguments, c, InfraLevel::MultiWorker); }
PyObject* level_kind(const InfraLevelValue& v) { return py_text(core::infra::infra_level_kind(v.level)); }
PyObject* level_description(const InfraLevelValue& v) { return py_text(core::infra::infra_level_text(v.level)); }
PyObject* level_repr(const InfraLevelValue& v) {
    return py_text(fmt::format("InfraLevel.{}()", core::infra::infra_level_kind(v.level)));
}

const ClassItem level_items[] = {
    InfraLevelClass::static_method<&level_in_memory>(in_memory_arguments, "Creates an `InMemory` (Level 0) level."),
    InfraLevelClass::static_method<&level_local_file>(local_file_arguments,
                                                      "Creates a `LocalFile` (Level 0.5) level."),
    InfraLevelClass::static_method<&level_shared_state>(shared_state_arguments,
                                                        "Creates a `SharedState` (Level 1) level."),
    InfraLevelClass::static_method<&level_multi_worker>(multi_worker_arguments,
                                                        "Creates a `MultiWorker` (Level 2) level."),
    InfraLevelClass::getter<&level_kind>("kind", "Returns the variant kind as a snake_case string."),
    InfraLevelClass::getter<&level_description>("description", "Returns the human-readable description."),
};
const PyType_Slot level_slots[] = {
    InfraLevelClass::unary_slot<Py_tp_repr, &level_repr>(),
    InfraLevelClass::unary_slot<Py_tp_str, &level_description>(),
    InfraLevelClass::richcompare_slot<&value_richcompare<InfraLevelClass>>(),
    {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)},
};

// --- IdempotencyKeyStrategy -------------------------------------------------------------

struct StrategyClass : ClassDef<StrategyClass, core::IdempotencyKeyStrategy> {
    static const ClassSpec spec;
};
using StrategyKind = core::IdempotencyKeyStrategy::Kind;

constexpr auto none_arguments = arguments("none");
constexpr auto execution_scoped_arguments = arguments("execution_scoped");
constexpr auto input_scoped_arguments = arguments("input_scoped");
constexpr auto from_input_arguments = arguments("from_input", "key");

PyObject* strategy_of(const ArgumentSpec& spec, const CallArgs& call, StrategyKind kind) {
    if (!extract_arguments(spec, call, {})) return nullptr;
    return StrategyClass::wrap(core::IdempotencyKeyStrategy{kind, {}});
}
PyObject* strategy_none(const CallArgs& c) { return strategy_of(none_arguments, c, StrategyKind::None); }
PyObject* strategy_execution_scoped(const CallArgs& c) {
    return strategy_of(execution_scoped_arguments, c, StrategyKind::ExecutionScoped);
}
PyObject* strategy_input_scoped(const CallArgs& c) {
    return strategy_of(input_scoped_arguments, c, StrategyKind::InputScoped);
}
PyObject* strategy_from_input(const CallArgs& call) {
    PyObject* arg = single_argument(from_input_arguments, call);
    if (arg == nullptr) return nullptr;
    auto key = str_argument(arg, "key");
    if (!key) return nullptr;
    return StrategyClass::wrap(core::IdempotencyKeyStrategy{StrategyKind::FromInput, std::move(*key)});
}
PyObject* strategy_kind(const core::IdempotencyKeyStrategy& v) {
    return py_text(core::infra::idempotency_strategy_kind(v));
}
PyObject* strategy_input_key(const core::IdempotencyKeyStrategy& v) {
    return v.kind == StrategyKind::FromInput ? py_text(v.input_key) : Py_NewRef(Py_None);
}
PyObject* strategy_repr(const core::IdempotencyKeyStrategy& v) {
    if (v.kind == StrategyKind::FromInput) {
        return py_text(fmt::format("IdempotencyKeyStrategy.from_input({})", quoted(v.input_key)));
    }
    return py_text(fmt::format("IdempotencyKeyStrategy.{}()", core::infra::idempotency_strategy_kind(v)));
}

const ClassItem strategy_items[] = {
    StrategyClass::static_method<&strategy_none>(none_arguments, "Creates a `None` (no idempotency) strategy."),
    StrategyClass::static_method<&strategy_execution_scoped>(execution_scoped_arguments,
                                                             "Creates an `ExecutionScoped` strategy."),
    StrategyClass::static_method<&strategy_input_scoped>(input_scoped_arguments, "Creates an `InputScoped` strategy."),
    StrategyClass::static_method<&strategy_from_input>(from_input_arguments,
                                                       "Creates a `FromInput` strategy with the given field name."),
    StrategyClass::getter<&strategy_kind>("kind", "Returns the variant kind as a lowercase string.\n\n"
                                                  "One of \"none\", \"execution_scoped\", \"input_scoped\", "
                                                  "\"from_input\"."),
    StrategyClass::getter<&strategy_input_key>("input_key",
                                               "The input field name of a `FromInput` strategy; None otherwise."),
};
const PyType_Slot strategy_slots[] = {
    StrategyClass::unary_slot<Py_tp_repr, &strategy_repr>(),
    StrategyClass::unary_slot<Py_tp_str, &strategy_kind>(),
    StrategyClass::richcompare_slot<&value_richcompare<StrategyClass>>(),
    {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)},
};

// --- ConfiguredInfra ------------------------------------------------------------------------

struct ConfiguredInfraValue {
    std::string worker_id;
    // Full until `runtime` is read.
    std::optional<RuntimeValue> runtime;
    InfraLevel level = InfraLevel::InMemory;
};
struct ConfiguredInfraClass : ClassDef<ConfiguredInfraClass, ConfiguredInfraValue> {
    static const ClassSpec spec;
};

PyObject* configured_runtime(ConfiguredInfraValue& v) {
    if (!v.runtime) return raise_error(PyExc_RuntimeError, "runtime already taken from ConfiguredInfra");
    RuntimeValue taken = std::move(*v.runtime);
    v.runtime.reset();
    return RuntimeClass::wrap(std::move(taken));
}
PyObject* configured_level(const ConfiguredInfraValue& v) { return InfraLevelClass::wrap(InfraLevelValue{v.level}); }
PyObject* configured_worker_id(const ConfiguredInfraValue& v) { return py_text(v.worker_id); }
PyObject* configured_repr(const ConfiguredInfraValue& v) {
    return py_text(fmt::format("ConfiguredInfra(level={}, worker_id={}, runtime_available={})",
                               quoted(core::infra::infra_level_kind(v.level)), quoted(v.worker_id),
                               v.runtime ? "true" : "false"));
}

const ClassItem configured_items[] = {
    ConfiguredInfraClass::getter<&configured_runtime>(
        "runtime", "Extract the runtime from this ConfiguredInfra.\n\n"
                   "The runtime can only be taken once. Subsequent calls raise RuntimeError."),
    ConfiguredInfraClass::getter<&configured_level>("level", "The detected infrastructure level."),
    ConfiguredInfraClass::getter<&configured_worker_id>("worker_id", "The worker ID."),
};
const PyType_Slot configured_slots[] = {
    ConfiguredInfraClass::unary_slot<Py_tp_repr, &configured_repr>(),
    ConfiguredInfraClass::unary_slot<Py_tp_str, &configured_repr>(),
};

// --- the two functions ----------------------------------------------------------------------

// Runs the auto-configuration for `registry` and builds the runtime's own
// asynchronous runtime; nullopt with the error set.
constexpr auto configure_arguments = arguments("configure_from_env", "registry");
constexpr auto configure_full_arguments = arguments("configure_from_env_full", "registry");

std::optional<ConfiguredInfraValue> configure_for(const ArgumentSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                                                  PyObject* kwnames) {
    PyObject* out[1];
    if (!extract_arguments(spec, CallArgs{nullptr, args, PyVectorcall_NARGS(nargs), kwnames}, out)) {
        return std::nullopt;
    }
    BorrowGuard registry_guard;
    const NodeRegistryValue* registry = NodeRegistryClass::shared_argument(out[0], registry_guard);
    if (registry == nullptr) return note_argument("registry"), std::nullopt;
    std::shared_ptr<const core::NodeRegistry> table = registry->registry;
    auto configured = run_on(async::SharedRuntime::Infra, table,
                             core::infra::configure_full(core::infra::read_env_config(), table));
    if (!configured) return std::nullopt;
    if (!*configured) return raise_error(PyExc_RuntimeError, configured->error().to_string()), std::nullopt;
    auto built = async::Runtime::create();
    if (!built) {
        raise_error(PyExc_RuntimeError, fmt::format("failed to create runtime: {}", built.error().message));
        return std::nullopt;
    }
    core::infra::ConfiguredInfra& result = **configured;
    return ConfiguredInfraValue{std::move(result.worker_id),
                                RuntimeValue{async::GuardedRuntime(std::move(*built)), std::move(result.runtime)},
                                result.level};
}

PyObject* fn_configure_from_env(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PythonEntry entry;
    auto configured = configure_for(configure_arguments, args, nargs, kwnames);
    if (!configured) return nullptr;
    return RuntimeClass::wrap(std::move(*configured->runtime));
}

PyObject* fn_configure_from_env_full(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PythonEntry entry;
    auto configured = configure_for(configure_full_arguments, args, nargs, kwnames);
    if (!configured) return nullptr;
    return ConfiguredInfraClass::wrap(std::move(*configured));
}

const ModuleFunction configure_functions[] = {
    {configure_arguments, as_cfunction(&fn_configure_from_env), METH_FASTCALL | METH_KEYWORDS,
     "Auto-configures a `Runtime` from environment variables.\n\n"
     "Detects the infrastructure level from VANTIRO_DATABASE_URL (none: in memory;\n"
     "\"sqlite:...\": checkpoints in that SQLite file; any other URL: every store in\n"
     "that database) and reads VANTIRO_CHECKPOINT_POLICY, VANTIRO_IDEMPOTENCY,\n"
     "VANTIRO_WORKERS and VANTIRO_WORKER_ID.\n\n"
     "Raises:\n"
     "    RuntimeError: If database connection or schema initialization fails."},
    {configure_full_arguments, as_cfunction(&fn_configure_from_env_full), METH_FASTCALL | METH_KEYWORDS,
     "Auto-configures infrastructure from environment variables and returns\n"
     "the full result: the runtime, the detected level and the worker ID.\n\n"
     "`configure_from_env` does the same and returns only the runtime.\n\n"
     "Raises:\n"
     "    RuntimeError: If database connection or schema initialization fails."},
};

}  // namespace

const ClassSpec InfraLevelClass::spec = InfraLevelClass::make_spec({
    .name = "InfraLevel",
    .doc = "Detected infrastructure level.\n\n"
           "Variants:\n"
           "    in_memory: Level 0, every store in memory.\n"
           "    local_file: Level 0.5, checkpoints in a SQLite file, the rest in memory.\n"
           "    shared_state: Level 1, every store in one shared SQL database.\n"
           "    multi_worker: Level 2, Level 1 plus multi-worker coordination.",
    .immutable = true,
    .items = {level_items, level_slots},
});

const ClassSpec StrategyClass::spec = StrategyClass::make_spec({
    .name = "IdempotencyKeyStrategy",
    .doc = "Strategy for generating idempotency keys for node executions.\n\n"
           "Variants:\n"
           "    none: no key (the default).\n"
           "    execution_scoped: \"exec:{tenant}/{workflow_hash}/{run_id}/{node_id}\";\n"
           "        without a tenant the tenant part is \"*\".\n"
           "    input_scoped: \"input:{tenant}/{workflow_hash}/{node_id}/{fingerprint}\";\n"
           "        refused without a tenant.\n"
           "    from_input: \"custom:{tenant}/{workflow_hash}/{node_id}/{value}\";\n"
           "        refused without a tenant.\n\n"
           "A tenant that is empty or white space only counts as undeclared; a declared\n"
           "tenant is written whole with \"%\", \"*\" and \"/\" escaped as \"%25\", \"%2A\" and \"%2F\".",
    .immutable = true,
    .items = {strategy_items, strategy_slots},
});

const ClassSpec ConfiguredInfraClass::spec = ConfiguredInfraClass::make_spec({
    .name = "ConfiguredInfra",
    .doc = "Result of full infrastructure auto-configuration.\n\n"
           "Contains the runtime, detected infrastructure level, and worker ID.\n"
           "The runtime can be taken once.",
    .release_lock_released = true,
    .items = {configured_items, configured_slots},
});

bool add_infra_level_class(PyObject* module) { return add_class<InfraLevelClass>(module); }
bool add_idempotency_strategy_class(PyObject* module) { return add_class<StrategyClass>(module); }
bool add_configured_infra_class(PyObject* module) { return add_class<ConfiguredInfraClass>(module); }
bool add_configure_functions(PyObject* module) {
    for (const ModuleFunction& function : configure_functions) {
        if (!add_function(module, function)) return false;
    }
    return true;
}

}  // namespace vantiro::py

namespace vantiro::py {

bool add_saga_classes(PyObject* module);
bool add_task_record_classes(PyObject* module);
bool add_operational_classes(PyObject* module);

}  // namespace vantiro::py

// The saga classes, the idempotency key strategy, the task records, the
// level, the shutdown token and the watchdog, the configured result and the
// two configuration functions, in the order of `__all__`.
bool vantiro::py::register_infra_classes(PyObject* module) {
    const RegistrationRoutine steps[] = {
        &add_saga_classes,       &add_idempotency_strategy_class, &add_task_record_classes,
        &add_infra_level_class, &add_operational_classes,        &add_configured_infra_class,
        &add_configure_functions,
    };
    for (RegistrationRoutine step : steps) {
        if (!step(module)) return false;
    }
    return true;
}
