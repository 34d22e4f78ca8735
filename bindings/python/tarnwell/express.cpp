// TarnWellExpress from Python: record operations on registered models without
// a workflow. Single-record calls (plain, `_with_tenant` and `_scoped`),
// listing and counting, grouped aggregates, raw SQL, bulk writes, and
// awaitable forms of the common operations. Each synchronous method converts
// its arguments with the interpreter lock held, runs one express operation on
// the object's own runtime with the lock released, under the calling thread's
// caller clearance, and converts the result or maps the error with the
// method's label. An awaitable converts at the call and runs the same
// operation on an asyncio worker thread, under that thread's clearance.
#include <Python.h>

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/redact/url_mask.hpp"
#include "python/bridge/gil_bridge.hpp"
#include "python/convert/value.hpp"
#include "python/core/arguments.hpp"
#include "python/plumbing/registration.hpp"
#include "python/tarnwell/engine_open.hpp"
#include "python/tarnwell/engine_run.hpp"
#include "python/tarnwell/express_access.hpp"
#include "python/tarnwell/express_support.hpp"
#include "python/tarnwell/models.hpp"
#include "python/tarnwell/support.hpp"
#include "python/tarnwell/tarnwell_areas.hpp"
#include "python/tarnwell/transaction.hpp"
#include "tarnwell/express/express.hpp"
#include "tarnwell/express/transaction.hpp"

