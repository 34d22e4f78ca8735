// Schema migrations from Python: MigrationManager compares the models
// registered on a TarnWell object with the live schema, plans the difference
// as a Migration (forward and reverse statements, version, description,
// checksum), applies and rolls back migrations and reads the tracking table.
// A manager is bound to no connection: every operation takes the TarnWell
// object and runs on the manager's own runtime with the interpreter lock
// released.
#include <Python.h>

#include <memory>

#include <fmt/format.h>

#include "base/text/quote.hpp"
#include "python/core/arguments.hpp"
#include "python/plumbing/class_def.hpp"
#include "python/plumbing/registration.hpp"
#include "python/tarnwell/engine_argument.hpp"
#include "python/tarnwell/engine_run.hpp"
#include "python/tarnwell/schema_records.hpp"
#include "python/tarnwell/support.hpp"
#include "python/tarnwell/tarnwell_areas.hpp"
#include "tarnwell/migration/manager.hpp"
#include "tarnwell/migration/text.hpp"
#include "tarnwell/model/registry.hpp"

namespace vantiro::py::tarnwell_py {

namespace {

// --- Migration ----------------------------------------------------------------------------

struct MigrationClass : ClassDef<MigrationClass, tarnwell::Migration> {
    // Defined near the end of the file, because it refers to the item and slot tables, and those
    // name functions that can only be listed once this class is declared.
    static const ClassSpec spec;
};

PyObject* migration_version(const tarnwell::Migration& m) { return text_to_py(m.version); }
PyObject* migration_description(const tarnwell::Migration& m) { return text_to_py(m.description); }
PyObject* migration_checksum(const tarnwell::Migration& m) { return text_to_py(m.checksum); }
PyObject* migration_up_sql(const tarnwell::Migration& m) { return texts_to_py(m.up_sql); }
PyObject* migration_down_sql(const tarnwell::Migration& m) { return texts_to_py(m.down_sql); }
// None is how Python tells a planned migration from an applied one: an empty applied_at never
// becomes an empty string. A present value goes through applied_at_text first.
PyObject* migration_applied_at(const tarnwell::Migration& m) {
    if (!m.applied_at) Py_RETURN_NONE;
    return text_to_py(tarnwell::applied_at_text(*m.applied_at));
}
PyObject* migration_repr(const tarnwell::Migration& m) {
    // The version and description go through debug_quoted, while the applied state is written as
    // lowercase true or false, not as Python's True or False. It reflects applied_at alone; no
    // database is asked.
    return text_to_py(fmt::format("Migration(version={}, description={}, applied={})", base::debug_quoted(m.version),
                                  base::debug_quoted(m.description), m.applied_at ? "true" : "false"));
}

const ClassItem migration_items[] = {
    MigrationClass::getter<&migration_version>("version", "Unique identifier of the migration."),
    MigrationClass::getter<&migration_description>("description", "Human-readable summary of the changes."),
    MigrationClass::getter<&migration_up_sql>("up_sql", "Forward statements, in execution order."),
    MigrationClass::getter<&migration_down_sql>("down_sql", "Reverse statements, in execution order."),
    MigrationClass::getter<&migration_checksum>("checksum", "SHA-256 of the forward statements (hex)."),
    MigrationClass::getter<&migration_applied_at>("applied_at", "When the migration was applied (RFC 3339), or None."),
};
// The only slot is the repr. No constructor is listed here; in this file Migration objects come
// from manager_generate, which plans one, and from manager_list_applied, which reads them back.
const PyType_Slot migration_slots[] = {
    MigrationClass::unary_slot<Py_tp_repr, &migration_repr>(),
};

// --- MigrationManager ---------------------------------------------------------------------

// The runtime is declared first so that it goes last when the object is
// released.
struct ManagerValue {
    async::GuardedRuntime runtime;
    // Pointer to const, so the operations below can call only const members of the manager. The
    // same pointer is also handed to run_on_engine beside each operation started on it.
    std::shared_ptr<const tarnwell::MigrationManager> manager;
};
struct MigrationManagerClass : ClassDef<MigrationManagerClass, ManagerValue> {
    static const ClassSpec spec;
};

constexpr auto manager_new_arguments = arguments("MigrationManager");
std::optional<ManagerValue> manager_new(const CallArgs& call) {
    // The specification names no parameters and there is no output array to fill, so this call is
    // here just to refuse arguments given to MigrationManager().
    if (!extract_arguments(manager_new_arguments, call, {})) return std::nullopt;
    auto runtime = async::Runtime::create();
    // Creation reports failure as a value, not as an exception. It has to become a Python error
    // here, because an empty optional tells the caller only that an error is already set.
    if (!runtime) {
        raise_error(PyExc_RuntimeError,
                    fmt::format("failed to create the asynchronous runtime: {}", runtime.error().message));
        return std::nullopt;
    }
    // The braces fill ManagerValue in declaration order: runtime first, then manager. Reordering
    // the fields of the struct means changing this line too.
    return ManagerValue{async::GuardedRuntime(std::move(*runtime)),
                        std::make_shared<const tarnwell::MigrationManager>()};
}

// The registered models of the connection, in registration order.
tarnwell::ModelList registered_models(const TarnWellArgument& tw) { return tw.engine->model_registry().models(); }

constexpr auto generate_arguments = arguments("generate_migration", "tarnwell");
// Plans only: the result is a Migration that has not been run, and the caller passes it to apply.
// The other operations follow the same steps: read the arguments, resolve the TarnWell object, run
// on the engine, then turn the result or error into Python's terms.
PyObject* manager_generate(const ManagerValue& v, const CallArgs& call) {
    PyObject* args[1] = {};
    if (!extract_arguments(generate_arguments, call, args)) return nullptr;
    // Declared ahead of the call that uses it and at function scope, so that what
    // tarnwell_argument ties to it lasts until the method returns, past the engine run. Moving it
    // into an inner block would end it too early.
    BorrowGuard guard;
    TarnWellArgument tw;
    if (!tarnwell_argument(args[0], "tarnwell", guard, tw)) return nullptr;
    // The registered models are read while the arguments are evaluated, so before run_on_engine is
    // entered. The other operand of the comparison, the live schema, is reached through the
    // engine.
    auto out = run_on_engine(v.runtime, v.manager, v.manager->generate_migration(registered_models(tw), tw.engine));
    // Two layers of failure. An empty outer value means the run itself gave no result and the
    // Python error is already set, so nothing is raised here. A failed inner value is the
    // migration error, which still has to be raised with its prefix.
    if (!out) return nullptr;
    if (!*out) return raise_prefixed("generate_migration failed: ", out->error());
    return MigrationClass::wrap(std::move(**out));
}

constexpr auto apply_arguments = arguments("apply", "migration", "tarnwell");
PyObject* manager_apply(const ManagerValue& v, const CallArgs& call) {
    PyObject* args[2] = {};
    if (!extract_arguments(apply_arguments, call, args)) return nullptr;
    // Works on a copy, which is then moved into the operation. The Migration object held by Python
    // is left as it was, so its applied_at does not change after a successful apply; list_applied
    // gives the recorded state.
    auto migration = MigrationClass::copy_out(args[0]);
    if (!migration) return note_argument("migration");
    BorrowGuard guard;
    TarnWellArgument tw;
    if (!tarnwell_argument(args[1], "tarnwell", guard, tw)) return nullptr;
    auto out = run_on_engine(v.runtime, v.manager, v.manager->apply(std::move(*migration), tw.engine));
    if (!out) return nullptr;
    if (!*out) return raise_prefixed("apply migration failed: ", out->error());
    Py_RETURN_NONE;
}

constexpr auto rollback_arguments = arguments("rollback", "version", "tarnwell");
// Takes a version string and not a Migration, so statements held in a Python object play no part:
// the manager has to find the reverse statements from the version.
PyObject* manager_rollback(const ManagerValue& v, const CallArgs& call) {
    PyObject* args[2] = {};
    if (!extract_arguments(rollback_arguments, call, args)) return nullptr;
    auto version = str_argument(args[0], "version");
    if (!version) return nullptr;
    BorrowGuard guard;
    TarnWellArgument tw;
    if (!tarnwell_argument(args[1], "tarnwell", guard, tw)) return nullptr;
    auto out = run_on_engine(v.runtime, v.manager, v.manager->rollback(std::move(*version), tw.engine));
    if (!out) return nullptr;
    if (!*out) return raise_prefixed("rollback migration failed: ", out->error());
    Py_RETURN_NONE;
}

constexpr auto list_applied_arguments = arguments("list_applied", "tarnwell");
PyObject* manager_list_applied(const ManagerValue& v, const CallArgs& call) {
    PyObject* args[1] = {};
    if (!extract_arguments(list_applied_arguments, call, args)) return nullptr;
    BorrowGuard guard;
    TarnWellArgument tw;
    if (!tarnwell_argument(args[0], "tarnwell", guard, tw)) return nullptr;
    auto out = run_on_engine(v.runtime, v.manager, v.manager->list_applied(tw.engine));
    if (!out) return nullptr;
    // Unlike its sibling operations, this one passes the operation's name to raise_tarnwell_error
    // instead of a message prefix to raise_prefixed.
    if (!*out) return raise_tarnwell_error("list_applied", out->error());
    // A reference into out, whose migrations are moved into Python objects one by one below. The
    // vector keeps its size while its elements are emptied, so the loop bound stays right.
    auto& applied = **out;
    // PyList_New(n) starts with n null slots, which a list may hold while it is released. With
    // three migrations and a failure on the second, the list goes away holding one item and two
    // nulls, and the first item is released with it.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(applied.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < applied.size(); ++i) {
        PyObject* item = MigrationClass::wrap(std::move(applied[i]));
        if (item == nullptr) return nullptr;
        // PyList_SET_ITEM takes over the reference to item, so it must not be released here as
        // well. It does no bounds or error checking, which is why the null test comes first.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

constexpr auto status_arguments = arguments("status", "tarnwell");
PyObject* manager_status(const ManagerValue& v, const CallArgs& call) {
    PyObject* args[1] = {};
    if (!extract_arguments(status_arguments, call, args)) return nullptr;
    BorrowGuard guard;
    TarnWellArgument tw;
    if (!tarnwell_argument(args[0], "tarnwell", guard, tw)) return nullptr;
    // Needs the models as well as the engine, because pending changes are counted against what is
    // registered now and not just against the tracking table.
    auto out = run_on_engine(v.runtime, v.manager, v.manager->status(registered_models(tw), tw.engine));
    if (!out) return nullptr;
    if (!*out) return raise_prefixed("status failed: ", out->error());
    const tarnwell::MigrationStatus& s = **out;
    PyRef dict = PyRef::steal(PyDict_New());
    // The chain stops at the first value that cannot be stored, and the PyRef then drops the
    // partly filled dict. Python sees either all four keys or an exception.
    if (!dict || !set_item(dict.get(), "applied_count", PyLong_FromUnsignedLongLong(s.applied_count)) ||
        !set_item(dict.get(), "last_applied_version", optional_text_to_py(s.last_applied_version)) ||
        !set_item(dict.get(), "has_pending", PyBool_FromLong(s.has_pending ? 1 : 0)) ||
        !set_item(dict.get(), "pending_count", PyLong_FromUnsignedLongLong(s.pending_count))) {
        return nullptr;
    }
    return dict.release();
}

PyObject* manager_table_name(const ManagerValue& v) { return text_to_py(v.manager->table()); }
PyObject* manager_repr(const ManagerValue& v) {
    return text_to_py(fmt::format("MigrationManager(table={})", base::debug_quoted(v.manager->table())));
}

const ClassItem manager_items[] = {
    MigrationManagerClass::method<&manager_generate>(
        generate_arguments, "Compare the registered models with the live schema and plan the difference as a migration."),
    MigrationManagerClass::method<&manager_apply>(apply_arguments,
                                                  "Run a migration's forward statements and record it as applied."),
    MigrationManagerClass::method<&manager_rollback>(
        rollback_arguments, "Run the recorded reverse statements of an applied migration and remove its record."),
    MigrationManagerClass::method<&manager_list_applied>(list_applied_arguments,
                                                         "The applied migrations, by ascending version."),
    MigrationManagerClass::method<&manager_status>(status_arguments,
                                                   "Applied migrations and the changes still pending, as a dict."),
    MigrationManagerClass::getter<&manager_table_name>("table_name", "The tracking table's name."),
};
const PyType_Slot manager_slots[] = {
    MigrationManagerClass::constructor<&manager_new>(),
    MigrationManagerClass::unary_slot<Py_tp_repr, &manager_repr>(),
};

}  // namespace

const ClassSpec MigrationClass::spec = MigrationClass::make_spec({
    .name = "Migration",
    .doc = "One schema migration: its version, description, forward and reverse statements, checksum and, once\n"
           "applied, when.",
    .immutable = true,
    .items = {migration_items, migration_slots},
});
// Unlike the spec of Migration, this one is not marked immutable and sets release_lock_released.
// Its value is the one that owns a runtime, so destroying it means more than freeing strings.
const ClassSpec MigrationManagerClass::spec = MigrationManagerClass::make_spec({
    .name = "MigrationManager",
    .doc = "Schema migrations of a TarnWell connection: generate, apply, roll back, list and report status.\n\n"
           "Applied migrations are recorded in the table _vantiro_migrations of the same database.",
    .constructor_arguments = manager_new_arguments,
    .release_lock_released = true,
    .items = {manager_items, manager_slots},
});

const NamedClass kMigrationClasses[] = {
    {"Migration", &add_class<MigrationClass>},
    {"MigrationManager", &add_class<MigrationManagerClass>},
};
// The span points into an array with static storage, so it stays valid for the life of the module
// and the caller owns nothing.
std::span<const NamedClass> migration_classes() { return kMigrationClasses; }

}  // namespace vantiro::py::tarnwell_py
