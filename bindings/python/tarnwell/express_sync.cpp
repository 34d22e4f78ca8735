// TarnWellExpressSync from Python: the blocking twin of TarnWellExpress for
// scripts and synchronous code. The object holds the engine facade behind a
// lock that each method takes only after releasing the interpreter lock, so
// calls on one object run one at a time and a thread waiting for the lock
// never holds the interpreter lock. A holder that fails leaves the lock
// poisoned for good. Every record operation runs on the facade's own runtime
// under the calling thread's caller clearance, so masking follows the caller.
#include <Python.h>

#include <atomic>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/redact/url_mask.hpp"
#include "python/bridge/gil_bridge.hpp"
#include "python/convert/value.hpp"
#include "python/core/arguments.hpp"
#include "python/plumbing/registration.hpp"
#include "python/tarnwell/express_support.hpp"
#include "python/tarnwell/models.hpp"
#include "python/tarnwell/support.hpp"
#include "python/tarnwell/tarnwell_areas.hpp"
#include "python/tarnwell/transaction.hpp"
#include "tarnwell/classification/carried_clearance.hpp"
#include "tarnwell/express/express_sync.hpp"

namespace vantiro::py::tarnwell_py {
namespace {

using Facade = tarnwell::TarnWellExpressSync;
using tarnwell::TarnWellError;
template <class T>
using Result = base::Result<T, TarnWellError>;

// The message of the RuntimeError that methods raise when locked() comes back empty. It is kept in
// one place so that all of them report the condition with the same words.
constexpr const char* kPoisoned = "lock poisoned: poisoned lock: another task failed inside";

// The state behind one Python object. The mutex and the atomic make it impossible to copy or move,
// so sync_new builds it in place with make_shared and then fills in the facade and the URL.
struct FacadeCell {
    // Guards calls into the facade. The url and the keys are not under it: the url is set once
    // before the object is handed out, and the keys are used with the interpreter lock held.
    std::mutex mutex;
    // Set when a holder failed inside; never cleared.
    std::atomic<bool> poisoned{false};
    // Filled in by sync_new before the cell reaches Python, so locked() dereferences it without a
    // null test. sync_close closes the facade but does not reset this pointer, which keeps that
    // dereference valid afterwards.
    std::unique_ptr<Facade> facade;
    // The configured URL, for the repr (shown masked).
    std::string url;
    // The keys of the records the methods hand back (under the interpreter lock).
    RecordKeys keys;
};
// A handle on the cell, not the cell itself: copies of it share one mutex, one poisoned flag and
// one facade.
struct SyncValue {
    std::shared_ptr<FacadeCell> cell;
};
struct TarnWellExpressSyncClass : ClassDef<TarnWellExpressSyncClass, SyncValue> {
    static const ClassSpec spec;
};

// The to_py overloads turn the result of an express operation into a Python object, and
// run_operation picks one by the result's C++ type. An operation with a new result type needs an
// overload here. They build Python objects, so the interpreter lock must be held.
PyObject* to_py(const core::ValueMap& record, RecordKeys& keys) { return keys.to_py(record); }
// For operations that may find no row, such as a read by primary key.
PyObject* to_py(const std::optional<core::ValueMap>& record, RecordKeys& keys) { return keys.to_py(record); }
PyObject* to_py(const std::vector<core::ValueMap>& records, RecordKeys& keys) { return keys.to_py(records); }
// The unused keys parameter gives this overload the same shape as the record ones, so
// run_operation can make one call for all of them. An operation returning plain int would be
// ambiguous between this overload and the 64-bit one, so a count has to stay std::int64_t.
PyObject* to_py(bool flag, RecordKeys&) { return PyBool_FromLong(flag); }
PyObject* to_py(std::int64_t number, RecordKeys&) { return PyLong_FromLongLong(number); }

// Runs `work(facade)` with the interpreter lock released and the cell's lock
// held. nullopt when the lock was poisoned; a failure escaping `work`
// poisons it.
template <class Work>
auto locked(const FacadeCell& cell, Work&& work) -> std::optional<std::invoke_result_t<Work&, const Facade&>> {
    // The methods receive their value as const, yet locking and poisoning change the cell. The
    // cast is limited to this function, and the work itself still sees a const facade.
    auto& mutable_cell = const_cast<FacadeCell&>(cell);
    // The result has two layers. An empty optional means the lock was already poisoned and the
    // work did not run. A filled one holds whatever the work returned, often a Result that may
    // carry an engine error. Callers have to test the outer layer first and the inner one second.
    return run_with_lock_released([&]() -> std::optional<std::invoke_result_t<Work&, const Facade&>> {
        // Taken inside the callback, when the interpreter lock is already released. Taking it
        // before would let a thread wait here while it blocks all other Python threads, including
        // one that needs the interpreter lock to finish its call.
        std::lock_guard lock(mutable_cell.mutex);
        // Tested after the mutex is taken, not before: a thread that was waiting while the holder
        // failed must see the flag that the holder set.
        if (mutable_cell.poisoned.load()) return std::nullopt;
        try {
            // An error returned as a Result passes through here as an ordinary value and does not
            // poison the lock. A failed insert, for example, leaves the object usable, while an
            // exception thrown by the same call does not.
            return work(static_cast<const Facade&>(*mutable_cell.facade));
        } catch (...) {
            // Set while the mutex is still held, since the guard unlocks during the unwinding that
            // the rethrow starts. The next thread to get the mutex therefore finds the flag set.
            mutable_cell.poisoned.store(true);
            throw;
        }
    });
}

// The express operation `make(express)` run on the facade's runtime under
// the calling thread's clearance; its result for Python, or the error mapped
// with `label`.
template <class Make>
PyObject* run_operation(const SyncValue& v, std::string_view label, Make make) {
    // Read on the calling thread before the work is passed on, then handed to the facade
    // explicitly, so the operation does not depend on which thread the runtime uses to run it.
    const auto clearance = tarnwell::current_caller_clearance();
    auto out = locked(*v.cell, [&](const Facade& facade) {
        // The operation is built and run inside the same hold of the lock. The make callback is
        // called at most one time, which is why the methods below may move their parsed arguments
        // out of it; with a poisoned lock it is not called at all.
        return facade.run_blocking_as(clearance, make(*facade.express()));
    });
    if (!out) return raise_error(PyExc_RuntimeError, kPoisoned);
    if (!*out) return raise_tarnwell_error(label, out->error());
    // By now the mutex is free and the interpreter lock is held again, which is what the shared
    // keys rely on. The first star opens the optional and the second the Result, both tested
    // above.
    return to_py(**out, v.cell->keys);
}

// --- construction, close, tables, repr ------------------------------------------------------

constexpr auto sync_new_arguments = arguments("TarnWellExpressSync", "database_url", Parameter{"auto_migrate", "True"});
// Builds the object in three stages: arguments are read under the interpreter lock, the database
// is opened without it, and the cell is filled last. On each early return a Python error has to be
// set already, because nullopt carries no reason of its own.
std::optional<SyncValue> sync_new(const CallArgs& call) {
    PyObject* a[2] = {};
    if (!extract_arguments(sync_new_arguments, call, a)) return std::nullopt;
    auto url = str_argument(a[0], "database_url");
    if (!url) return std::nullopt;
    // The value used when the argument is left out; it matches the default shown in
    // sync_new_arguments, and the two have to change together.
    bool auto_migrate = true;
    if (!flag_argument(a[1], "auto_migrate", auto_migrate, true)) return std::nullopt;
    // Opening may wait on the database, so other Python threads run meanwhile. The callback reads
    // url by reference, so the string may be moved into the cell only after this call has
    // returned.
    auto opened = run_with_lock_released([&] { return Facade::open(*url, auto_migrate); });
    if (!opened) {
        raise_prefixed("TarnWellExpressSync connection failed: ", opened.error());
        return std::nullopt;
    }
    // Allocated only after a successful open, so a cell without a facade does not reach Python.
    auto cell = std::make_shared<FacadeCell>();
    cell->facade = std::move(*opened);
    cell->url = std::move(*url);
    return SyncValue{std::move(cell)};
}

// Waits for a running call to finish, because it takes the same lock as the others. The result of
// locked() is dropped on purpose, which makes close quiet on a poisoned object where the other
// operations raise RuntimeError.
PyObject* sync_close(const SyncValue& v) {
    // A poisoned lock closes nothing and raises nothing.
    (void)locked(*v.cell, [](const Facade& facade) {
        // The callback has to return some value, since locked() wraps the return type in an
        // optional and an optional of void does not exist.
        facade.close();
        return true;
    });
    Py_RETURN_NONE;
}

// Bypasses run_operation: creating tables is not a record operation, so no clearance is passed,
// and there is no value to convert on success.
PyObject* sync_create_tables(const SyncValue& v) {
    auto out = locked(*v.cell, [](const Facade& facade) { return facade.create_tables(); });
    if (!out) return raise_error(PyExc_RuntimeError, kPoisoned);
    if (!*out) return raise_tarnwell_error("create_tables", out->error());
    Py_RETURN_NONE;
}

// A transaction on a connection of the primary pool (the reservoir check
// first); the facade's lock is held only while it begins.
PyObject* sync_transaction(const SyncValue& v) {
    auto out = locked(*v.cell, [](const Facade& facade) { return facade.transaction(); });
    if (!out) return raise_error(PyExc_RuntimeError, kPoisoned);
    if (!*out) return raise_prefixed("failed to begin transaction: ", out->error());
    // The transaction is moved out of the local result into its Python wrapper. From here on it
    // lives apart from this object's lock, so other calls on the object can run while it is open.
    return wrap_transaction_sync(std::move(**out));
}

// Takes no mutex, so printing the object does not wait behind a long call. That works because
// poisoned is atomic and url does not change after construction.
PyObject* sync_repr(const SyncValue& v) {
    if (v.cell->poisoned.load()) return text_to_py("TarnWellExpressSync(<locked>)");
    return text_to_py(fmt::format("TarnWellExpressSync(url={})", redact::mask_db_url_text(v.cell->url)));
}

// --- registration and raw SQL -----------------------------------------------------------------

constexpr auto register_model_arguments = arguments("register_model", "model");
// Copies the model out of the Python object first, under the interpreter lock, then registers it
// and, if wanted, creates tables in one hold of the facade's lock. No other call on this object
// can come between the two steps.
PyObject* sync_register_model(const SyncValue& v, const CallArgs& call) {
    PyObject* arg = single_argument(register_model_arguments, call);
    if (arg == nullptr) return nullptr;
    auto model = ModelDefinitionClass::copy_out(arg);
    if (!model) return note_argument("model");
    // Tells which of the two steps failed, so the right prefix can be chosen after the lock is
    // released. Python errors must not be raised inside the callback, where the interpreter lock
    // is not held.
    enum class Step { Registered, RegisterFailed, CreateFailed };
    std::optional<TarnWellError> error;
    auto step = locked(*v.cell, [&](const Facade& facade) {
        auto registered = facade.express()->register_model(std::move(*model));
        // The comma expression first stores the error in the outer variable and then yields the
        // step, so error has a value whenever a failed step is returned. The dereferences below
        // rely on that.
        if (!registered) return error = std::move(registered).error(), Step::RegisterFailed;
        if (!facade.auto_migrate()) return Step::Registered;
        auto created = facade.create_tables();
        // The registration is not undone here: when table creation fails, the model has already
        // been registered with the express object, and the Python caller sees only the second
        // step's error.
        if (!created) return error = std::move(created).error(), Step::CreateFailed;
        return Step::Registered;
    });
    if (!step) return raise_error(PyExc_RuntimeError, kPoisoned);
    if (*step == Step::RegisterFailed) return raise_prefixed("model registration failed: ", *error);
    if (*step == Step::CreateFailed) return raise_prefixed("auto-migrate create table failed: ", *error);
    Py_RETURN_NONE;
}

constexpr auto execute_raw_blocking_arguments = arguments("execute_raw_blocking", "sql", Parameter{"params", "None"});
// Goes to the facade directly and not through run_operation, so no clearance is passed here. The
// rows are turned into dicts by records_to_py_list, without the cell's keys.
PyObject* sync_execute_raw_blocking(const SyncValue& v, const CallArgs& call) {
    std::string sql;
    std::vector<core::Value> params;
    // One helper reads both arguments into the two locals and reports failure with false. All
    // Python values are converted at this point, since the callback below runs without the
    // interpreter lock.
    if (!raw_sql_arguments(execute_raw_blocking_arguments, call, sql, params)) return nullptr;
    auto rows = locked(*v.cell, [&](const Facade& facade) { return facade.execute_raw_blocking(sql, std::move(params)); });
    if (!rows) return raise_error(PyExc_RuntimeError, kPoisoned);
    if (!*rows) return raise_prefixed("SQL execution failed (blocking): ", rows->error());
    return records_to_py_list(**rows);
}

// --- record operations ----------------------------------------------------------------------------

using Express = tarnwell::TarnWellExpress;

constexpr auto create_arguments = arguments("create", "model_name", "data");
// The pattern for the record methods: a shared helper turns the Python arguments into C++ values
// while the interpreter lock is held, an empty result means its error is already set, and
// run_operation does the rest. The label passed along names the operation in a mapped error.
PyObject* sync_create(const SyncValue& v, const CallArgs& call) {
    auto c = model_record_call(create_arguments, call, v.cell->keys);
    if (!c) return nullptr;
    return run_operation(v, "create", [&](Express& e) { return e.create(std::move(c->model), std::move(c->record)); });
}

constexpr auto read_arguments = arguments("read", "model_name", "id", Parameter{"include_deleted", "False"});
PyObject* sync_read(const SyncValue& v, const CallArgs& call) {
    auto c = read_call(read_arguments, call);
    if (!c) return nullptr;
    return run_operation(v, "read", [&](Express& e) {
        return e.read(std::move(c->model), std::move(c->id), std::nullopt, c->include_deleted);
    });
}

constexpr auto update_arguments = arguments("update", "model_name", "id", "data");
// The patch is parsed with the same cell keys that create and upsert use for their records.
PyObject* sync_update(const SyncValue& v, const CallArgs& call) {
    auto c = model_patch_call(update_arguments, call, v.cell->keys);
    if (!c) return nullptr;
    return run_operation(v, "update",
                         [&](Express& e) { return e.update(std::move(c->model), std::move(c->id), std::move(c->patch)); });
}

constexpr auto delete_arguments = arguments("delete", "model_name", "id");
constexpr auto restore_arguments = arguments("restore", "model_name", "id");
// Serves both delete and restore, which take the same two arguments. The template flag picks the
// argument spec, the error label and the engine call at compile time, so sync_items registers two
// separate functions from it.
template <bool Restore>
PyObject* sync_by_key(const SyncValue& v, const CallArgs& call) {
    // Both choices are converted to ArgumentSpec so that the conditional has a single type
    // whatever the types of the two constants are.
    auto c = model_key_call(Restore ? ArgumentSpec(restore_arguments) : ArgumentSpec(delete_arguments), call);
    if (!c) return nullptr;
    if constexpr (Restore) {
        return run_operation(v, "restore", [&](Express& e) {
            // No tenant is named here or in the delete below; the Python signature has no argument
            // for one.
            return e.restore_with_tenant(std::move(c->model), std::move(c->id), std::nullopt);
        });
    } else {
        return run_operation(v, "delete", [&](Express& e) {
            return e.delete_with_tenant(std::move(c->model), std::move(c->id), std::nullopt);
        });
    }
}

constexpr auto upsert_arguments = arguments("upsert", "model_name", "data");
PyObject* sync_upsert(const SyncValue& v, const CallArgs& call) {
    auto c = model_record_call(upsert_arguments, call, v.cell->keys);
    if (!c) return nullptr;
    return run_operation(v, "upsert", [&](Express& e) { return e.upsert(std::move(c->model), std::move(c->record)); });
}

constexpr auto list_arguments =
    arguments("list", "model_name", Parameter{"filters", "None"}, Parameter{"order_by", "None"},
              Parameter{"order_dir", "None"}, Parameter{"limit", "None"}, Parameter{"offset", "None"},
              Parameter{"include_deleted", "False"});
// Filters, sorting, paging and include_deleted reach the engine together inside options, unlike
// sync_count, which passes its filters and include_deleted as separate values.
PyObject* sync_list(const SyncValue& v, const CallArgs& call) {
    auto c = list_call(list_arguments, call, false, true);
    if (!c) return nullptr;
    return run_operation(v, "list",
                         [&](Express& e) { return e.list(std::move(c->model), std::move(c->options), std::nullopt); });
}

constexpr auto count_arguments =
    arguments("count", "model_name", Parameter{"filters", "None"}, Parameter{"include_deleted", "False"});
PyObject* sync_count(const SyncValue& v, const CallArgs& call) {
    auto c = count_call(count_arguments, call, false);
    if (!c) return nullptr;
    return run_operation(v, "count", [&](Express& e) {
        return e.count(std::move(c->model), std::move(c->filters), std::nullopt, c->include_deleted);
    });
}

constexpr auto bulk_create_arguments = arguments("bulk_create", "model_name", "items");
// The helper receives the wording of its own item error. The result is the model's live rows and
// not just the new ones, so its length is no count of the insert: 3 items added to a model with 2
// live rows give 5 dicts.
PyObject* sync_bulk_create(const SyncValue& v, const CallArgs& call) {
    auto c = model_items_call(bulk_create_arguments, call, "bulk_create items must be dicts");
    if (!c) return nullptr;
    return run_operation(v, "bulk_create",
                         [&](Express& e) { return e.bulk_create(std::move(c->model), std::move(c->records)); });
}

constexpr auto count_by_arguments = arguments("count_by", "model_name", "group_by", Parameter{"filters", "None"});
PyObject* sync_count_by(const SyncValue& v, const CallArgs& call) {
    auto c = count_by_call(count_by_arguments, call, false);
    if (!c) return nullptr;
    return run_operation(v, "count_by", [&](Express& e) {
        return e.count_by(std::move(c->model), std::move(c->group_by), std::move(c->filters), std::nullopt);
    });
}

constexpr auto sum_by_arguments = arguments("sum_by", "model_name", "field", "group_by", Parameter{"filters", "None"});
// The summed column comes before the grouping column, in the Python signature and in the engine
// call alike. Keep that order in both: swapped names would still be names of columns and would not
// stand out.
PyObject* sync_sum_by(const SyncValue& v, const CallArgs& call) {
    auto c = sum_by_call(sum_by_arguments, call, false);
    if (!c) return nullptr;
    return run_operation(v, "sum_by", [&](Express& e) {
        return e.sum_by(std::move(c->model), std::move(c->field), std::move(c->group_by), std::move(c->filters),
                        std::nullopt);
    });
}

constexpr auto aggregate_arguments =
    arguments("aggregate", "model_name", "specs", "group_by", Parameter{"filters", "None"});
// Unlike filters, group_by has no default here, so a Python caller has to pass it even for an
// aggregate over the whole model.
PyObject* sync_aggregate(const SyncValue& v, const CallArgs& call) {
    auto c = aggregate_call(aggregate_arguments, call, false);
    if (!c) return nullptr;
    return run_operation(v, "aggregate", [&](Express& e) {
        return e.aggregate(std::move(c->model), std::move(c->specs), std::move(c->group_by), std::move(c->filters),
                           std::nullopt);
    });
}

// The method table of the class. An entry with arguments names the same arguments constant that
// its function parses with, so the published signature and the parsing cannot drift apart; change
// both by editing the constant. create_tables, transaction and close take no arguments and give
// just a name.
const ClassItem sync_items[] = {
    TarnWellExpressSyncClass::method<&sync_register_model>(
        register_model_arguments,
        "Register a model definition.\n\nWith auto_migrate on, the table is created automatically."),
    TarnWellExpressSyncClass::method<&sync_create>(
        create_arguments, "Insert a record and return the created row as a dict.\n\n"
                          "The returned dict carries the generated id and timestamps."),
    TarnWellExpressSyncClass::method<&sync_read>(
        read_arguments, "Read a single record by primary key.\n\n"
                        "Returns None when no row is found; with include_deleted=True a soft-deleted row is "
                        "returned instead of None."),
    TarnWellExpressSyncClass::method<&sync_update>(
        update_arguments,
        "Update a record by primary key.\n\n`data` holds the fields to change; the updated record is returned."),
    TarnWellExpressSyncClass::method<&sync_by_key<false>>(
        delete_arguments, "Delete a record by primary key.\n\n"
                          "A model with soft delete gets its deletion timestamp set; any other model loses the row. "
                          "Returns True when a row was deleted or soft-deleted."),
    TarnWellExpressSyncClass::method<&sync_by_key<true>>(
        restore_arguments, "Restore a soft-deleted record by primary key.\n\n"
                           "Clears its soft-delete column; a live or missing row is left alone and gives False."),
    TarnWellExpressSyncClass::method<&sync_upsert>(
        upsert_arguments, "Insert or update a record based on primary key conflict.\n\n"
                          "`data` includes the primary key when an existing row is to be updated."),
    TarnWellExpressSyncClass::method<&sync_list>(
        list_arguments, "List records with optional filters, pagination, and sorting.\n\n"
                        "order_dir is \"asc\" (the default) or \"desc\". A limit of None means no limit, an offset "
                        "of None means 0, and include_deleted=True includes soft-deleted rows."),
    TarnWellExpressSyncClass::method<&sync_count>(
        count_arguments,
        "Count records with optional filters.\n\ninclude_deleted=True counts soft-deleted rows too."),
    TarnWellExpressSyncClass::method<&sync_bulk_create>(
        bulk_create_arguments, "Insert multiple records in a single batch.\n\n"
                               "Returns the model's live rows after the insert, the inserted ones among them."),
    TarnWellExpressSyncClass::method<&sync_count_by>(
        count_by_arguments,
        "Count records grouped by a column.\n\nOne dict per group, holding the group column and \"count\"."),
    TarnWellExpressSyncClass::method<&sync_sum_by>(
        sum_by_arguments,
        "Sum a numeric column grouped by another column.\n\nOne dict per group, holding the group column and \"sum\"."),
    TarnWellExpressSyncClass::method<&sync_aggregate>(
        aggregate_arguments, "Execute a generic aggregate query.\n\n"
                             "`specs` lists the aggregations and `group_by` the grouping columns; the result has one "
                             "dict per group with the group columns and the aggregated values."),
    TarnWellExpressSyncClass::method<&sync_execute_raw_blocking>(
        execute_raw_blocking_arguments,
        "Execute raw SQL through the inner TarnWell's sync blocking bridge.\n\n"
        "Mirrors TarnWell.execute_raw_blocking, for setup DDL or reading rows."),
    TarnWellExpressSyncClass::method<&sync_create_tables>("create_tables", "Create tables for all registered models."),
    TarnWellExpressSyncClass::method<&sync_transaction>(
        "transaction", "Begin a new database transaction.\n\nReturns a TarnWellTransactionSync context manager."),
    TarnWellExpressSyncClass::method<&sync_close>("close", "Close the connection pool."),
};
// There is no entry for Py_tp_str, so str() of the object falls back to the repr, with its masked
// URL.
const PyType_Slot sync_slots[] = {
    TarnWellExpressSyncClass::constructor<&sync_new>(),
    TarnWellExpressSyncClass::unary_slot<Py_tp_repr, &sync_repr>(),
};

}  // namespace

// Defined after sync_items and sync_slots because it refers to both, and objects in one source
// file are initialised in the order they are written.
const ClassSpec TarnWellExpressSyncClass::spec = TarnWellExpressSyncClass::make_spec({
    .name = "TarnWellExpressSync",
    .doc = "Synchronous CRUD wrapper without async runtime overhead.\n\n"
           "Recommended for scripts, command-line tools and other synchronous code: every call blocks the calling "
           "thread on the object's own runtime, with no hand-off to other threads.\n\n"
           "Example:\n"
           "    express = TarnWellExpressSync(\"sqlite:app.db?mode=rwc\")\n"
           "    express.register_model(model)\n"
           "    row = express.create(\"User\", {\"name\": \"Ada\"})\n"
           "    express.close()",
    .constructor_arguments = sync_new_arguments,
    .release_lock_released = true,
    .items = {sync_items, sync_slots},
});

// Pairs the Python name with the function that adds the class to a module. A further class for
// this area would be added to this array.
const NamedClass kExpressSyncClasses[] = {
    {"TarnWellExpressSync", &add_class<TarnWellExpressSyncClass>},
};
// The one function here with a name outside the unnamed namespace. The span points into a static
// array, so it stays valid for the whole run and the caller owns nothing.
std::span<const NamedClass> express_sync_classes() { return kExpressSyncClasses; }

}  // namespace vantiro::py::tarnwell_py