namespace vantiro::py::tarnwell_py {
namespace {

namespace asio = boost::asio;
using Express = tarnwell::TarnWellExpress;
using tarnwell::TarnWellError;
// The awaitable an engine call returns. Awaiting it gives either a T or an engine error, which is
// why finish_with tests its output twice. Calling v.engine->create(...) in an argument list builds
// the operation; it is driven to completion by finish.
template <class T>
using Op = Express::Op<T>;

// The engine is declared after the runtime, so it goes first when the object
// is released: closing its pools still finds the runtime running.
struct ExpressValue {
    async::GuardedRuntime runtime;
    std::shared_ptr<Express> engine;
    // The keys of the records the synchronous methods hand back (under the
    // interpreter lock, whatever the method's borrow).
    mutable RecordKeys keys;
};
struct TarnWellExpressClass : ClassDef<TarnWellExpressClass, ExpressValue> {
    static const ClassSpec spec;
};

// --- results -------------------------------------------------------------------------

PyObject* to_py(const core::ValueMap& record) { return record_to_py(record); }
// The to_py overloads are picked by the T of the operation, so adding a result type to the engine
// means adding an overload here, and another with RecordKeys below if it carries records.
PyObject* to_py(const std::optional<core::ValueMap>& record) { return optional_record_to_py(record); }
PyObject* to_py(const std::vector<core::ValueMap>& records) { return records_to_py_list(records); }
PyObject* to_py(const tarnwell::BulkResult& result) { return bulk_result_to_py_dict(result); }
// bool and std::int64_t need exact overloads of their own: a yes-or-no result becomes True or
// False and a count becomes an int. A plain int argument would be ambiguous between the two.
PyObject* to_py(bool flag) { return PyBool_FromLong(flag); }
PyObject* to_py(std::int64_t number) { return PyLong_FromLongLong(number); }

// `op` run to completion on `runtime` under the calling thread's clearance;
// its result made by `convert` for Python, or the engine error mapped with
// `label`.
template <class T, class Convert>
PyObject* finish_with(const async::GuardedRuntime& runtime, const std::shared_ptr<Express>& engine,
                      std::string_view label, Op<T> op, Convert convert) {
    // The engine is passed as the owner too, so it stays alive until the operation has finished.
    // An empty `out` means the run failed with the Python error already set; an error inside it
    // comes from the engine and still has to be mapped. By the time `convert` is called the
    // interpreter lock is held again, so it may create Python objects.
    auto out = run_as_caller(runtime, engine, std::move(op));
    if (!out) return nullptr;
    if (!*out) return raise_tarnwell_error(label, out->error());
    return convert(**out);
}
// The form the awaitables use. They can run after the TarnWellExpress object is gone, so its
// RecordKeys are out of reach and records go through the plain conversions.
template <class T>
PyObject* finish(const async::GuardedRuntime& runtime, const std::shared_ptr<Express>& engine, std::string_view label,
                 Op<T> op) {
    return finish_with(runtime, engine, label, std::move(op), [](const auto& value) { return to_py(value); });
}
// Catches results without records, such as a bool, a number or a BulkResult, and drops the keys.
// For the three record types below, the non-template overloads match equally well and are
// therefore preferred.
template <class T>
PyObject* to_py(const T& value, RecordKeys&) {
    return to_py(value);
}
PyObject* to_py(const core::ValueMap& record, RecordKeys& keys) { return keys.to_py(record); }
PyObject* to_py(const std::optional<core::ValueMap>& record, RecordKeys& keys) { return keys.to_py(record); }
PyObject* to_py(const std::vector<core::ValueMap>& records, RecordKeys& keys) { return keys.to_py(records); }

// The same for a method of `v`, whose records take their keys from v's.
template <class T>
PyObject* finish(const ExpressValue& v, std::string_view label, Op<T> op) {
    // Capturing `v` by reference holds because finish_with calls the conversion before it returns.
    // `keys` is mutable, so it can be updated through the const value.
    return finish_with(v.runtime, v.engine, label, std::move(op), [&v](const auto& value) { return to_py(value, v.keys); });
}

// Lets the deprecated `_with_tenant` writes share the engine's `_scoped` operations: the tenant is
// set and the second member stays empty.
tarnwell::WriteScope tenant_scope(std::string tenant_id) { return tarnwell::WriteScope{std::move(tenant_id), std::nullopt}; }

// --- construction, close, repr ------------------------------------------------------

constexpr auto express_new_arguments = arguments("TarnWellExpress", "database_url", Parameter{"auto_migrate", "True"});
// Returns nullopt with the Python error set on a refused argument, a runtime that does not start
// or a failed connection. In the last case open_on_own_runtime has already released the runtime.
std::optional<ExpressValue> express_new(const CallArgs& call) {
    PyObject* a[2] = {};
    if (!extract_arguments(express_new_arguments, call, a)) return std::nullopt;
    auto url = str_argument(a[0], "database_url");
    if (!url) return std::nullopt;
    bool auto_migrate = true;
    if (!flag_argument(a[1], "auto_migrate", auto_migrate, true)) return std::nullopt;
    // The lambda is called at most once, after the runtime has started, and this frame waits for
    // the result. That is what allows it to capture by reference and to move the URL out.
    auto opened = open_on_own_runtime<Express>("TarnWellExpress connection failed: ",
                                               [&] { return Express::open(std::move(*url), auto_migrate); });
    if (!opened) return std::nullopt;
    // Each object starts with its own empty set of record keys; the runtime and the engine are
    // moved in, so `opened` is spent.
    return ExpressValue{std::move(opened->runtime), std::move(opened->engine), RecordKeys{}};
}

// run_on_engine stores the output in an optional<T>, which void cannot fill, so the close is
// wrapped to yield a Unit. The engine is taken by value to keep it alive in the coroutine's frame.
asio::awaitable<base::Unit> close_express(std::shared_ptr<Express> engine) {
    co_await engine->close();
    co_return base::Unit{};
}
// Closes the engine but keeps both the engine and the runtime in the object; they go when the
// object is released. close() reports no engine error, so a failure here is the runtime's.
PyObject* express_close(const ExpressValue& v) {
    if (!run_on_engine(v.runtime, v.engine, close_express(v.engine))) return nullptr;
    Py_RETURN_NONE;
}

// A transaction on a connection of the primary pool (the reservoir check
// first); its work runs on this object's runtime, which it shares.
PyObject* express_transaction(const ExpressValue& v) {
    // Run without the caller's clearance, unlike the record operations: beginning a transaction
    // hands back no rows to mask. The first check covers a failed run, the second a refusal by the
    // engine.
    auto begun = run_on_engine(v.runtime, v.engine, v.engine->transaction());
    if (!begun) return nullptr;
    if (!*begun) return raise_prefixed("failed to begin transaction: ", begun->error());
    return wrap_transaction(v.runtime, std::move(**begun));
}

// Reads the URL back from the engine's configuration and masks it, so that a password in it does
// not reach logs through the repr.
PyObject* express_repr(const ExpressValue& v) {
    return text_to_py(fmt::format("TarnWellExpress(url={})", redact::mask_db_url_text(v.engine->engine()->config().database_url)));
}

// --- registration ----------------------------------------------------------------------

constexpr auto register_model_arguments = arguments("register_model", "model");
// The one method that takes the value non-const, since it changes the engine's model list. The
// order is: copy the definition, check that nobody else shares the engine, register, then create
// tables when the engine was opened with auto-migrate.
PyObject* express_register_model(ExpressValue& v, const CallArgs& call) {
    PyObject* arg = single_argument(register_model_arguments, call);
    if (arg == nullptr) return nullptr;
    auto model = ModelDefinitionClass::copy_out(arg);
    if (!model) return note_argument("model");
    // Registration needs the engine unshared: an awaitable still holding it
    // would run against a model list changing under it.
    if (v.engine.use_count() > 1) {
        // With just this object the count is 1. Every awaitable made by start_async holds its own
        // share, so a single create_async() makes it 2, even before it is awaited, and
        // registration is refused until that call object is dropped.
        return raise_error(PyExc_RuntimeError, "cannot register model: async operations are still in flight");
    }
    // Registration comes before table creation. If create_tables then fails, the call raises, yet
    // nothing here takes the model back out of the engine.
    auto registered = v.engine->register_model(std::move(*model));
    if (!registered) return raise_prefixed("model registration failed: ", registered.error());
    // Without auto-migrate the method returns before touching the database, so the table has to
    // exist already for later record calls.
    if (!v.engine->auto_migrate()) Py_RETURN_NONE;
    auto created = run_on_engine(v.runtime, v.engine, v.engine->create_tables());
    if (!created) return nullptr;
    if (!*created) return raise_prefixed("auto-migrate create table failed: ", created->error());
    Py_RETURN_NONE;
}

// --- single-record operations -----------------------------------------------------------

constexpr auto create_arguments = arguments("create", "model_name", "data");
// The pattern of the single-record methods: a helper checks and converts the arguments and returns
// empty with the error set on failure, then finish runs the operation. The parts of `c` are moved
// into the engine call, so `c` must not be read afterwards.
PyObject* express_create(const ExpressValue& v, const CallArgs& call) {
    auto c = model_record_call(create_arguments, call, v.keys);
    if (!c) return nullptr;
    return finish(v, "create", v.engine->create(std::move(c->model), std::move(c->record)));
}

constexpr auto create_with_tenant_arguments = arguments("create_with_tenant", "model_name", "data", "tenant_id");
// Runs the engine's create_scoped but keeps its own name as the label, so errors name the method
// the caller used. The string given to the helper is the replacement to recommend. The literal
// `true` sits where create_scoped passes `validate`, so the validation rules run.
PyObject* express_create_with_tenant(const ExpressValue& v, const CallArgs& call) {
    auto c = tenant_record_call(create_with_tenant_arguments, call, v.keys, "create_scoped");
    if (!c) return nullptr;
    return finish(v, "create_with_tenant",
                  v.engine->create_scoped(std::move(c->model), std::move(c->record), true, tenant_scope(std::move(c->tenant))));
}

constexpr auto create_scoped_arguments = arguments("create_scoped", "model_name", "data", "validate", "scope");
// The plain type checks on `data`, `validate` and `scope` come before the record is converted. A
// call with several bad arguments therefore reports them in that order, and a bad value inside the
// dict comes last.
PyObject* express_create_scoped(const ExpressValue& v, const CallArgs& call) {
    auto c = model_call(create_scoped_arguments, call);
    if (!c) return nullptr;
    PyObject* data = dict_argument(c->a[1], "data");
    if (data == nullptr) return nullptr;
    auto validate = bool_argument(c->a[2], "validate");
    if (!validate) return nullptr;
    // Holds the borrow on the WriteScope object. Declared at method level so that it lasts until
    // the operation has finished, not just while the scope is read.
    BorrowGuard scope_guard;
    auto scope = scope_argument(c->a[3], "scope", scope_guard);
    if (!scope) return nullptr;
    auto record = v.keys.record(data);
    if (!record) return nullptr;
    return finish(v, "create_scoped",
                  v.engine->create_scoped(std::move(c->model), std::move(*record), *validate, std::move(*scope)));
}

constexpr auto read_arguments = arguments("read", "model_name", "id", Parameter{"include_deleted", "False"});
// The nullopt is the tenant: this form reads without one, and read_with_tenant passes it in the
// same position.
PyObject* express_read(const ExpressValue& v, const CallArgs& call) {
    auto c = read_call(read_arguments, call);
    if (!c) return nullptr;
    return finish(v, "read", v.engine->read(std::move(c->model), std::move(c->id), std::nullopt, c->include_deleted));
}

// The "False" is text for the Python signature. The default that really applies is the initial
// value of `include_deleted` in the method below, so the two must agree.
constexpr auto read_with_tenant_arguments =
    arguments("read_with_tenant", "model_name", "id", "tenant_id", Parameter{"include_deleted", "False"});
// The 2 tells model_call which slot holds the tenant: the slots are 0 model_name, 1 id, 2
// tenant_id, 3 include_deleted. The helper then fills c->tenant, which is why a[2] is not read
// here.
PyObject* express_read_with_tenant(const ExpressValue& v, const CallArgs& call) {
    auto c = model_call(read_with_tenant_arguments, call, 2);
    if (!c) return nullptr;
    bool include_deleted = false;
    // An omitted flag arrives as a null slot and leaves the initial false. The flag is checked
    // before the id is converted.
    if (!flag_argument(c->a[3], "include_deleted", include_deleted)) return nullptr;
    auto id = py_to_value(c->a[1]);
    if (!id) return nullptr;
    return finish(v, "read_with_tenant",
                  v.engine->read(std::move(c->model), std::move(*id), std::move(c->tenant), include_deleted));
}

constexpr auto update_arguments = arguments("update", "model_name", "id", "data");
// The id and the patch are converted together by the helper; the patch goes through v.keys like
// the records of create.
PyObject* express_update(const ExpressValue& v, const CallArgs& call) {
    auto c = model_patch_call(update_arguments, call, v.keys);
    if (!c) return nullptr;
    return finish(v, "update", v.engine->update(std::move(c->model), std::move(c->id), std::move(c->patch)));
}

constexpr auto update_with_tenant_arguments = arguments("update_with_tenant", "model_name", "id", "data", "tenant_id");
PyObject* express_update_with_tenant(const ExpressValue& v, const CallArgs& call) {
    auto c = model_call(update_with_tenant_arguments, call);
    if (!c) return nullptr;
    PyObject* data = dict_argument(c->a[2], "data");
    if (data == nullptr) return nullptr;
    auto tenant = str_argument(c->a[3], "tenant_id");
    if (!tenant) return nullptr;
    // Comes after the type checks, so a call refused for its arguments does not warn as well. When
    // Python's warning filter turns warnings into errors this returns false with the exception
    // set, and the method stops before anything reaches the database.
    if (!warn_tenant_method_deprecated("update_with_tenant", "update_scoped")) return nullptr;
    auto id = py_to_value(c->a[1]);
    if (!id) return nullptr;
    auto patch = v.keys.record(data);
    if (!patch) return nullptr;
    // As in create_with_tenant, the scoped engine operation runs with validation on and the error
    // label stays that of the deprecated method.
    return finish(v, "update_with_tenant",
                  v.engine->update_scoped(std::move(c->model), std::move(*id), std::move(*patch), true,
                                          tenant_scope(std::move(*tenant))));
}

constexpr auto update_scoped_arguments = arguments("update_scoped", "model_name", "id", "data", "scope");
// Unlike create_scoped, this method offers no `validate` argument and passes true for it. The id
// and the patch are converted last, after the scope has been accepted.
PyObject* express_update_scoped(const ExpressValue& v, const CallArgs& call) {
    auto c = model_call(update_scoped_arguments, call);
    if (!c) return nullptr;
    PyObject* data = dict_argument(c->a[2], "data");
    if (data == nullptr) return nullptr;
    // Must outlive the finish call below, since the borrow of the caller's scope object is meant
    // to last for the whole operation.
    BorrowGuard scope_guard;
    auto scope = scope_argument(c->a[3], "scope", scope_guard);
    if (!scope) return nullptr;
    auto id = py_to_value(c->a[1]);
    if (!id) return nullptr;
    auto patch = v.keys.record(data);
    if (!patch) return nullptr;
    return finish(v, "update_scoped",
                  v.engine->update_scoped(std::move(c->model), std::move(*id), std::move(*patch), true, std::move(*scope)));
}

// delete and restore, with or without a tenant.
enum class KeyOp { Delete, Restore };
constexpr auto delete_arguments = arguments("delete", "model_name", "id");
constexpr auto restore_arguments = arguments("restore", "model_name", "id");
constexpr auto delete_with_tenant_arguments = arguments("delete_with_tenant", "model_name", "id", "tenant_id");
constexpr auto restore_with_tenant_arguments = arguments("restore_with_tenant", "model_name", "id", "tenant_id");

// One body for four Python methods. The template arguments choose the name, the argument list and
// the engine operation at compile time; express_by_key<KeyOp::Restore, true>, for example, is
// restore_with_tenant.
template <KeyOp K, bool WithTenant>
PyObject* express_by_key(const ExpressValue& v, const CallArgs& call) {
    // Has to match the name in the chosen argument list: the label names the method in engine
    // errors, and the list does so in argument errors.
    constexpr const char* label = K == KeyOp::Delete ? (WithTenant ? "delete_with_tenant" : "delete")
                                                     : (WithTenant ? "restore_with_tenant" : "restore");
    // Wrapping each argument list in ArgumentSpec gives both branches of the conditional one
    // common type; the lists with and without tenant_id differ in length.
    const ArgumentSpec spec = K == KeyOp::Delete ? (WithTenant ? ArgumentSpec(delete_with_tenant_arguments)
                                                               : ArgumentSpec(delete_arguments))
                                                 : (WithTenant ? ArgumentSpec(restore_with_tenant_arguments)
                                                               : ArgumentSpec(restore_arguments));
    // With a tenant its slot is 2, after model_name and id. Without one no slot is named and
    // c->tenant stays empty.
    auto c = model_call(spec, call, WithTenant ? std::optional<std::size_t>(2) : std::nullopt);
    if (!c) return nullptr;
    auto id = py_to_value(c->a[1]);
    if (!id) return nullptr;
    // The engine has one operation for both forms: the plain method calls delete_with_tenant or
    // restore_with_tenant with an empty tenant.
    if constexpr (K == KeyOp::Delete) {
        return finish(v, label, v.engine->delete_with_tenant(std::move(c->model), std::move(*id), std::move(c->tenant)));
    } else {
        return finish(v, label, v.engine->restore_with_tenant(std::move(c->model), std::move(*id), std::move(c->tenant)));
    }
}

constexpr auto upsert_arguments = arguments("upsert", "model_name", "data");
// Same arguments and same path as create; just the engine operation and the label differ.
PyObject* express_upsert(const ExpressValue& v, const CallArgs& call) {
    auto c = model_record_call(upsert_arguments, call, v.keys);
    if (!c) return nullptr;
    return finish(v, "upsert", v.engine->upsert(std::move(c->model), std::move(c->record)));
}

constexpr auto upsert_with_tenant_arguments = arguments("upsert_with_tenant", "model_name", "data", "tenant_id");
// The counterpart of create_with_tenant: same helper, with upsert_scoped as the replacement to
// recommend and validation left on.
PyObject* express_upsert_with_tenant(const ExpressValue& v, const CallArgs& call) {
    auto c = tenant_record_call(upsert_with_tenant_arguments, call, v.keys, "upsert_scoped");
    if (!c) return nullptr;
    return finish(v, "upsert_with_tenant",
                  v.engine->upsert_scoped(std::move(c->model), std::move(c->record), true, tenant_scope(std::move(c->tenant))));
}

constexpr auto upsert_scoped_arguments = arguments("upsert_scoped", "model_name", "data", "scope");
// Here `scope` is slot 2, not 3 as in create_scoped, because there is no `validate` argument in
// between; validation is passed as true.
PyObject* express_upsert_scoped(const ExpressValue& v, const CallArgs& call) {
    auto c = model_call(upsert_scoped_arguments, call);
    if (!c) return nullptr;
    PyObject* data = dict_argument(c->a[1], "data");
    if (data == nullptr) return nullptr;
    BorrowGuard scope_guard;
    auto scope = scope_argument(c->a[2], "scope", scope_guard);
    if (!scope) return nullptr;
    auto record = v.keys.record(data);
    if (!record) return nullptr;
    return finish(v, "upsert_scoped",
                  v.engine->upsert_scoped(std::move(c->model), std::move(*record), true, std::move(*scope)));
}

// --- listing and counting ----------------------------------------------------------------

constexpr auto list_arguments =
    arguments("list", "model_name", Parameter{"filters", "None"}, Parameter{"order_by", "None"},
              Parameter{"order_dir", "None"}, Parameter{"limit", "None"}, Parameter{"offset", "None"},
              Parameter{"include_deleted", "False"});
// tenant_id takes slot 1, which moves `filters` and everything after it one place to the right
// compared with `list`. list_call is told through its flag which layout it is reading.
constexpr auto list_with_tenant_arguments =
    arguments("list_with_tenant", "model_name", "tenant_id", Parameter{"filters", "None"},
              Parameter{"order_by", "None"}, Parameter{"order_dir", "None"}, Parameter{"limit", "None"},
              Parameter{"offset", "None"}, Parameter{"include_deleted", "False"});
// The last flag says that the argument list ends in include_deleted; list_async, whose list lacks
// it, passes false. The tenant goes to the engine in both forms and is empty for plain `list`.
template <bool WithTenant>
PyObject* express_list(const ExpressValue& v, const CallArgs& call) {
    auto c = list_call(WithTenant ? ArgumentSpec(list_with_tenant_arguments) : ArgumentSpec(list_arguments), call,
                       WithTenant, true);
    if (!c) return nullptr;
    return finish(v, WithTenant ? "list_with_tenant" : "list",
                  v.engine->list(std::move(c->model), std::move(c->options), std::move(c->tenant)));
}

constexpr auto count_arguments =
    arguments("count", "model_name", Parameter{"filters", "None"}, Parameter{"include_deleted", "False"});
// As with the listing methods, the tenant sits in slot 1 and pushes `filters` from 1 to 2 and
// `include_deleted` from 2 to 3.
constexpr auto count_with_tenant_arguments = arguments("count_with_tenant", "model_name", "tenant_id",
                                                       Parameter{"filters", "None"}, Parameter{"include_deleted", "False"});
// Both forms call the same engine operation; for plain `count` the tenant in `c` is simply empty.
// The result is a number, so it takes the to_py overload without record keys.
template <bool WithTenant>
PyObject* express_count(const ExpressValue& v, const CallArgs& call) {
    auto c = count_call(WithTenant ? ArgumentSpec(count_with_tenant_arguments) : ArgumentSpec(count_arguments), call,
                        WithTenant);
    if (!c) return nullptr;
    return finish(v, WithTenant ? "count_with_tenant" : "count",
                  v.engine->count(std::move(c->model), std::move(c->filters), std::move(c->tenant), c->include_deleted));
}

// --- grouped aggregates and raw SQL --------------------------------------------------------

constexpr auto count_by_arguments = arguments("count_by", "model_name", "group_by", Parameter{"filters", "None"});
// For the grouped calls the tenant follows the grouping instead of the model name: 0 model_name, 1
// group_by, 2 tenant_id, 3 filters. Callers that pass arguments by position depend on this order.
constexpr auto count_by_with_tenant_arguments =
    arguments("count_by_with_tenant", "model_name", "group_by", "tenant_id", Parameter{"filters", "None"});
// The helper gets the same WithTenant flag that selects the argument list; the two have to agree,
// or it would read the tenant from the wrong slot.
template <bool WithTenant>
PyObject* express_count_by(const ExpressValue& v, const CallArgs& call) {
    auto c = count_by_call(WithTenant ? ArgumentSpec(count_by_with_tenant_arguments) : ArgumentSpec(count_by_arguments),
                           call, WithTenant);
    if (!c) return nullptr;
    return finish(v, WithTenant ? "count_by_with_tenant" : "count_by",
                  v.engine->count_by(std::move(c->model), std::move(c->group_by), std::move(c->filters),
                                     std::move(c->tenant)));
}

constexpr auto sum_by_arguments = arguments("sum_by", "model_name", "field", "group_by", Parameter{"filters", "None"});
// One slot later than in count_by_with_tenant, because `field` comes first: 0 model_name, 1 field,
// 2 group_by, 3 tenant_id, 4 filters.
constexpr auto sum_by_with_tenant_arguments =
    arguments("sum_by_with_tenant", "model_name", "field", "group_by", "tenant_id", Parameter{"filters", "None"});
// `field` is the column summed and `group_by` the one that forms the groups. They travel to the
// engine side by side, so keep their order when editing this call.
template <bool WithTenant>
PyObject* express_sum_by(const ExpressValue& v, const CallArgs& call) {
    auto c = sum_by_call(WithTenant ? ArgumentSpec(sum_by_with_tenant_arguments) : ArgumentSpec(sum_by_arguments), call,
                         WithTenant);
    if (!c) return nullptr;
    return finish(v, WithTenant ? "sum_by_with_tenant" : "sum_by",
                  v.engine->sum_by(std::move(c->model), std::move(c->field), std::move(c->group_by),
                                   std::move(c->filters), std::move(c->tenant)));
}

constexpr auto aggregate_arguments =
    arguments("aggregate", "model_name", "specs", "group_by", Parameter{"filters", "None"});
// Same layout as sum_by_with_tenant, with the sequence of specs in the place of `field`.
constexpr auto aggregate_with_tenant_arguments =
    arguments("aggregate_with_tenant", "model_name", "specs", "group_by", "tenant_id", Parameter{"filters", "None"});
// The Python order and the engine's order differ at the end: tenant_id comes before filters in
// Python, but the engine takes the filters first and the tenant last.
template <bool WithTenant>
PyObject* express_aggregate(const ExpressValue& v, const CallArgs& call) {
    auto c = aggregate_call(WithTenant ? ArgumentSpec(aggregate_with_tenant_arguments) : ArgumentSpec(aggregate_arguments),
                            call, WithTenant);
    if (!c) return nullptr;
    return finish(v, WithTenant ? "aggregate_with_tenant" : "aggregate",
                  v.engine->aggregate(std::move(c->model), std::move(c->specs), std::move(c->group_by),
                                      std::move(c->filters), std::move(c->tenant)));
}

constexpr auto execute_raw_arguments = arguments("execute_raw", "sql", Parameter{"params", "None"});
// Goes past the express layer to the engine underneath, so no model name and no tenant are
// involved. It still runs under the caller's clearance. That engine's errors are raised with a
// prefix instead of a method label, which is why finish is not used.
PyObject* express_execute_raw(const ExpressValue& v, const CallArgs& call) {
    std::string sql;
    std::vector<core::Value> params;
    if (!raw_sql_arguments(execute_raw_arguments, call, sql, params)) return nullptr;
    auto rows = run_as_caller(v.runtime, v.engine, v.engine->engine()->execute_raw(std::move(sql), std::move(params)));
    if (!rows) return nullptr;
    if (!*rows) return raise_prefixed("SQL execution failed: ", rows->error());
    // Rows of raw SQL are converted without the object's record keys, unlike those of the model
    // methods.
    return records_to_py_list(**rows);
}

// --- bulk operations ---------------------------------------------------------------------

constexpr auto bulk_create_arguments = arguments("bulk_create", "model_name", "items");
// The message is handed to the helper so that an item that is not a dict is reported under this
// method's name.
PyObject* express_bulk_create(const ExpressValue& v, const CallArgs& call) {
    auto c = model_items_call(bulk_create_arguments, call, "bulk_create items must be dicts");
    if (!c) return nullptr;
    return finish(v, "bulk_create", v.engine->bulk_create(std::move(c->model), std::move(c->records)));
}

constexpr auto bulk_create_with_tenant_arguments =
    arguments("bulk_create_with_tenant", "model_name", "items", "tenant_id");
// Checks the list and the tenant first, then warns, then converts the items. A refused warning or
// a wrong argument type is thus found before a long list is converted.
PyObject* express_bulk_create_with_tenant(const ExpressValue& v, const CallArgs& call) {
    auto c = model_call(bulk_create_with_tenant_arguments, call);
    if (!c) return nullptr;
    PyObject* items = list_argument(c->a[1], "items");
    if (items == nullptr) return nullptr;
    auto tenant = str_argument(c->a[2], "tenant_id");
    if (!tenant) return nullptr;
    if (!warn_tenant_method_deprecated("bulk_create_with_tenant", "bulk_create_scoped")) return nullptr;
    // Converted before the engine is called, so one bad item refuses the whole batch with nothing
    // written.
    auto records = items_to_records(items, "bulk_create_with_tenant items must be dicts");
    if (!records) return nullptr;
    return finish(v, "bulk_create_with_tenant",
                  v.engine->bulk_create_scoped(std::move(c->model), std::move(*records), true,
                                               tenant_scope(std::move(*tenant))));
}

constexpr auto bulk_create_scoped_arguments = arguments("bulk_create_scoped", "model_name", "items", "scope");
// The replacement for the method above: the caller supplies the scope itself and there is no
// deprecation warning. Validation is still passed as true.
PyObject* express_bulk_create_scoped(const ExpressValue& v, const CallArgs& call) {
    auto c = model_call(bulk_create_scoped_arguments, call);
    if (!c) return nullptr;
    PyObject* items = list_argument(c->a[1], "items");
    if (items == nullptr) return nullptr;
    // Keeps the scope object borrowed while the items are converted and the batch is written.
    BorrowGuard scope_guard;
    auto scope = scope_argument(c->a[2], "scope", scope_guard);
    if (!scope) return nullptr;
    auto records = items_to_records(items, "bulk_create_scoped items must be dicts");
    if (!records) return nullptr;
    return finish(v, "bulk_create_scoped",
                  v.engine->bulk_create_scoped(std::move(c->model), std::move(*records), true, std::move(*scope)));
}

// `updates`: missing or None refused with `missing_message`, else a dict.
std::optional<core::ValueMap> updates_argument(PyObject* object, const char* missing_message) {
    // `updates` follows the optional `filter`, so Python's rules force a default on it and
    // argument extraction lets it be left out. That makes this the place where a missing value, or
    // an explicit None, is refused.
    if (object == nullptr || object == Py_None) return raise_error(PyExc_TypeError, missing_message), std::nullopt;
    PyObject* dict = dict_argument(object, "updates");
    if (dict == nullptr) return std::nullopt;
    return dict_to_record(dict);
}

constexpr auto bulk_update_arguments =
    arguments("bulk_update", "model_name", Parameter{"filter", "None"}, Parameter{"updates", "None"});
// The tenant is slot 1 here as well, so `filter` and `updates` move from slots 1 and 2 to slots 2
// and 3.
constexpr auto bulk_update_with_tenant_arguments = arguments("bulk_update_with_tenant", "model_name", "tenant_id",
                                                             Parameter{"filter", "None"}, Parameter{"updates", "None"});
// The two forms call different engine operations, hence the `if constexpr` at the end; in the
// plain form c->tenant is not used at all.
template <bool WithTenant>
PyObject* express_bulk_update(const ExpressValue& v, const CallArgs& call) {
    auto c = model_call(WithTenant ? ArgumentSpec(bulk_update_with_tenant_arguments) : ArgumentSpec(bulk_update_arguments),
                        call, WithTenant ? std::optional<std::size_t>(1) : std::nullopt);
    if (!c) return nullptr;
    // Steps over model_name, and over the tenant when there is one, so that rest[0] is the filter
    // and rest[1] the updates in both forms. With a tenant they are a[2] and a[3], without one
    // a[1] and a[2].
    PyObject* const* rest = c->a + (WithTenant ? 2 : 1);
    // Stays empty when `filter` is omitted or None, and is passed to the engine like that: the
    // update then carries no condition from the caller.
    Filters filters;
    if (!optional_filters_argument(rest[0], "filter", filters)) return nullptr;
    auto patch = updates_argument(rest[1], WithTenant ? "bulk_update_with_tenant requires an updates dict"
                                                      : "bulk_update requires an updates dict");
    if (!patch) return nullptr;
    if constexpr (WithTenant) {
        return finish(v, "bulk_update_with_tenant",
                      v.engine->bulk_update_with_tenant(std::move(c->model), std::move(c->tenant), std::move(filters),
                                                        std::move(*patch)));
    } else {
        return finish(v, "bulk_update", v.engine->bulk_update(std::move(c->model), std::move(filters), std::move(*patch)));
    }
}

constexpr auto bulk_delete_arguments = arguments("bulk_delete", "model_name", "filter");
constexpr auto bulk_delete_with_tenant_arguments =
    arguments("bulk_delete_with_tenant", "model_name", "tenant_id", "filter");
// Unlike bulk_update, `filter` is a required argument and is read with filters_argument, so a
// delete cannot be started by leaving the filter out.
template <bool WithTenant>
PyObject* express_bulk_delete(const ExpressValue& v, const CallArgs& call) {
    auto c = model_call(WithTenant ? ArgumentSpec(bulk_delete_with_tenant_arguments) : ArgumentSpec(bulk_delete_arguments),
                        call, WithTenant ? std::optional<std::size_t>(1) : std::nullopt);
    if (!c) return nullptr;
    // The filter follows the tenant when there is one: slot 2 with it, slot 1 without.
    auto filters = filters_argument(c->a[WithTenant ? 2 : 1], "filter");
    if (!filters) return nullptr;
    if constexpr (WithTenant) {
        return finish(v, "bulk_delete_with_tenant",
                      v.engine->bulk_delete_with_tenant(std::move(c->model), std::move(c->tenant), std::move(*filters)));
    } else {
        return finish(v, "bulk_delete", v.engine->bulk_delete(std::move(c->model), std::move(*filters)));
    }
}

// `conflict_columns`: missing or None, or a sequence of str.
bool conflict_columns_argument(PyObject* object, std::optional<std::vector<std::string>>& out) {
    // Cleared first, so that "not given" reaches the engine as nullopt whatever `out` held before.
    // A sequence that is accepted arrives as an engaged value, which keeps the two cases apart.
    out.reset();
    if (object == nullptr || object == Py_None) return true;
    auto columns = texts_argument(object, "conflict_columns");
    if (!columns) return false;
    out = std::move(*columns);
    return true;
}

constexpr auto bulk_upsert_arguments =
    arguments("bulk_upsert", "model_name", "records", Parameter{"conflict_columns", "None"});
// The checks on the list and on the conflict columns come before the records are converted, so a
// wrong column argument is reported ahead of a bad record.
PyObject* express_bulk_upsert(const ExpressValue& v, const CallArgs& call) {
    auto c = model_call(bulk_upsert_arguments, call);
    if (!c) return nullptr;
    PyObject* records = list_argument(c->a[1], "records");
    if (records == nullptr) return nullptr;
    std::optional<std::vector<std::string>> conflict;
    if (!conflict_columns_argument(c->a[2], conflict)) return nullptr;
    auto converted = items_to_records(records, "bulk_upsert records must be dicts");
    if (!converted) return nullptr;
    return finish(v, "bulk_upsert", v.engine->bulk_upsert(std::move(c->model), std::move(*converted), std::move(conflict)));
}

constexpr auto bulk_upsert_with_tenant_arguments =
    arguments("bulk_upsert_with_tenant", "model_name", "records", "tenant_id", Parameter{"conflict_columns", "None"});
// Slot 2 is the tenant and slot 3 the conflict columns, whereas bulk_upsert has the columns in
// slot 2. The warning again waits until the cheap checks have passed and comes before the records
// are converted.
PyObject* express_bulk_upsert_with_tenant(const ExpressValue& v, const CallArgs& call) {
    auto c = model_call(bulk_upsert_with_tenant_arguments, call);
    if (!c) return nullptr;
    PyObject* records = list_argument(c->a[1], "records");
    if (records == nullptr) return nullptr;
    auto tenant = str_argument(c->a[2], "tenant_id");
    if (!tenant) return nullptr;
    std::optional<std::vector<std::string>> conflict;
    if (!conflict_columns_argument(c->a[3], conflict)) return nullptr;
    if (!warn_tenant_method_deprecated("bulk_upsert_with_tenant", "bulk_upsert_scoped")) return nullptr;
    auto converted = items_to_records(records, "bulk_upsert_with_tenant records must be dicts");
    if (!converted) return nullptr;
    // Passes no validation flag, unlike the other scoped writes: this engine operation takes the
    // conflict columns in third place and the scope last.
    return finish(v, "bulk_upsert_with_tenant",
                  v.engine->bulk_upsert_scoped(std::move(c->model), std::move(*converted), std::move(conflict),
                                               tenant_scope(std::move(*tenant))));
}

constexpr auto bulk_upsert_scoped_arguments =
    arguments("bulk_upsert_scoped", "model_name", "records", Parameter{"conflict_columns", "None"},
              Parameter{"scope", nullptr, keyword_only});
// `scope` is keyword-only because it follows the optional conflict_columns and still has no
// default of its own.
PyObject* express_bulk_upsert_scoped(const ExpressValue& v, const CallArgs& call) {
    auto c = model_call(bulk_upsert_scoped_arguments, call);
    if (!c) return nullptr;
    PyObject* records = list_argument(c->a[1], "records");
    if (records == nullptr) return nullptr;
    std::optional<std::vector<std::string>> conflict;
    if (!conflict_columns_argument(c->a[2], conflict)) return nullptr;
    // A missing keyword-only argument shows up as a null slot, so it is refused here, in the
    // wording Python uses for its own functions. Without this check a null object would go on to
    // scope_argument.
    if (c->a[3] == nullptr) {
        return raise_error(PyExc_TypeError, "bulk_upsert_scoped() missing 1 required keyword-only argument: 'scope'");
    }
    // Starts the borrow only once `scope` is known to be present, and holds it until the write has
    // finished.
    BorrowGuard scope_guard;
    auto scope = scope_argument(c->a[3], "scope", scope_guard);
    if (!scope) return nullptr;
    auto converted = items_to_records(records, "bulk_upsert_scoped records must be dicts");
    if (!converted) return nullptr;
    return finish(v, "bulk_upsert_scoped",
                  v.engine->bulk_upsert_scoped(std::move(c->model), std::move(*converted), std::move(conflict),
                                               std::move(*scope)));
}

// --- awaitables ------------------------------------------------------------------------------

// The operation of one awaitable, run at most once: the converted arguments
// live in the body until the first run takes it out.
using AsyncBody = std::function<PyObject*(const async::GuardedRuntime&, const std::shared_ptr<Express>&)>;
// Shared state of one awaitable. `body` is engaged until the first run takes it; every access
// after construction goes through the mutex.
struct PendingCall {
    std::mutex mutex;
    std::optional<AsyncBody> body;
};

// What the coroutine of an `_async` method runs on asyncio's worker thread.
// It holds its own shares of the runtime and the engine, so the operation can
// run after the TarnWellExpress object is gone; like that object it is
// released with the interpreter lock released, since its last share of the
// runtime may shut the runtime down.
struct ExpressCallValue {
    // The `_async` name of the method, used in the message for a second run. Engine errors carry
    // the label of the synchronous method instead.
    std::string name;
    // Held by pointer for two reasons: a mutex cannot be moved, while this value has to be moved
    // into its Python object, and run() sees the value as const yet must empty the body.
    std::shared_ptr<PendingCall> pending;
    async::GuardedRuntime runtime;
    std::shared_ptr<Express> engine;
};
struct ExpressCallClass : ClassDef<ExpressCallClass, ExpressCallValue> {
    static const ClassSpec spec;
};

// Returns the converted result or sets the error on the worker thread; asyncio hands either one
// back to the coroutine that awaits it.
PyObject* express_call_run(const ExpressCallValue& v) {
    std::optional<AsyncBody> body;
    {
        // Locked just for the exchange. Of two threads that call run() together, one gets the body
        // and the other finds nullopt; the blocking operation itself runs outside the mutex.
        std::lock_guard lock(v.pending->mutex);
        body = std::exchange(v.pending->body, std::nullopt);
    }
    // The body is gone after the first run, whether that run succeeded or not, because its
    // arguments were moved out. A failed operation needs a new `_async` call.
    if (!body) return raise_error(PyExc_RuntimeError, fmt::format("{} coroutine was awaited more than once", v.name));
    // Runs under this worker thread's own clearance.
    return (*body)(v.runtime, v.engine);
}

const ClassItem express_call_items[] = {
    ExpressCallClass::method<&express_call_run>("run", "Runs the operation once."),
};

// The coroutine of `asyncio.to_thread` over a new call holding `body`.
PyObject* start_async(const ExpressValue& v, const char* name, AsyncBody body) {
    // Taking a share can fail when the runtime has been released already, so that error is raised
    // by the `_async` call itself and not at the await.
    auto runtime = v.runtime.share();
    if (!runtime) return raise_error(PyExc_RuntimeError, runtime.error().message);
    auto pending = std::make_shared<PendingCall>();
    pending->body = std::move(body);
    // From here on the Python object owns the call. `v.engine` is copied, which raises its use
    // count and blocks register_model for as long as the object lives.
    PyRef holder = PyRef::steal(
        ExpressCallClass::wrap(ExpressCallValue{name, std::move(pending), std::move(*runtime), v.engine}));
    if (!holder) return nullptr;
    // The bound method holds a reference to the holder. It keeps the call alive inside the
    // coroutine after the local references are dropped at the return.
    PyRef callable = PyRef::steal(PyObject_GetAttrString(holder.get(), "run"));
    if (!callable) return nullptr;
    PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return nullptr;
    // Calling to_thread only creates the coroutine; the operation starts when that is awaited. The
    // parentheses in "(O)" make a one-element argument tuple whatever the object is.
    return PyObject_CallMethod(asyncio.get(), "to_thread", "(O)", callable.get());
}

constexpr auto create_async_arguments = arguments("create_async", "model_name", "data");
constexpr auto upsert_async_arguments = arguments("upsert_async", "model_name", "data");
// Shared by create_async and upsert_async. The arguments are converted now, on the calling thread,
// so mistakes in them raise at the call, while engine errors appear at the await.
template <bool Upsert>
PyObject* express_write_async(const ExpressValue& v, const CallArgs& call) {
    auto c = model_record_call(Upsert ? ArgumentSpec(upsert_async_arguments) : ArgumentSpec(create_async_arguments), call,
                               v.keys);
    if (!c) return nullptr;
    // The body captures the converted arguments and nothing from `v`, which may be gone by the
    // time it runs; the runtime and the engine come in as parameters. It is `mutable` because it
    // moves the arguments out, which is fine for a body that runs at most once. std::function also
    // requires the captures to be copyable.
    return start_async(v, Upsert ? "upsert_async" : "create_async",
                       [c = std::move(*c)](const async::GuardedRuntime& runtime,
                                           const std::shared_ptr<Express>& engine) mutable {
                           if constexpr (Upsert) {
                               // Labelled "upsert", not "upsert_async", so an engine error reads
                               // the same from both versions of the method.
                               return finish(runtime, engine, "upsert",
                                             engine->upsert(std::move(c.model), std::move(c.record)));
                           } else {
                               return finish(runtime, engine, "create",
                                             engine->create(std::move(c.model), std::move(c.record)));
                           }
                       });
}

constexpr auto read_async_arguments = arguments("read_async", "model_name", "id");
constexpr auto delete_async_arguments = arguments("delete_async", "model_name", "id");
// Reading and deleting need the same two arguments, so one template serves both. Neither has a
// tenant form among the awaitables.
template <bool Delete>
PyObject* express_key_async(const ExpressValue& v, const CallArgs& call) {
    auto c = model_key_call(Delete ? ArgumentSpec(delete_async_arguments) : ArgumentSpec(read_async_arguments), call);
    if (!c) return nullptr;
    return start_async(v, Delete ? "delete_async" : "read_async",
                       [c = std::move(*c)](const async::GuardedRuntime& runtime,
                                           const std::shared_ptr<Express>& engine) mutable {
                           if constexpr (Delete) {
                               // The engine deletes through its tenant operation; the nullopt
                               // means no tenant, as in the plain synchronous delete.
                               return finish(runtime, engine, "delete",
                                             engine->delete_with_tenant(std::move(c.model), std::move(c.id), std::nullopt));
                           } else {
                               // read_async has no include_deleted argument, so false is fixed
                               // here: a soft-deleted row is not returned. The synchronous read is
                               // the one to use for those.
                               return finish(runtime, engine, "read",
                                             engine->read(std::move(c.model), std::move(c.id), std::nullopt, false));
                           }
                       });
}

constexpr auto update_async_arguments = arguments("update_async", "model_name", "id", "data");
// v.keys is used now, while the object is certainly alive, to convert the patch; the body itself
// returns its row through the plain conversion.
PyObject* express_update_async(const ExpressValue& v, const CallArgs& call) {
    auto c = model_patch_call(update_async_arguments, call, v.keys);
    if (!c) return nullptr;
    return start_async(v, "update_async",
                       [c = std::move(*c)](const async::GuardedRuntime& runtime,
                                           const std::shared_ptr<Express>& engine) mutable {
                           return finish(runtime, engine, "update",
                                         engine->update(std::move(c.model), std::move(c.id), std::move(c.patch)));
                       });
}

constexpr auto list_async_arguments =
    arguments("list_async", "model_name", Parameter{"filters", "None"}, Parameter{"order_by", "None"},
              Parameter{"order_dir", "None"}, Parameter{"limit", "None"}, Parameter{"offset", "None"});
// The two false flags tell list_call that this argument list has neither a tenant nor
// include_deleted. They must change together with list_async_arguments.
PyObject* express_list_async(const ExpressValue& v, const CallArgs& call) {
    auto c = list_call(list_async_arguments, call, false, false);
    if (!c) return nullptr;
    return start_async(v, "list_async",
                       [c = std::move(*c)](const async::GuardedRuntime& runtime,
                                           const std::shared_ptr<Express>& engine) mutable {
                           return finish(runtime, engine, "list",
                                         engine->list(std::move(c.model), std::move(c.options), std::nullopt));
                       });
}

constexpr auto count_async_arguments = arguments("count_async", "model_name", Parameter{"filters", "None"});
// Extracts its two arguments directly because count_call serves lists that also have
// include_deleted. An omitted filter leaves the list empty, and the fixed false leaves
// soft-deleted rows out of the count.
PyObject* express_count_async(const ExpressValue& v, const CallArgs& call) {
    auto c = model_call(count_async_arguments, call);
    if (!c) return nullptr;
    Filters filters;
    if (!optional_filters_argument(c->a[1], "filters", filters)) return nullptr;
    // Captures the two values separately instead of the whole `c`, whose argument slots are
    // borrowed Python pointers and would not be valid when the body runs later.
    return start_async(v, "count_async",
                       [model = std::move(c->model), filters = std::move(filters)](
                           const async::GuardedRuntime& runtime, const std::shared_ptr<Express>& engine) mutable {
                           return finish(runtime, engine, "count",
                                         engine->count(std::move(model), std::move(filters), std::nullopt, false));
                       });
}

constexpr auto bulk_create_async_arguments = arguments("bulk_create_async", "model_name", "items");
// A bad item is reported with the same text as in bulk_create, and at the call, since the whole
// list is converted before the coroutine exists.
PyObject* express_bulk_create_async(const ExpressValue& v, const CallArgs& call) {
    auto c = model_items_call(bulk_create_async_arguments, call, "bulk_create items must be dicts");
    if (!c) return nullptr;
    // The records are moved into the body, so changes the caller makes to the list between the
    // call and the await have no effect on what is written.
    return start_async(v, "bulk_create_async",
                       [c = std::move(*c)](const async::GuardedRuntime& runtime,
                                           const std::shared_ptr<Express>& engine) mutable {
                           return finish(runtime, engine, "bulk_create",
                                         engine->bulk_create(std::move(c.model), std::move(c.records)));
                       });
}

// --- the class ----------------------------------------------------------------------------

const ClassItem express_items[] = {
    TarnWellExpressClass::method<&express_register_model>(register_model_arguments, "Register a model definition."),
    TarnWellExpressClass::method<&express_create>(create_arguments,
                                                  "Insert a record and return the created row as a dict."),
    TarnWellExpressClass::method<&express_create_with_tenant>(
        create_with_tenant_arguments,
        "Insert a record scoped to a specific tenant and return the created row.\n\n"
        "Deprecated: use create_scoped with WriteScope(tenant_id=...)."),
    TarnWellExpressClass::method<&express_create_scoped>(
        create_scoped_arguments,
        "Insert a record under an explicit WriteScope and return the created row.\n\n"
        "validate: whether the model's validation rules run."),
    TarnWellExpressClass::method<&express_read>(read_arguments,
                                                "Read a single record by primary key.\n\n"
                                                "Returns None when no row has the key; soft-deleted rows only with "
                                                "include_deleted=True."),
    TarnWellExpressClass::method<&express_read_with_tenant>(read_with_tenant_arguments,
                                                            "Read a single record by primary key, scoped to a tenant."),
    TarnWellExpressClass::method<&express_update>(update_arguments,
                                                  "Update a record by primary key.\n\nReturns the updated row."),
    TarnWellExpressClass::method<&express_update_with_tenant>(
        update_with_tenant_arguments,
        "Update a record by primary key, scoped to a tenant.\n\n"
        "Deprecated: use update_scoped with WriteScope(tenant_id=...)."),
    TarnWellExpressClass::method<&express_update_scoped>(update_scoped_arguments,
                                                         "Update a record by primary key under an explicit WriteScope."),
    TarnWellExpressClass::method<&express_by_key<KeyOp::Delete, false>>(
        delete_arguments, "Delete a record by primary key.\n\nReturns whether a row was deleted or soft-deleted."),
    TarnWellExpressClass::method<&express_by_key<KeyOp::Delete, true>>(
        delete_with_tenant_arguments, "Delete a record by primary key, scoped to a tenant."),
    TarnWellExpressClass::method<&express_by_key<KeyOp::Restore, false>>(
        restore_arguments,
        "Restore (un-delete) a soft-deleted record by primary key.\n\nReturns True when a soft-deleted row was "
        "restored."),
    TarnWellExpressClass::method<&express_by_key<KeyOp::Restore, true>>(
        restore_with_tenant_arguments, "Restore a soft-deleted record belonging to a specific tenant."),
    TarnWellExpressClass::method<&express_upsert>(upsert_arguments, "Insert or update a record by primary key."),
    TarnWellExpressClass::method<&express_upsert_with_tenant>(
        upsert_with_tenant_arguments,
        "Insert-or-update a record scoped to a specific tenant.\n\n"
        "Deprecated: use upsert_scoped with WriteScope(tenant_id=...)."),
    TarnWellExpressClass::method<&express_upsert_scoped>(
        upsert_scoped_arguments, "Insert or update a record under an explicit WriteScope and return the row."),
    TarnWellExpressClass::method<&express_list<false>>(
        list_arguments,
        "List records with optional filters, pagination, and sorting.\n\n"
        "filters: None or a sequence of FilterCondition, all of which must hold.\n"
        "order_by: a column name; order_dir: \"asc\" (default) or \"desc\".\n"
        "limit: None for no limit; offset: None for 0.\n"
        "include_deleted: include soft-deleted rows.\n\n"
        "Returns a list of dicts."),
    TarnWellExpressClass::method<&express_list<true>>(list_with_tenant_arguments,
                                                      "List records, scoped to a tenant.\n\nReturns a list of dicts."),
    TarnWellExpressClass::method<&express_count<false>>(count_arguments,
                                                        "Count records with optional filters.\n\nReturns an int."),
    TarnWellExpressClass::method<&express_count<true>>(count_with_tenant_arguments,
                                                       "Count records, scoped to a tenant.\n\nReturns an int."),
    TarnWellExpressClass::method<&express_count_by<false>>(
        count_by_arguments,
        "Count records grouped by a column.\n\nReturns one dict per group with the group column and \"count\".\n\n"
        "Example:\n    express.count_by(\"Order\", \"status\")"),
    TarnWellExpressClass::method<&express_count_by<true>>(count_by_with_tenant_arguments,
                                                          "Grouped COUNT restricted to a specific tenant."),
    TarnWellExpressClass::method<&express_sum_by<false>>(
        sum_by_arguments,
        "Sum a numeric column grouped by another column.\n\nReturns one dict per group with the group column and "
        "\"sum\".\n\nExample:\n    express.sum_by(\"Order\", \"amount\", \"status\")"),
    TarnWellExpressClass::method<&express_sum_by<true>>(sum_by_with_tenant_arguments,
                                                        "Grouped SUM restricted to a specific tenant."),
    TarnWellExpressClass::method<&express_aggregate<false>>(
        aggregate_arguments,
        "Execute a generic aggregate query with multiple operations and grouping.\n\n"
        "specs: a non-empty sequence of AggregateSpec; group_by: a sequence of column names (empty: one row over "
        "all matching rows).\n\nExample:\n"
        "    express.aggregate(\"Order\", [AggregateSpec(AggregateOp.Sum, \"amount\")], [\"status\"])"),
    TarnWellExpressClass::method<&express_aggregate<true>>(
        aggregate_with_tenant_arguments, "Generic multi-operation aggregate restricted to a specific tenant."),
    TarnWellExpressClass::method<&express_execute_raw>(execute_raw_arguments,
                                                       "Execute raw SQL with optional bind parameters."),
    TarnWellExpressClass::method<&express_bulk_create>(
        bulk_create_arguments,
        "Insert multiple records in a single batch.\n\nReturns:\n    list of dicts: the model's live rows after the "
        "insert, the new ones among them."),
    TarnWellExpressClass::method<&express_bulk_create_with_tenant>(
        bulk_create_with_tenant_arguments,
        "Insert multiple records scoped to a specific tenant.\n\n"
        "Deprecated: use bulk_create_scoped.\n\nReturns:\n    list of dicts."),
    TarnWellExpressClass::method<&express_bulk_create_scoped>(
        bulk_create_scoped_arguments,
        "Insert multiple records under an explicit :class:`WriteScope`.\n\n"
        "The additive replacement for bulk_create_with_tenant.\n\nReturns:\n    list of dicts."),
    TarnWellExpressClass::method<&express_bulk_update<false>>(
        bulk_update_arguments,
        "Apply a partial update to every row matching ``filter``.\n\n"
        "Returns:\n    dict: operation, model, attempted, succeeded, failed, first_error."),
    TarnWellExpressClass::method<&express_bulk_delete<false>>(
        bulk_delete_arguments,
        "Delete (or soft-delete) every row matching ``filter``.\n\n"
        "Returns:\n    dict: operation, model, attempted, succeeded, failed, first_error."),
    TarnWellExpressClass::method<&express_bulk_update<true>>(
        bulk_update_with_tenant_arguments,
        "Bulk-update every row matching ``filter``, scoped to a tenant.\n\n"
        "bulk_update refuses multi-tenant models and names this method as the replacement.\n\n"
        "Returns:\n    dict: operation, model, attempted, succeeded, failed, first_error."),
    TarnWellExpressClass::method<&express_bulk_delete<true>>(
        bulk_delete_with_tenant_arguments,
        "Bulk-delete every row matching ``filter``, scoped to a tenant.\n\n"
        "bulk_delete refuses multi-tenant models and names this method as the replacement.\n\n"
        "Returns:\n    dict: operation, model, attempted, succeeded, failed, first_error."),
    TarnWellExpressClass::method<&express_bulk_upsert>(
        bulk_upsert_arguments,
        "Insert or update each record using the dialect's native UPSERT.\n\n"
        "conflict_columns: only the primary key is accepted; any other raises QueryBuild.\n\n"
        "Returns:\n    dict: operation, model, attempted, succeeded, failed, first_error."),
    TarnWellExpressClass::method<&express_bulk_upsert_with_tenant>(
        bulk_upsert_with_tenant_arguments,
        "Insert-or-update multiple records scoped to a specific tenant.\n\n"
        "Deprecated: use bulk_upsert_scoped.\n\n"
        "Returns:\n    dict: operation, model, attempted, succeeded, failed, first_error."),
    TarnWellExpressClass::method<&express_bulk_upsert_scoped>(
        bulk_upsert_scoped_arguments,
        "Insert or update multiple records under an explicit\n:class:`WriteScope`.\n\n"
        "The additive replacement for bulk_upsert_with_tenant.\n\n"
        "Returns:\n    dict: operation, model, attempted, succeeded, failed, first_error."),
    TarnWellExpressClass::method<&express_write_async<false>>(
        create_async_arguments,
        "Async version of :meth:`create`. Returns an awaitable.\n\n"
        "Example:\n    row = await express.create_async(\"User\", {\"name\": \"Ada\"})"),
    TarnWellExpressClass::method<&express_key_async<false>>(read_async_arguments,
                                                            "Async version of :meth:`read`. Returns an awaitable."),
    TarnWellExpressClass::method<&express_update_async>(update_async_arguments,
                                                        "Async version of :meth:`update`. Returns an awaitable."),
    TarnWellExpressClass::method<&express_key_async<true>>(delete_async_arguments,
                                                           "Async version of :meth:`delete`. Returns an awaitable."),
    TarnWellExpressClass::method<&express_list_async>(
        list_async_arguments,
        "Async version of :meth:`list`. Returns an awaitable.\n\n"
        "filters: None or a sequence of FilterCondition, all of which must hold.\n"
        "order_by: a column name; order_dir: \"asc\" (default) or \"desc\".\n"
        "limit: None for no limit; offset: None for 0.\n\n"
        "An awaitable that resolves to list[dict]."),
    TarnWellExpressClass::method<&express_count_async>(count_async_arguments,
                                                       "Async version of :meth:`count`. Returns an awaitable."),
    TarnWellExpressClass::method<&express_write_async<true>>(upsert_async_arguments,
                                                             "Async version of :meth:`upsert`. Returns an awaitable."),
    TarnWellExpressClass::method<&express_bulk_create_async>(
        bulk_create_async_arguments, "Async version of :meth:`bulk_create`. Returns an awaitable."),
    TarnWellExpressClass::method<&express_transaction>(
        "transaction", "Begin a new database transaction.\n\nReturns a TarnWellTransaction context manager."),
    TarnWellExpressClass::method<&express_close>("close", "Close the connection pool."),
};
// Only the constructor and the repr are type slots; everything else is a named method in
// express_items.
const PyType_Slot express_slots[] = {
    TarnWellExpressClass::constructor<&express_new>(),
    TarnWellExpressClass::unary_slot<Py_tp_repr, &express_repr>(),
};

}  // namespace

// Registers no constructor and is not listed in kExpressClasses, so its instances come from
// start_async. Releasing one can drop the last share of the runtime, hence release_lock_released.
const ClassSpec ExpressCallClass::spec = ExpressCallClass::make_spec({
    .name = "ExpressAsyncCall",
    .qualifier = "vantiro._tarnwell",
    .doc = "The work of one TarnWellExpress awaitable.",
    .immutable = true,
    .release_lock_released = true,
    .items = {express_call_items, {}},
});
// Not marked immutable, unlike the call class above, because register_model changes the instance.
// It is released without the interpreter lock since dropping the runtime may have to wait for its
// workers.
const ClassSpec TarnWellExpressClass::spec = TarnWellExpressClass::make_spec({
    .name = "TarnWellExpress",
    .doc = "Convenience wrapper providing direct CRUD methods without workflow construction.\n\n"
           "Example:\n"
           "    express = TarnWellExpress(\"sqlite::memory:\")\n"
           "    express.register_model(model)\n"
           "    row = express.create(\"User\", {\"name\": \"Ada\"})\n"
           "    express.read(\"User\", row[\"id\"])",
    .constructor_arguments = express_new_arguments,
    .release_lock_released = true,
    .items = {express_items, express_slots},
});

const NamedClass kExpressClasses[] = {
    {"TarnWellExpress", &add_class<TarnWellExpressClass>},
};
std::span<const NamedClass> express_classes() { return kExpressClasses; }

// For other classes that take a TarnWellExpress as an argument. The runtime is handed out as a
// pointer into the object, so the result must not be used after `guard` has given up its borrow.
// Nullopt comes with the error set.
std::optional<ExpressAccess> express_argument(PyObject* object, BorrowGuard& guard) noexcept {
    const ExpressValue* v = TarnWellExpressClass::shared_argument(object, guard);
    if (v == nullptr) return std::nullopt;
    return ExpressAccess{&v->runtime, v->engine};
}

}  // namespace vantiro::py::tarnwell_py
