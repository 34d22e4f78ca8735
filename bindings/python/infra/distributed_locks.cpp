// Lease, InMemoryDistributedLock and SqlxDistributedLock, and the lock
// exceptions. Both lock classes run their operations on the shared
// "distributed-lock" runtime with the interpreter lock released; durations
// are float seconds, checked and rounded to the nanosecond before the
// runtime is touched.
#include <Python.h>

#include <array>
#include <cmath>
#include <memory>

#include <fmt/format.h>

#include "base/redact/url_mask.hpp"
#include "base/text/number_text.hpp"
#include "base/time/duration.hpp"
#include "core/stores/locks/distributed_lock.hpp"
#include "core/stores/sql/infra_schema.hpp"
#include "core/stores/sql/sql_distributed_lock.hpp"
#include "python/areas.hpp"
#include "python/core/arguments.hpp"
#include "python/infra/support.hpp"
#include "python/plumbing/arguments.hpp"
#include "python/plumbing/class_def.hpp"
#include "python/plumbing/exceptions.hpp"
#include "python/plumbing/record_forms.hpp"
#include "python/plumbing/registration.hpp"

namespace vantiro::py {
namespace {

namespace asio = boost::asio;
// Every run_on call here names this runtime, including the one that opens the database pool. Asio
// I/O objects stay bound to the executor they were created with, so opening the pool on one
// runtime and using it on another would break that tie.
constexpr auto kLockRuntime = async::SharedRuntime::DistributedLock;

// The function-local static is built on the first call and shared after that, so the type raised
// by raise_lock_error is the same one that registration adds to the module. The two narrower types
// call this function for their base, which guarantees that the base exists first whichever is
// asked for first. With RuntimeError as its parent, a plain `except RuntimeError` catches lock
// failures too.
ExceptionType& distributed_lock_error() noexcept {
    static ExceptionType type(
        "_vantiro.DistributedLockError",
        "Root exception for all distributed-lock failures.\n\n"
        "All specific lock errors inherit from it, so one `except DistributedLockError`\n"
        "handles any lock failure. A backend or database error during acquisition\n"
        "raises this base type; the caller must not enter the critical section on an\n"
        "unverified acquire.",
        &PyExc_RuntimeError);
    return type;
}
ExceptionType& lock_acquire_timeout() noexcept {
    static ExceptionType type(
        "_vantiro.LockAcquireTimeout",
        "Raised by `acquire(...)` when the `wait_secs` budget elapses before the\n"
        "lock could be acquired.\n\n"
        "Distinct from `try_acquire(...)`, which returns `None` rather than raising\n"
        "when the lock is held: it never blocks and so never times out.",
        distributed_lock_error());
    return type;
}
ExceptionType& lease_stale() noexcept {
    static ExceptionType type(
        "_vantiro.LeaseStale",
        "Raised by `extend(...)` / `release(...)` when the presented lease's fence\n"
        "no longer matches the stored record \u2014 the lease was lost (it expired and\n"
        "was re-acquired by another holder, or was already released).\n\n"
        "Fail-closed: the operation did NOT silently succeed. A caller that lost its\n"
        "lease finds out here rather than proceeding on a stale belief.",
        distributed_lock_error());
    return type;
}

// Maps the kind of a lock error to the Python exception type and returns the null result for the
// caller to pass on. The default branch takes every kind without a case of its own, so a kind
// added later surfaces as the base type. Its text passes through mask_db_url_text because a
// backend message may quote the connection string. The timeout and stale texts go out unmasked, so
// a kind whose message can carry a URL belongs in the default branch.
PyObject* raise_lock_error(const core::LockError& error) {
    switch (error.kind()) {
        case core::LockErrorKind::AcquireTimeout:
            return PendingException(lock_acquire_timeout(), error.to_string()).raise();
        case core::LockErrorKind::Stale: return PendingException(lease_stale(), error.to_string()).raise();
        default: return PendingException(distributed_lock_error(), redact::mask_db_url_text(error.to_string())).raise();
    }
}

// --- Lease --------------------------------------------------------------------------

struct LeaseClass : ClassDef<LeaseClass, core::Lease> {
    static const ClassSpec spec;
};

PyObject* lease_key(const core::Lease& l) { return py_text(l.key); }
PyObject* lease_fence(const core::Lease& l) { return PyLong_FromLongLong(l.fence); }
PyObject* lease_holder(const core::Lease& l) { return py_text(l.holder); }
PyObject* lease_repr(const core::Lease& l) {
    // The fence is printed as a bare number and the two strings through quoted(), so a key holding
    // commas or spaces can still be told apart from the fields around it.
    return py_text(fmt::format("Lease(key={}, fence={}, holder={})", quoted(l.key), l.fence, quoted(l.holder)));
}

const ClassItem lease_items[] = {
    LeaseClass::getter<&lease_key>("key", "The lock key."),
    LeaseClass::getter<&lease_fence>("fence", "The fencing token: larger than every fence granted before it."),
    LeaseClass::getter<&lease_holder>("holder", "The holder identity of this grant (a random UUID)."),
};
// Leases compare through value_richcompare, and the hash slot is set to the not-implemented
// function. hash(lease) therefore raises TypeError, and a lease cannot be a dict key or a set
// member; callers that need a key can use lease.key or lease.fence.
const PyType_Slot lease_slots[] = {
    LeaseClass::unary_slot<Py_tp_repr, &lease_repr>(),
    LeaseClass::unary_slot<Py_tp_str, &lease_repr>(),
    LeaseClass::richcompare_slot<&value_richcompare<LeaseClass>>(),
    {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)},
};

// --- shared argument handling -----------------------------------------------------------

// A float number of seconds; TypeError with the note for anything else.
std::optional<double> seconds_argument(PyObject* object, const char* parameter) {
    // Python ints and objects with __float__ are accepted as well, so ttl_secs=60 arrives as 60.0.
    const double value = PyFloat_AsDouble(object);
    // PyFloat_AsDouble returns -1.0 on failure, but -1.0 is also a legal input, so the pending
    // exception decides which it was. A real -1.0 passes this function and is refused by
    // checked_duration with a ValueError. The comma expression runs note_argument for its effect
    // and then returns the empty optional.
    if (value == -1.0 && PyErr_Occurred() != nullptr) return note_argument(parameter), std::nullopt;
    return value;
}

// ValueError unless finite and not negative; whole nanoseconds otherwise.
// Durations beyond what the clocks can hold (2^63 ns, some 292 years) are
// refused the same way rather than wrapping.
std::optional<std::chrono::nanoseconds> checked_duration(double seconds, const char* name) {
    // The finiteness test is needed beside the sign test because NaN < 0 is false, and NaN would
    // otherwise get through. Zero is accepted, so both a zero ttl_secs and a zero wait_secs reach
    // the lock.
    if (!std::isfinite(seconds) || seconds < 0) {
        raise_error(PyExc_ValueError, fmt::format("{} must be a finite, non-negative number of seconds, got {}", name,
                                                  base::plain_float_text(seconds)));
        return std::nullopt;
    }
    // 2^63 nanoseconds is about 9.223e9 seconds, and the limit is a round number just below it. A
    // value of 9.1e9 becomes 9.1e18 nanoseconds and still fits in a signed 64-bit count, while
    // 9.2e9 itself is already refused. The infinite case was dealt with above, so the message here
    // has a finite number to print.
    if (seconds >= 9.2e9) {
        raise_error(PyExc_ValueError, fmt::format("{} is too large: {} seconds", name, base::plain_float_text(seconds)));
        return std::nullopt;
    }
    // By now the value is finite, not negative and below the limit, which is what makes the
    // conversion to a 64-bit count representable. For example, 1.5 seconds becomes 1,500,000,000
    // nanoseconds.
    return base::Duration::from_seconds(seconds).to_chrono();
}

// An empty result means that a Python exception is pending with the parameter name noted on it, so
// callers return null at once without raising anything themselves.
std::optional<core::Lease> lease_argument(PyObject* object) {
    std::optional<core::Lease> lease = LeaseClass::copy_out(object);
    if (!lease) note_argument("lease");
    return lease;
}

struct LockValue {
    // Typed as the base interface, so one set of lock_ functions serves both Python classes and
    // the virtual call picks the implementation. Those functions also hand this shared pointer to
    // run_on beside the operation, as the owner of the object the operation works on.
    std::shared_ptr<core::DistributedLock> lock;
};

// Unpacks two layers of failure. An empty outer optional means that run_on itself failed and left
// an exception pending, so null is returned and nothing new is raised. An inner error comes from
// the lock and is turned into a Python exception here. Otherwise the value is moved into convert,
// which returns a new reference. Both the raising and the converting use the Python API, so this
// must run with the interpreter lock held, after run_on has returned.
template <class T, class Convert>
PyObject* lock_result(std::optional<base::Result<T, core::LockError>> result, Convert&& convert) {
    if (!result) return nullptr;
    if (!*result) return raise_lock_error(result->error());
    return convert(std::move(**result));
}
// Converter for operations that succeed without a value. It returns a new reference because the
// Python caller takes ownership of the result.
PyObject* none(base::Unit) { return Py_NewRef(Py_None); }
PyObject* lease_object(core::Lease lease) { return LeaseClass::wrap(std::move(lease)); }

// The names in these four specs are also the keywords Python callers use, and their order fixes
// the args index in each function below. None of the parameters has a default, so acquire cannot
// be called without a wait_secs.
constexpr auto try_acquire_arguments = arguments("try_acquire", "key", "ttl_secs");
constexpr auto acquire_arguments = arguments("acquire", "key", "ttl_secs", "wait_secs");
constexpr auto extend_arguments = arguments("extend", "lease", "ttl_secs");
constexpr auto release_arguments = arguments("release", "lease");

// Every argument is converted and checked before the operation is created, so a bad call does not
// reach the lock. There are three outcomes: a Lease, None when the lock reports no grant, or an
// exception for a lock error.
PyObject* lock_try_acquire(const LockValue& v, const CallArgs& call) {
    PyObject* args[2] = {};
    if (!extract_arguments(try_acquire_arguments, call, args)) return nullptr;
    auto key = str_argument(args[0], "key");
    if (!key) return nullptr;
    auto ttl_secs = seconds_argument(args[1], "ttl_secs");
    if (!ttl_secs) return nullptr;
    auto ttl = checked_duration(*ttl_secs, "ttl_secs");
    if (!ttl) return nullptr;
    return lock_result(run_on(kLockRuntime, v.lock, v.lock->try_acquire(std::move(*key), *ttl)),
                       [](std::optional<core::Lease> l) { return l ? lease_object(std::move(*l)) : Py_NewRef(Py_None); });
}

// Both numbers are converted before either is checked for range, so a wrong type is reported ahead
// of a bad value. acquire("k", -1, "x") raises TypeError for wait_secs, although ttl_secs is out
// of range too.
PyObject* lock_acquire(const LockValue& v, const CallArgs& call) {
    PyObject* args[3] = {};
    if (!extract_arguments(acquire_arguments, call, args)) return nullptr;
    auto key = str_argument(args[0], "key");
    if (!key) return nullptr;
    auto ttl_secs = seconds_argument(args[1], "ttl_secs");
    if (!ttl_secs) return nullptr;
    auto wait_secs = seconds_argument(args[2], "wait_secs");
    if (!wait_secs) return nullptr;
    auto ttl = checked_duration(*ttl_secs, "ttl_secs");
    if (!ttl) return nullptr;
    auto wait = checked_duration(*wait_secs, "wait_secs");
    if (!wait) return nullptr;
    // There is no None case here as in try_acquire: success carries a Lease, and running out of
    // wait time comes back as an AcquireTimeout error, which lock_result raises as
    // LockAcquireTimeout.
    return lock_result(run_on(kLockRuntime, v.lock, v.lock->acquire(std::move(*key), *ttl, *wait)), lease_object);
}

// Works on a copy of the caller's lease and returns the extended lease as a new Python object; the
// object passed in is not updated. The new ttl_secs gets the same checks as in acquire, so a
// negative or oversized value is refused before the lock is asked.
PyObject* lock_extend(const LockValue& v, const CallArgs& call) {
    PyObject* args[2] = {};
    if (!extract_arguments(extend_arguments, call, args)) return nullptr;
    auto lease = lease_argument(args[0]);
    if (!lease) return nullptr;
    auto ttl_secs = seconds_argument(args[1], "ttl_secs");
    if (!ttl_secs) return nullptr;
    auto ttl = checked_duration(*ttl_secs, "ttl_secs");
    if (!ttl) return nullptr;
    return lock_result(run_on(kLockRuntime, v.lock, v.lock->extend(std::move(*lease), *ttl)), lease_object);
}

// The lease object stays in the caller's hands after this and keeps its key and fence. Nothing in
// the object shows that it was released; the lock finds that out when the lease is presented again
// and reports it as stale.
PyObject* lock_release(const LockValue& v, const CallArgs& call) {
    PyObject* arg = single_argument(release_arguments, call);
    if (arg == nullptr) return nullptr;
    auto lease = lease_argument(arg);
    if (!lease) return nullptr;
    return lock_result(run_on(kLockRuntime, v.lock, v.lock->release(std::move(*lease))), none);
}

// Takes no arguments, so there is nothing to convert and the operation goes straight to the
// runtime. A failure here is usually of a general kind and then raises DistributedLockError with
// its text masked.
PyObject* lock_ensure_schema(const LockValue& v) {
    return lock_result(run_on(kLockRuntime, v.lock, v.lock->ensure_schema()), none);
}

constexpr const char* kTryAcquireDoc =
    "Attempt to acquire `key` for `ttl_secs`, without blocking.\n\nReturns the `Lease` on success, or `None` if the "
    "lock is currently held\n(un-expired) by another holder.";
constexpr const char* kAcquireDoc =
    "Acquire `key` for `ttl_secs`, polling until `wait_secs` elapses.\n\nRaises `LockAcquireTimeout` if the wait "
    "budget is exhausted.";
constexpr const char* kExtendDoc =
    "Extend an owned `lease` by a fresh `ttl_secs`, keeping the same fence.\n\nRaises `LeaseStale` if the lease was "
    "lost.";
constexpr const char* kReleaseDoc = "Release an owned `lease`. Raises `LeaseStale` if the lease was already lost.";

// The five methods, shared by both lock classes but for ensure_schema's text.
template <class C>
std::array<ClassItem, 5> lock_items(const char* ensure_schema_doc) {
    // The template keyword is needed because C is a template parameter, and the compiler cannot
    // otherwise know that method is a template. Each entry binds the same function to a different
    // class, which works because both classes hold a LockValue. The array length is also written
    // in in_memory_items and sqlx_items, so adding a method means changing all three.
    return {
        C::template method<&lock_try_acquire>(try_acquire_arguments, kTryAcquireDoc),
        C::template method<&lock_acquire>(acquire_arguments, kAcquireDoc),
        C::template method<&lock_extend>(extend_arguments, kExtendDoc),
        C::template method<&lock_release>(release_arguments, kReleaseDoc),
        C::template method<&lock_ensure_schema>("ensure_schema", ensure_schema_doc),
    };
}

// --- InMemoryDistributedLock ------------------------------------------------------------

struct InMemoryLockClass : ClassDef<InMemoryLockClass, LockValue> {
    static const ClassSpec spec;
};

constexpr auto in_memory_new_arguments = arguments("InMemoryDistributedLock");
std::optional<LockValue> in_memory_new(const CallArgs& call) {
    if (!extract_arguments(in_memory_new_arguments, call, {})) return std::nullopt;
    // Each construction makes a separate lock with its own state, so two objects can both grant
    // the same key. Code that means to exclude other threads has to share one object.
    return LockValue{std::make_shared<core::InMemoryDistributedLock>()};
}

constexpr const char* kInMemoryEnsureDoc =
    "Ensure the backing schema exists.\n\nA no-op for the in-memory lock, provided for symmetry of the interface "
    "with\n`SqlxDistributedLock`.";
// Built by a function call during static initialisation, so it has to stand above the spec that
// uses it. The same holds for sqlx_items below.
const std::array<ClassItem, 5> in_memory_items = lock_items<InMemoryLockClass>(kInMemoryEnsureDoc);
const PyType_Slot in_memory_slots[] = {InMemoryLockClass::constructor<&in_memory_new>()};

// --- SqlxDistributedLock ----------------------------------------------------------------

struct SqlxLockClass : ClassDef<SqlxLockClass, LockValue> {
    static const ClassSpec spec;
};

// Connects the pool and ensures the schema: the connection's masked text,
// or the lock error.
using OpenResult = base::Result<std::shared_ptr<core::DistributedLock>, std::variant<std::string, core::LockError>>;
// The URL is taken by value so that the coroutine frame owns it; a reference could dangle once the
// coroutine is suspended. The two error alternatives keep the failing step visible: text for a
// failed connection, a LockError for a failed schema step. sqlx_new raises a different exception
// type for each.
asio::awaitable<OpenResult> open_lock(std::string url) {
    auto pool = co_await core::stores::connect_durability_pool(std::move(url));
    if (!pool) co_return base::unexpected(std::variant<std::string, core::LockError>(std::move(pool).error()));
    // The pool moves into the lock before the schema step, because ensure_schema is an operation
    // of the lock. If that step fails, the last reference to the lock goes with the coroutine
    // frame and the caller receives just the error.
    auto lock = std::make_shared<core::stores::SqlDistributedLock>(std::move(*pool));
    if (auto schema = co_await lock->ensure_schema(); !schema) {
        co_return base::unexpected(std::variant<std::string, core::LockError>(std::move(schema).error()));
    }
    // Converts to the base pointer that LockValue stores, so from here on the lock is handled like
    // the in-memory one.
    co_return std::shared_ptr<core::DistributedLock>(std::move(lock));
}

constexpr auto sqlx_new_arguments = arguments("SqlxDistributedLock", "database_url");
// Construction waits for the connection and the schema step, so a Python object exists once both
// have succeeded. It can therefore take as long as the database does, and each failure path
// returns an empty optional with an exception pending.
std::optional<LockValue> sqlx_new(const CallArgs& call) {
    auto url = str_argument(sqlx_new_arguments, call);
    if (!url) return std::nullopt;
    // Null stands in the owner's place because no lock exists yet; the coroutine holds everything
    // it needs in its own frame.
    auto opened = run_on(kLockRuntime, nullptr, open_lock(std::move(*url)));
    if (!opened) return std::nullopt;
    if (!*opened) {
        // A connection failure raises plain RuntimeError, so `except DistributedLockError` does
        // not catch it. The text is used as it comes, without masking at this point, and so relies
        // on connect_durability_pool having masked it.
        if (const auto* text = std::get_if<std::string>(&opened->error())) return raise_error(PyExc_RuntimeError, *text), std::nullopt;
        // The variant has two alternatives and the string was ruled out above, so this std::get
        // cannot throw.
        return raise_lock_error(std::get<core::LockError>(opened->error())), std::nullopt;
    }
    return LockValue{std::move(**opened)};
}

constexpr const char* kSqlxEnsureDoc =
    "Ensure the `_vantiro_locks` table + `_vantiro_lock_fence` sequence exist\n(idempotent). Called eagerly by the "
    "constructor; exposed for re-runs.";
const std::array<ClassItem, 5> sqlx_items = lock_items<SqlxLockClass>(kSqlxEnsureDoc);
const PyType_Slot sqlx_slots[] = {SqlxLockClass::constructor<&sqlx_new>()};

}  // namespace

