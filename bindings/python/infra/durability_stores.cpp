// The durable store classes: SqliteCheckpointStore, PostgresCheckpointStore,
// PostgresExecutionStore and PostgresDlq (the last three take PostgreSQL and
// SQLite URLs alike). Their operations run on the shared "durability"
// runtime with the interpreter lock released; their methods are those of the
// in-memory classes of the same contracts (store_methods.hpp). No repr shows
// a URL or a path.
#include <Python.h>

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/stores/sql/infra_schema.hpp"
#include "core/stores/sql/sql_checkpoint_store.hpp"
#include "core/stores/sql/sql_dead_letter_queue.hpp"
#include "core/stores/sql/sql_execution_store.hpp"
#include "core/stores/sql/sqlite_checkpoint_store.hpp"
#include "python/areas.hpp"
#include "python/infra/store_methods.hpp"

namespace vantiro::py {
namespace {

using namespace store_methods;
namespace asio = boost::asio;
using core::stores::DurabilityPool;

// Each class pairs a constructor with a method table over the value that the constructor returns.
// The three URL classes check their arguments, then call build, which runs the open_store
// coroutine on the runtime named here and waits for its outcome; the SQLite file class opens its
// store in place. The finished store pointer is put into a value together with kDurability, so the
// shared method tables learn from the value where to run later calls. A failed constructor returns
// an empty optional with a Python exception set. The specs near the end tie names, arguments,
// methods and slots together for registration.
constexpr auto kDurability = async::SharedRuntime::Durability;

// Opens a pool for the URL and builds a store over it; the failure's text
// (connection errors masked, store errors in their display form).
template <class Store, class Error, class... Args>
asio::awaitable<base::Result<std::shared_ptr<Store>, std::string>> open_store(std::string url, Args... args) {
    // url and args are taken by value, so the coroutine frame holds its own copies while it is
    // suspended; reference parameters could dangle before the connection is made.
    auto pool = co_await core::stores::connect_durability_pool(std::move(url));
    // The pool's error is already the text to show and is forwarded unchanged, unlike the store's
    // error below, which still has to be turned into text.
    if (!pool) co_return base::unexpected(std::move(pool).error());
    // The pool is moved into the store, so this coroutine keeps no handle to it. Spelling out the
    // result type ties Error to what create reports: DurabilityError for the two stores, DlqError
    // for the queue.
    base::Result<std::shared_ptr<Store>, Error> store = co_await Store::create(std::move(*pool), args...);
    if (!store) co_return base::unexpected(store.error().to_string());
    co_return std::move(*store);
}

// Builds the engine store on the "durability" runtime; nullptr with
// RuntimeError set on failure.
template <class Store, class Error, class... Args>
std::shared_ptr<Store> build(std::string url, Args... args) {
    // Store and Error must be named because no argument reveals them, while Args is deduced. The
    // second argument is null as there is no store yet at this point; operations on an existing
    // object can pass its shared pointer there.
    auto result = run_on(kDurability, nullptr, open_store<Store, Error>(std::move(url), args...));
    // Two failures are told apart. An empty outer result means the run itself gave nothing, and
    // this branch raises nothing, so it relies on run_on having set the exception. A filled outer
    // result can still hold the error text from open_store, which is raised on the next line.
    if (!result) return nullptr;
    // The comma operator discards what raise_error returns and yields nullptr, which becomes the
    // empty shared pointer.
    if (!*result) return raise_error(PyExc_RuntimeError, result->error()), nullptr;
    // The first dereference opens the outer result and the second the inner one, leaving the store
    // pointer to move out.
    return std::move(**result);
}

// The one `database_url` argument of a constructor.
std::optional<std::string> url_argument(const ArgumentSpec& spec, const CallArgs& call, PyObject** rest) {
    // Two places are enough for the specs used here: PostgresDlq has two parameters and the other
    // two classes have one. A spec with a third parameter would need a larger array, since the
    // span below takes its length from the spec.
    PyObject* args[2] = {nullptr, nullptr};
    if (!extract_arguments(spec, call, std::span<PyObject*>(args, spec.parameters.size()))) return std::nullopt;
    // An omitted second argument reaches the caller as null, which postgres_dlq_new reads as a
    // request for the default capacity. Callers with a single parameter pass null for rest and
    // skip this step.
    if (rest) *rest = args[1];
    return str_argument(args[0], "database_url");
}

// --- SqliteCheckpointStore -------------------------------------------------------

struct SqliteCheckpointStoreClass : ClassDef<SqliteCheckpointStoreClass, CheckpointStoreValue> {
    // Only declared here, because its definition needs the slot table, which in turn names this
    // class.
    static const ClassSpec spec;
};

constexpr auto sqlite_checkpoint_store_new_arguments = arguments("SqliteCheckpointStore", "path");

// The value type is the same as for PostgresCheckpointStore, which lets both classes use the
// checkpoint_items method table whatever store is behind the pointer.
std::optional<CheckpointStoreValue> sqlite_checkpoint_store_new(const CallArgs& call) {
    std::optional<std::string> path = str_argument(sqlite_checkpoint_store_new_arguments, call);
    if (!path) return std::nullopt;
    // Opening is quick and local: it runs here, without the runtime.
    auto store = core::stores::SqliteCheckpointStore::open(*path);
    if (!store) return raise_error(PyExc_RuntimeError, store.error().to_string()), std::nullopt;
    // Although opening does not use the runtime, the value still names it for the operations that
    // follow.
    return CheckpointStoreValue{std::move(*store), kDurability};
}

// The value is ignored and the text is fixed.
PyObject* sqlite_checkpoint_store_repr(const CheckpointStoreValue&) { return py_text("SqliteCheckpointStore(...)"); }

const PyType_Slot sqlite_checkpoint_store_slots[] = {
    SqliteCheckpointStoreClass::constructor<&sqlite_checkpoint_store_new>(),
    SqliteCheckpointStoreClass::unary_slot<Py_tp_repr, &sqlite_checkpoint_store_repr>(),
};

// --- PostgresCheckpointStore -------------------------------------------------------

struct PostgresCheckpointStoreClass : ClassDef<PostgresCheckpointStoreClass, CheckpointStoreValue> {
    // A separate class over the same value type as the SQLite one, so Python sees two distinct
    // types with their own constructors and reprs.
    static const ClassSpec spec;
};

constexpr auto postgres_checkpoint_store_new_arguments = arguments("PostgresCheckpointStore", "database_url");

// Checks the URL before anything is opened, then connects through build. Both early returns leave
// an exception already set by the helper that failed, so nothing is raised here.
std::optional<CheckpointStoreValue> postgres_checkpoint_store_new(const CallArgs& call) {
    auto url = url_argument(postgres_checkpoint_store_new_arguments, call, nullptr);
    if (!url) return std::nullopt;
    auto store = build<core::stores::PostgresCheckpointStore, core::DurabilityError>(std::move(*url));
    if (!store) return std::nullopt;
    return CheckpointStoreValue{std::move(store), kDurability};
}

PyObject* postgres_checkpoint_store_repr(const CheckpointStoreValue&) {
    return py_text("PostgresCheckpointStore(...)");
}

const PyType_Slot postgres_checkpoint_store_slots[] = {
    PostgresCheckpointStoreClass::constructor<&postgres_checkpoint_store_new>(),
    PostgresCheckpointStoreClass::unary_slot<Py_tp_repr, &postgres_checkpoint_store_repr>(),
};

// --- PostgresExecutionStore --------------------------------------------------------

struct PostgresExecutionStoreClass : ClassDef<PostgresExecutionStoreClass, ExecutionStoreValue> {
    static const ClassSpec spec;
};

constexpr auto postgres_execution_store_new_arguments = arguments("PostgresExecutionStore", "database_url");

// Follows the same path as the checkpoint constructor, but wraps an execution store, so the class
// takes its methods from execution_items.
std::optional<ExecutionStoreValue> postgres_execution_store_new(const CallArgs& call) {
    auto url = url_argument(postgres_execution_store_new_arguments, call, nullptr);
    if (!url) return std::nullopt;
    auto store = build<core::stores::PostgresExecutionStore, core::DurabilityError>(std::move(*url));
    if (!store) return std::nullopt;
    return ExecutionStoreValue{std::move(store), kDurability};
}

PyObject* postgres_execution_store_repr(const ExecutionStoreValue&) { return py_text("PostgresExecutionStore(...)"); }

const PyType_Slot postgres_execution_store_slots[] = {
    PostgresExecutionStoreClass::constructor<&postgres_execution_store_new>(),
    PostgresExecutionStoreClass::unary_slot<Py_tp_repr, &postgres_execution_store_repr>(),
};

// --- PostgresDlq ---------------------------------------------------------------------

struct PostgresDlqClass : ClassDef<PostgresDlqClass, DlqValue> {
    static const ClassSpec spec;
};

// The text "1000" belongs to the signature only; the number used when capacity is omitted is
// kDefaultCapacity in the constructor. Change both together.
constexpr auto postgres_dlq_new_arguments =
    arguments("PostgresDlq", "database_url", Parameter{"capacity", "1000"});

// Converts the URL first and the capacity second, and connects only when both are valid, so a bad
// capacity never opens a pool. With capacity omitted the default stays in place; with
// PostgresDlq(url, 500) the value 500 replaces it.
std::optional<DlqValue> postgres_dlq_new(const CallArgs& call) {
    PyObject* capacity_arg = nullptr;
    auto url = url_argument(postgres_dlq_new_arguments, call, &capacity_arg);
    if (!url) return std::nullopt;
    std::uint64_t capacity = core::dlq::PostgresDlq::kDefaultCapacity;
    // Null means the argument was left out. Zero is a given value and is passed on as zero, not
    // replaced by the default.
    if (capacity_arg != nullptr) {
        std::optional<std::uint64_t> given = u64_argument(capacity_arg, "capacity");
        if (!given) return std::nullopt;
        capacity = *given;
    }
    // build deduces its extra argument types from what it receives, so the cast makes size_t the
    // type that travels through open_store to create.
    auto queue = build<core::dlq::PostgresDlq, core::dlq::DlqError>(std::move(*url), static_cast<std::size_t>(capacity));
    if (!queue) return std::nullopt;
    return DlqValue{std::move(queue), kDurability};
}

PyObject* postgres_dlq_repr(const DlqValue&) { return py_text("PostgresDlq(...)"); }

// The shared item templates are instantiated for this class; dlq_list is bound directly so that it
// can carry a docstring of its own.
const ClassItem postgres_dlq_items[] = {
    dlq_push_item<PostgresDlqClass>,
    dlq_pop_item<PostgresDlqClass>,
    dlq_peek_item<PostgresDlqClass>,
    PostgresDlqClass::method<&dlq_list>(dlq_list_arguments,
                                        "Alias for peek, provided for dashboard API compatibility."),
    dlq_len_item<PostgresDlqClass>,
    dlq_is_empty_item<PostgresDlqClass>,
    dlq_remove_item<PostgresDlqClass>,
};
const PyType_Slot postgres_dlq_slots[] = {
    PostgresDlqClass::constructor<&postgres_dlq_new>(),
    PostgresDlqClass::unary_slot<Py_tp_repr, &postgres_dlq_repr>(),
};

}  // namespace

// The class lives in the unnamed namespace, but its static member may be defined in the enclosing
// one. The definition stands below the tables because it names them: the shared checkpoint methods
// and this class's own constructor and repr slots.
const ClassSpec SqliteCheckpointStoreClass::spec = SqliteCheckpointStoreClass::make_spec({
    .name = "SqliteCheckpointStore",
    .doc = "Checkpoint store kept in one SQLite database file.\n\n"
           "The file is created when missing and kept in WAL mode, so other processes\n"
           "can read it while this store writes.\n\n"
           "Args:\n"
           "    path: Filesystem path to the SQLite database file, or \":memory:\"\n"
           "        for a private in-memory database.\n\n"
           "Raises:\n"
           "    RuntimeError: If the database cannot be opened or prepared.\n\n"
           "Example:\n"
           "    store = SqliteCheckpointStore(\"checkpoints.db\")\n"
           "    store.save(WorkflowCheckpoint(\"run-1\", \"hash-1\"))",
    .constructor_arguments = sqlite_checkpoint_store_new_arguments,
    .items = {checkpoint_items<SqliteCheckpointStoreClass>, sqlite_checkpoint_store_slots},
});

const ClassSpec PostgresCheckpointStoreClass::spec = PostgresCheckpointStoreClass::make_spec({
    .name = "PostgresCheckpointStore",
    .doc = "Checkpoint store backed by PostgreSQL, or by SQLite through the same\n"
           "asynchronous SQL pool.\n\n"
           "Args:\n"
           "    database_url: Connection string (postgres://..., sqlite:...).\n\n"
           "Raises:\n"
           "    RuntimeError: If the pool cannot connect or the schema cannot be\n"
           "        initialized.",
    .constructor_arguments = postgres_checkpoint_store_new_arguments,
    .items = {checkpoint_items<PostgresCheckpointStoreClass>, postgres_checkpoint_store_slots},
});

const ClassSpec PostgresExecutionStoreClass::spec = PostgresExecutionStoreClass::make_spec({
    .name = "PostgresExecutionStore",
    .doc = "Execution record store backed by PostgreSQL, or by SQLite through the\n"
           "same asynchronous SQL pool.\n\n"
           "Args:\n"
           "    database_url: Connection string (postgres://..., sqlite:...).\n\n"
           "Raises:\n"
           "    RuntimeError: If the pool cannot connect or the schema cannot be\n"
           "        initialized.",
    .constructor_arguments = postgres_execution_store_new_arguments,
    .items = {execution_items<PostgresExecutionStoreClass>, postgres_execution_store_slots},
});

// The signature comes from the same argument spec that the constructor parses with, so the two
// cannot list different parameters.
const ClassSpec PostgresDlqClass::spec = PostgresDlqClass::make_spec({
    .name = "PostgresDlq",
    .doc = "Dead letter queue backed by PostgreSQL, or by SQLite through the same\n"
           "asynchronous SQL pool.\n\n"
           "Stores failed workflow executions for later inspection or retry.\n"
           "FIFO ordering is maintained via the `created_at` column.\n\n"
           "Args:\n"
           "    database_url: Connection string.\n"
           "    capacity: Maximum number of entries (soft limit, default 1000).\n\n"
           "Raises:\n"
           "    RuntimeError: If the pool cannot connect or the schema cannot be\n"
           "        initialized.\n\n"
           "Example:\n\n"
           "```python\n"
           "import vantiro\n"
           "dlq = vantiro.PostgresDlq(\"postgres://localhost/vantiro\", 500)\n"
           "entry = vantiro.DeadLetterEntry(\"run-1\", \"hash\", \"failed\")\n"
           "dlq.push(entry)\n"
           "popped = dlq.pop()\n"
           "```",
    .constructor_arguments = postgres_dlq_new_arguments,
    .items = {postgres_dlq_items, postgres_dlq_slots},
});

// The chain stops at the first class that fails and returns false, so the classes after it are not
// added.
bool register_durability_store_classes(PyObject* module) {
    return add_class<SqliteCheckpointStoreClass>(module) && add_class<PostgresCheckpointStoreClass>(module) &&
           add_class<PostgresExecutionStoreClass>(module) && add_class<PostgresDlqClass>(module);
}

}  // namespace vantiro::py