// lease_slots lists no constructor and the spec names no constructor arguments: leases reach
// Python through lease_object, as results of try_acquire, acquire and extend.
const ClassSpec LeaseClass::spec = LeaseClass::make_spec({
    .name = "Lease",
    .doc = "A granted lock lease: `key`, `fence` and `holder`.\n\n"
           "Present `fence` to the guarded resource so that it can refuse writes from\n"
           "a holder whose lease has been lost. A lease carries no expiry: track its\n"
           "TTL yourself and `extend` it in time.",
    .immutable = true,
    .items = {lease_items, lease_slots},
});

const ClassSpec InMemoryLockClass::spec = InMemoryLockClass::make_spec({
    .name = "InMemoryDistributedLock",
    .doc = "In-process distributed lock with fencing tokens.\n\n"
           "Grants one lease per key at a time within this object; fences start at 1\n"
           "and grow with every grant. Expiry follows the process's monotonic clock.\n"
           "Nothing is shared with other objects or processes.",
    .constructor_arguments = in_memory_new_arguments,
    .immutable = true,
    .items = {in_memory_items, in_memory_slots},
});

const ClassSpec SqlxLockClass::spec = SqlxLockClass::make_spec({
    .name = "SqlxDistributedLock",
    .doc = "Postgres-backed distributed lock with fencing tokens\n\n"
           "Backed by the `_vantiro_locks` table and the `_vantiro_lock_fence` sequence.\n"
           "Lease expiry is evaluated by the database clock, so the lock coordinates\n"
           "safely across processes and hosts.\n\n"
           "Supports PostgreSQL only: a non-PostgreSQL URL raises `DistributedLockError`\n"
           "from the schema-ensure step. The constructor calls `ensure_schema()` eagerly.\n\n"
           "Args:\n"
           "    database_url: Connection string.\n\n"
           "Raises:\n"
           "    RuntimeError: If the pool cannot connect (credentials masked).\n"
           "    DistributedLockError: If the backend is not PostgreSQL or schema\n"
           "        creation fails.\n\n"
           "Tenant isolation: the lock table has no tenant column; multi-tenant\n"
           "deployments must use a separate connection string per tenant.\n\n"
           "Example:\n"
           "    lock = SqlxDistributedLock(\"postgresql://localhost/app\")\n"
           "    lease = lock.acquire(\"job:nightly\", ttl_secs=60.0, wait_secs=5.0)\n"
           "    write_guarded(fence=lease.fence)\n"
           "    lease = lock.extend(lease, ttl_secs=60.0)\n"
           "    lock.release(lease)",
    .constructor_arguments = sqlx_new_arguments,
    .immutable = true,
    .items = {sqlx_items, sqlx_slots},
});

// The chain stops at the first failure and returns false, and names added before that point stay
// in the module. Calling the three exception functions here also creates their types if no earlier
// call has done so.
bool register_distributed_lock_classes(PyObject* module) {
    return add_class<LeaseClass>(module) && add_class<InMemoryLockClass>(module) && add_class<SqlxLockClass>(module) &&
           add_exception(module, distributed_lock_error()) && add_exception(module, lock_acquire_timeout()) &&
           add_exception(module, lease_stale());
}

}  // namespace vantiro::py
