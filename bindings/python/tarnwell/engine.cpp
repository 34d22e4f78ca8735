// The database engine from Python: PoolSize and TarnWellConfig (the settings
// of one connection), TarnWell (the engine object with its own runtime: model
// registration with optional table creation, raw SQL, pool sizing, table
// creation, status and close), LazyTarnWell (opened on first use) and
// PoolMetrics. Every database round trip runs on the object's runtime, or on
// the engine's own blocking bridge, with the interpreter lock released.
#include <Python.h>

#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/redact/url_mask.hpp"
#include "python/bridge/blocking_bridge.hpp"
#include "python/bridge/gil_bridge.hpp"
#include "python/bridge/python_call.hpp"
#include "python/convert/value.hpp"
#include "python/core/arguments.hpp"
#include "python/core/classes.hpp"
#include "python/engine/engine_operation.hpp"
#include "python/plumbing/registration.hpp"
#include "python/tarnwell/engine_access.hpp"
#include "python/tarnwell/engine_argument.hpp"
#include "python/tarnwell/engine_open.hpp"
#include "python/tarnwell/engine_run.hpp"
#include "python/tarnwell/models.hpp"
#include "python/tarnwell/row_stream.hpp"
#include "python/tarnwell/support.hpp"
#include "python/tarnwell/tarnwell_areas.hpp"
#include "python/tarnwell/transaction.hpp"
#include "tarnwell/express/express.hpp"
#include "tarnwell/nodes/model_nodes.hpp"
#include "tarnwell/statements/ddl.hpp"
#include "tarnwell/tarnwell.hpp"

namespace vantiro::py::tarnwell_py {
namespace {

namespace asio = boost::asio;
using tarnwell::PoolSize;
using tarnwell::TarnWellError;

// --- PoolSize ----------------------------------------------------------------------

struct PoolSizeClass : ClassDef<PoolSizeClass, PoolSize> {
    static const ClassSpec spec;
};

// The text matches how the value is written in Python, for example "PoolSize.fixed(5)" for Fixed
// with count 5. The return after the switch covers a kind outside the three enumerators and keeps
// the function from ending without a value. config_repr uses this text too.
std::string pool_size_text(const PoolSize& p) {
    switch (p.kind) {
    case PoolSize::Kind::Auto: return "PoolSize.Auto";
    case PoolSize::Kind::Fixed: return fmt::format("PoolSize.fixed({})", p.count);
    case PoolSize::Kind::PerWorker: return fmt::format("PoolSize.per_worker({})", p.count);
    }
    return "PoolSize.Auto";
}

PyObject* pool_size_repr(const PoolSize& p) { return text_to_py(pool_size_text(p)); }
// This method has an empty argument list, so the counts are checked by hand. `kwnames` is null
// when no keywords were passed and must be tested before its size is read.
PyObject* pool_size_auto(const CallArgs& call) {
    if (call.nargs != 0 || (call.kwnames != nullptr && PyTuple_GET_SIZE(call.kwnames) != 0)) {
        return raise_error(PyExc_TypeError, "auto_() takes no arguments");
    }
    return PoolSizeClass::wrap(PoolSize::automatic());
}
// Supplies the value of the class attribute `PoolSize.Auto`. It equals what auto_() returns, but
// Python code reads it without a call.
PyObject* pool_size_auto_attribute() { return PoolSizeClass::wrap(PoolSize::automatic()); }
constexpr auto fixed_arguments = arguments("fixed", "n");
constexpr auto per_worker_arguments = arguments("per_worker", "n");
// One body serves fixed() and per_worker(). K picks the spec, whose name identifies the method in
// argument errors, and is also the kind stored next to the count. Both branches are converted to
// ArgumentSpec so that the conditional has one type.
template <PoolSize::Kind K>
PyObject* pool_size_counted(const CallArgs& call) {
    PyObject* arg = single_argument(K == PoolSize::Kind::Fixed ? ArgumentSpec(fixed_arguments)
                                                               : ArgumentSpec(per_worker_arguments),
                                    call);
    if (arg == nullptr) return nullptr;
    auto n = u32_argument(arg, "n");
    if (!n) return nullptr;
    return PoolSizeClass::wrap(PoolSize{K, *n});
}

const ClassItem pool_size_items[] = {
    PoolSizeClass::class_attribute("Auto", &pool_size_auto_attribute),
    PoolSizeClass::static_method<&pool_size_auto>(ArgumentSpec{"auto_", {}},
                                                  "Size from the environment (TARNWELL_MAX_CONNECTIONS) or the backend."),
    PoolSizeClass::static_method<&pool_size_counted<PoolSize::Kind::Fixed>>(fixed_arguments, "Exactly `n` connections."),
    PoolSizeClass::static_method<&pool_size_counted<PoolSize::Kind::PerWorker>>(
        per_worker_arguments, "`n` connections per worker process (WEB_CONCURRENCY, UVICORN_WORKERS, WORKERS)."),
};
// repr() and str() share one function, so both give the same text.
const PyType_Slot pool_size_slots[] = {
    PoolSizeClass::unary_slot<Py_tp_repr, &pool_size_repr>(),
    PoolSizeClass::unary_slot<Py_tp_str, &pool_size_repr>(),
};

// --- TarnWellConfig -----------------------------------------------------------------------

struct ConfigValue {
    tarnwell::TarnWellConfig config;
    // This flag is kept beside the engine's settings and not inside them, because the binding
    // itself acts on it. tarnwell_new copies it into EngineValue, and the `config` getter of
    // TarnWell joins the two again.
    bool auto_migrate = false;
};
struct TarnWellConfigClass : ClassDef<TarnWellConfigClass, ConfigValue> {
    static const ClassSpec spec;
};

constexpr const char* kMaxConnectionsAlias =
    "TarnWellConfig {} is deprecated \xe2\x80\x94 use pool_size. It is an alias for pool_size=PoolSize.fixed(n). "
    "Warns now, removed in 4.46.0.";

// The Python callable as the engine's credential provider: called without
// arguments under the interpreter lock, its str result the DSN.
tarnwell::CredentialProvider python_credential_provider(PyObject* callable) {
    // The returned callable may be copied, so the copies share one handle to the Python function.
    // The handle also keeps that function alive after the constructor's arguments are gone.
    auto handle = std::make_shared<PyObjectHandle>(PyObjectHandle::from_borrowed(callable));
    return [handle]() -> base::Result<std::optional<tarnwell::SecretUrl>, TarnWellError> {
        using K = tarnwell::TarnWellErrorKind;
        // The engine may ask for credentials on a thread that does not hold the interpreter lock,
        // so the lock is taken before any Python call. `lock` is declared before `result`, which
        // means that the result object is released first, while the lock is still held.
        PythonLock lock;
        if (!lock.held()) return base::unexpected(TarnWellError::make(K::Config, "credential provider callback failed"));
        PyRef result = PyRef::steal(PyObject_CallNoArgs(handle->get()));
        if (!result) {
            // The Python exception is cleared because this failure travels on as a TarnWellError;
            // left pending, it would surface in some later, unrelated Python call on this thread.
            // Its text is replaced by a fixed message.
            PyErr_Clear();
            return base::unexpected(TarnWellError::make(K::Config, "credential provider callback failed"));
        }
        if (!PyUnicode_Check(result.get())) {
            return base::unexpected(TarnWellError::make(K::Config, "credential provider callback returned a non-string value"));
        }
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(result.get(), &size);
        if (text == nullptr) {
            PyErr_Clear();
            return base::unexpected(TarnWellError::make(K::Config, "credential provider callback failed"));
        }
        // The text pointer belongs to the Python string, so the DSN is copied before `result` is
        // released.
        std::string dsn(text, static_cast<std::size_t>(size));
        // The size-aware conversion above accepts null characters inside a string. For a
        // three-character DSN with a null in the middle, find() returns 1 and the DSN is refused,
        // so it cannot later be cut short where it is read as a C string.
        if (dsn.find('\0') != std::string::npos) {
            return base::unexpected(
                TarnWellError::make(K::Config, "credential provider callback returned a DSN containing a null byte"));
        }
        // The optional is spelled out because the result type allows a provider to return no URL.
        // This provider gives either a URL or an error.
        return std::optional<tarnwell::SecretUrl>(tarnwell::SecretUrl(std::move(dsn)));
    };
}

// config_new reads the arguments by position, a[0] to a[20], so adding or moving an entry means
// renumbering there. The default texts describe the signature, while the values that take effect
// are the initial values of the locals in config_new; change both together.
constexpr auto config_arguments = arguments(
    "TarnWellConfig", "database_url", Parameter{"max_connections", "None"}, Parameter{"min_connections", "1"},
    Parameter{"connect_timeout_secs", "30"}, Parameter{"idle_timeout_secs", "None"},
    Parameter{"max_lifetime_secs", "None"}, Parameter{"auto_migrate", "False"}, Parameter{"test_mode", "False"},
    Parameter{"pool_size", "None"}, Parameter{"enable_pool_monitor", "True"},
    Parameter{"leak_detection_threshold_secs", "30"}, Parameter{"enable_query_cache", "False"},
    Parameter{"query_cache_ttl_secs", "60"}, Parameter{"query_cache_max_entries", "10000"},
    Parameter{"enable_lightweight_pool", "True"}, Parameter{"pool_timeout", "None"}, Parameter{"pool_recycle", "None"},
    Parameter{"max_overflow", "None"}, Parameter{"credential_provider", "None"},
    Parameter{"credential_refresh_interval_secs", "None"}, Parameter{"pg_type_mode", "\"any_compat\""});


// Reads an optional 32-bit or 64-bit count, with the width of T choosing the converter. True with
// `out` empty means that no value was given; false means that the conversion failed with a Python
// error set.
template <class T>
bool optional_unsigned(PyObject* object, const char* name, std::optional<T>& out) {
    // config_new passes the same scratch variable for several parameters. Without this reset, a
    // connect_timeout_secs of 5 would leak into leak_detection_threshold_secs when that one is
    // omitted.
    out.reset();
    if (!given(object)) return true;
    if constexpr (sizeof(T) == 4) {
        auto v = u32_argument(object, name);
        if (!v) return false;
        out = *v;
    } else {
        auto v = u64_argument(object, name);
        if (!v) return false;
        out = *v;
    }
    return true;
}

// Works in stages: convert each argument, settle the pool size, fill the record, attach the
// credential provider, then apply the deprecated aliases. Since conversion comes first, a wrongly
// typed argument is reported before any conflict check or deprecation warning. A failure at any
// stage gives nullopt, and no object is created.
std::optional<ConfigValue> config_new(const CallArgs& call) {
    PyObject* a[21] = {};
    if (!extract_arguments(config_arguments, call, a)) return std::nullopt;
    // 1. Every argument converted in order.
    auto url = str_argument(a[0], "database_url");
    if (!url) return std::nullopt;
    std::optional<std::uint32_t> max_connections, max_overflow;
    std::optional<std::uint64_t> idle, lifetime, pool_timeout, pool_recycle;
    // These initial values are the real defaults. They are overwritten below only when the
    // matching argument carries a value.
    std::uint32_t min_connections = 1;
    std::uint64_t connect_timeout = 30, leak_threshold = 30, cache_ttl = 60, cache_entries = 10000;
    bool auto_migrate = false, test_mode = false, monitor = true, cache = false, lightweight = true;
    // Scratch optionals for the parameters whose default is a number: each is filled, tested and
    // copied to its own variable before the next call reuses it.
    std::optional<std::uint32_t> u32;
    std::optional<std::uint64_t> u64;
    if (!optional_unsigned(a[1], "max_connections", max_connections)) return std::nullopt;
    if (!optional_unsigned(a[2], "min_connections", u32)) return std::nullopt;
    if (u32) min_connections = *u32;
    if (!optional_unsigned(a[3], "connect_timeout_secs", u64)) return std::nullopt;
    if (u64) connect_timeout = *u64;
    if (!optional_unsigned(a[4], "idle_timeout_secs", idle) || !optional_unsigned(a[5], "max_lifetime_secs", lifetime) ||
        !flag_argument(a[6], "auto_migrate", auto_migrate, false) ||
        !flag_argument(a[7], "test_mode", test_mode, false)) {
        return std::nullopt;
    }
    // Only the pointer is kept at this point, since the accepted forms of pool_size are sorted out
    // once all the other arguments have been converted. The reference is borrowed and lasts as
    // long as the call.
    PyObject* pool_size = given(a[8]) ? a[8] : nullptr;
    if (!flag_argument(a[9], "enable_pool_monitor", monitor, true)) return std::nullopt;
    if (!optional_unsigned(a[10], "leak_detection_threshold_secs", u64)) return std::nullopt;
    if (u64) leak_threshold = *u64;
    if (!flag_argument(a[11], "enable_query_cache", cache, false)) return std::nullopt;
    if (!optional_unsigned(a[12], "query_cache_ttl_secs", u64)) return std::nullopt;
    if (u64) cache_ttl = *u64;
    if (!optional_unsigned(a[13], "query_cache_max_entries", u64)) return std::nullopt;
    if (u64) cache_entries = *u64;
    if (!flag_argument(a[14], "enable_lightweight_pool", lightweight, true) ||
        !optional_unsigned(a[15], "pool_timeout", pool_timeout) ||
        !optional_unsigned(a[16], "pool_recycle", pool_recycle) || !optional_unsigned(a[17], "max_overflow", max_overflow)) {
        return std::nullopt;
    }
    PyObject* provider = given(a[18]) ? a[18] : nullptr;
    std::optional<double> refresh;
    if (given(a[19])) {
        const double secs = PyFloat_AsDouble(a[19]);
        // PyFloat_AsDouble returns -1.0 both for an error and for a genuine -1.0, so the pending
        // exception decides. A real -1.0 continues and meets the range check in secs_to_duration
        // if a provider is set.
        if (secs == -1.0 && PyErr_Occurred() != nullptr) return note_argument("credential_refresh_interval_secs"), std::nullopt;
        refresh = secs;
    }
    std::string mode_text = "any_compat";
    // An omitted mode keeps "any_compat"; whatever object was passed goes to str_argument. The
    // name itself is checked later by parse_pg_type_mode.
    if (a[20] != nullptr) {
        auto text = str_argument(a[20], "pg_type_mode");
        if (!text) return std::nullopt;
        mode_text = std::move(*text);
    }

    // 2-3. The pool-size strategy.
    if (max_connections && pool_size != nullptr) {
        // Both controls at once are refused outright, with neither taking precedence. This also
        // comes before the deprecation warning, so a conflicting call raises without warning
        // first.
        raise_error(PyExc_ValueError,
                    "max_connections and pool_size both set: they are the same control. max_connections is a deprecated "
                    "alias for pool_size=PoolSize.fixed(n) and is removed in 5.0.0 \xe2\x80\x94 pass only pool_size.");
        return std::nullopt;
    }
    // Automatic sizing stands unless one of the branches below replaces it, which covers both an
    // omitted pool_size and the string "auto".
    PoolSize strategy = PoolSize::automatic();
    if (pool_size != nullptr) {
        if (PoolSizeClass::is_instance(pool_size)) {
            strategy = PoolSizeClass::value(pool_size);
        } else if (PyLong_Check(pool_size) && !PyBool_Check(pool_size)) {
            // bool is a subclass of int in Python, and the condition keeps it out, so True ends in
            // the ValueError of the last branch instead of meaning one connection.
            const unsigned long long n = PyLong_AsUnsignedLongLong(pool_size);
            // Negative numbers and those beyond 64 bits come back as the maximum value with an
            // OverflowError set. The second test catches what fits in 64 bits but not in 32:
            // 4294967295 passes and 4294967296 does not. The OverflowError is cleared so that all
            // these cases raise the same ValueError.
            if ((n == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) || n > 0xFFFFFFFFull) {
                PyErr_Clear();
                raise_error(PyExc_ValueError, "pool_size must be a PoolSize, int, or \"auto\"");
                return std::nullopt;
            }
            strategy = PoolSize::fixed(static_cast<std::uint32_t>(n));
        } else if (PyUnicode_Check(pool_size)) {
            Py_ssize_t size = 0;
            const char* text = PyUnicode_AsUTF8AndSize(pool_size, &size);
            if (text == nullptr) return std::nullopt;
            const std::string_view view(text, static_cast<std::size_t>(size));
            // The comparison is exact, so "Auto" or " auto" is refused. The accepted string needs
            // no assignment, because the strategy is automatic already.
            if (view != "auto") {
                raise_error(PyExc_ValueError, fmt::format("invalid pool_size string: {} (expected \"auto\")", quoted(view)));
                return std::nullopt;
            }
        } else {
            raise_error(PyExc_ValueError, "pool_size must be a PoolSize, int, or \"auto\"");
            return std::nullopt;
        }
    } else if (max_connections) {
        // A false result means that the warning was turned into an exception, as Python's warning
        // filters allow. The constructor must then stop, or it would return an object with an
        // error pending.
        if (!warn_deprecated(fmt::format(kMaxConnectionsAlias, "max_connections argument"))) return std::nullopt;
        strategy = PoolSize::fixed(*max_connections);
    }

    // 4-6. The record.
    ConfigValue v{tarnwell::config_from_env(std::move(*url)), auto_migrate};
    // The record starts from config_from_env, and the assignments below replace the settings that
    // have a constructor argument. The others keep what config_from_env chose, so a newly added
    // setting must be assigned here before its argument has any effect.
    tarnwell::TarnWellConfig& c = v.config;
    c.pool_size = strategy;
    c.min_connections = min_connections;
    // The mode is parsed into a local first, so an unknown name ends the constructor with an
    // error.
    auto mode = parse_pg_type_mode(mode_text);
    if (!mode) return std::nullopt;
    c.pg_type_mode = std::move(*mode);
    c.test_mode = test_mode;
    c.enable_pool_monitor = monitor;
    c.enable_query_cache = cache;
    c.enable_lightweight_pool = lightweight;
    c.leak_detection_threshold_secs = leak_threshold;
    c.query_cache_ttl_secs = cache_ttl;
    c.query_cache_max_entries = static_cast<std::size_t>(cache_entries);
    c.connect_timeout_secs = connect_timeout;
    // The two limits treat a missing value differently. An omitted idle time-out stays unset and
    // reads back as None, while an omitted maximum lifetime becomes 1800 seconds and reads back as
    // 1800. Passing None has the same effect as leaving the argument out.
    c.idle_timeout_secs = idle;
    c.max_lifetime_secs = lifetime.value_or(1800);

    // 7. The credential provider and its refresh interval.
    if (provider != nullptr) {
        // The interval is looked at only together with a provider. Given alone, it was converted
        // to a number above but is neither range-checked nor stored.
        c.credential_provider = python_credential_provider(provider);
        if (refresh) {
            // The duration is computed only to check that the number can be used as one; the
            // record keeps the original seconds. A value that secs_to_duration refuses ends the
            // constructor.
            auto duration = secs_to_duration(*refresh, "credential_refresh_interval_secs");
            if (!duration) return std::nullopt;
            c.credential_refresh_interval_secs = *refresh;
        }
    }

    // 8. The deprecated arguments.
    if (pool_timeout) {
        // The deprecated names are applied last and therefore win over the current ones:
        // connect_timeout_secs=10 with pool_timeout=5 gives 5. The warning comes before the
        // assignment, and if it is raised as an exception no configuration is returned.
        if (!warn_deprecated("pool_timeout is deprecated, use connect_timeout_secs instead")) return std::nullopt;
        c.connect_timeout_secs = *pool_timeout;
    }
    if (pool_recycle) {
        // The same precedence holds here: max_lifetime_secs=1200 with pool_recycle=600 stores 600,
        // and pool_recycle alone replaces the 1800 default.
        if (!warn_deprecated("pool_recycle is deprecated, use max_lifetime_secs instead")) return std::nullopt;
        c.max_lifetime_secs = *pool_recycle;
    }
    // max_overflow is converted and warned about, but no setting receives it. A value of 0 warns
    // as well, because the test is whether the argument was given.
    if (max_overflow &&
        !warn_deprecated("max_overflow is not supported by the connection pool and has no effect; use pool_size instead")) {
        return std::nullopt;
    }
    return v;
}

// Builds a configuration with auto_migrate on, so a TarnWell opened from it creates each table
// when its model is registered. It has no parameters, and the check by hand mirrors
// pool_size_auto.
PyObject* config_test(const CallArgs& call) {
    if (call.nargs != 0 || (call.kwnames != nullptr && PyTuple_GET_SIZE(call.kwnames) != 0)) {
        return raise_error(PyExc_TypeError, "test() takes no arguments");
    }
    ConfigValue v{tarnwell::config_from_env("sqlite::memory:"), true};
    // These settings are assigned after config_from_env, so whatever it picked for them does not
    // affect tests. One connection matters for the in-memory database, whose tables exist only
    // inside the connection that created them.
    v.config.pool_size = PoolSize::fixed(1);
    v.config.min_connections = 1;
    v.config.test_mode = true;
    v.config.enable_pool_monitor = false;
    v.config.enable_query_cache = false;
    v.config.enable_lightweight_pool = false;
    v.config.leak_detection_threshold_secs = 0;
    v.config.max_lifetime_secs = 1800;
    return TarnWellConfigClass::wrap(std::move(v));
}

// Gives the URL exactly as stored. config_redacted masks the credentials, and config_repr prints a
// fixed placeholder without looking at the URL.
PyObject* config_url(const ConfigValue& v) { return text_to_py(v.config.database_url); }
PyObject* config_redacted(const ConfigValue& v) { return text_to_py(redact::mask_db_url_text(v.config.database_url)); }
PyObject* config_pool_size(const ConfigValue& v) { return PoolSizeClass::wrap(v.config.pool_size); }
// Each read warns, even when the answer is None. Only a fixed strategy has a number to report:
// fixed(5) gives 5, while per_worker(2) gives None because its count is not the total.
PyObject* config_max_connections(const ConfigValue& v) {
    if (!warn_deprecated(fmt::format(kMaxConnectionsAlias, "max_connections attribute"))) return nullptr;
    if (v.config.pool_size.kind != PoolSize::Kind::Fixed) Py_RETURN_NONE;
    return PyLong_FromUnsignedLong(v.config.pool_size.count);
}
PyObject* config_min_connections(const ConfigValue& v) { return PyLong_FromUnsignedLong(v.config.min_connections); }
PyObject* config_connect_timeout(const ConfigValue& v) { return PyLong_FromUnsignedLongLong(v.config.connect_timeout_secs); }
PyObject* config_idle_timeout(const ConfigValue& v) {
    if (!v.config.idle_timeout_secs) Py_RETURN_NONE;
    return PyLong_FromUnsignedLongLong(*v.config.idle_timeout_secs);
}
// A configuration built by config_new or config_test has a lifetime set, 1800 unless another was
// chosen. None appears only for a record that reached this class with the limit unset.
PyObject* config_max_lifetime(const ConfigValue& v) {
    if (!v.config.max_lifetime_secs) Py_RETURN_NONE;
    return PyLong_FromUnsignedLongLong(*v.config.max_lifetime_secs);
}
PyObject* config_auto_migrate(const ConfigValue& v) { return PyBool_FromLong(v.auto_migrate); }
PyObject* config_test_mode(const ConfigValue& v) { return PyBool_FromLong(v.config.test_mode); }
PyObject* config_monitor(const ConfigValue& v) { return PyBool_FromLong(v.config.enable_pool_monitor); }
PyObject* config_leak(const ConfigValue& v) { return PyLong_FromUnsignedLongLong(v.config.leak_detection_threshold_secs); }
PyObject* config_cache(const ConfigValue& v) { return PyBool_FromLong(v.config.enable_query_cache); }
PyObject* config_cache_ttl(const ConfigValue& v) { return PyLong_FromUnsignedLongLong(v.config.query_cache_ttl_secs); }
PyObject* config_cache_entries(const ConfigValue& v) { return PyLong_FromSize_t(v.config.query_cache_max_entries); }
PyObject* config_lightweight(const ConfigValue& v) { return PyBool_FromLong(v.config.enable_lightweight_pool); }
// Uses the strategy's own text, so a default configuration reads "TarnWellConfig(url=[REDACTED],
// pool_size=PoolSize.Auto, min=1)". Keep the URL out of this text, since reprs easily end up in
// logs and tracebacks.
PyObject* config_repr(const ConfigValue& v) {
    return text_to_py(fmt::format("TarnWellConfig(url=[REDACTED], pool_size={}, min={})", pool_size_text(v.config.pool_size),
                                  v.config.min_connections));
}

const ClassItem config_items[] = {
    TarnWellConfigClass::static_method<&config_test>(ArgumentSpec{"test", {}},
                                                     "A configuration for tests: in-memory SQLite, one connection."),
    TarnWellConfigClass::method<&config_redacted>("database_url_redacted",
                                                  "The URL with its credentials masked."),
    TarnWellConfigClass::getter<&config_url>("database_url", nullptr),
    TarnWellConfigClass::getter<&config_pool_size>("pool_size", nullptr),
    TarnWellConfigClass::getter<&config_max_connections>("max_connections", "Deprecated: use pool_size."),
    TarnWellConfigClass::getter<&config_min_connections>("min_connections", nullptr),
    TarnWellConfigClass::getter<&config_connect_timeout>("connect_timeout_secs", nullptr),
    TarnWellConfigClass::getter<&config_idle_timeout>("idle_timeout_secs", nullptr),
    TarnWellConfigClass::getter<&config_max_lifetime>("max_lifetime_secs", nullptr),
    TarnWellConfigClass::getter<&config_auto_migrate>("auto_migrate", nullptr),
    TarnWellConfigClass::getter<&config_test_mode>("test_mode", nullptr),
    TarnWellConfigClass::getter<&config_monitor>("enable_pool_monitor", nullptr),
    TarnWellConfigClass::getter<&config_leak>("leak_detection_threshold_secs", nullptr),
    TarnWellConfigClass::getter<&config_cache>("enable_query_cache", nullptr),
    TarnWellConfigClass::getter<&config_cache_ttl>("query_cache_ttl_secs", nullptr),
    TarnWellConfigClass::getter<&config_cache_entries>("query_cache_max_entries", nullptr),
    TarnWellConfigClass::getter<&config_lightweight>("enable_lightweight_pool", nullptr),
};
const PyType_Slot config_slots[] = {
    TarnWellConfigClass::constructor<&config_new>(),
    TarnWellConfigClass::unary_slot<Py_tp_repr, &config_repr>(),
};

// --- PoolMetrics -----------------------------------------------------------------------------

struct PoolMetricsClass : ClassDef<PoolMetricsClass, tarnwell::PoolMetrics> {
    static const ClassSpec spec;
};
PyObject* metrics_active(const tarnwell::PoolMetrics& m) { return PyLong_FromUnsignedLong(m.active); }
PyObject* metrics_idle(const tarnwell::PoolMetrics& m) { return PyLong_FromUnsignedLong(m.idle); }
PyObject* metrics_max(const tarnwell::PoolMetrics& m) { return PyLong_FromUnsignedLong(m.max_connections); }
PyObject* metrics_min(const tarnwell::PoolMetrics& m) { return PyLong_FromUnsignedLong(m.min_connections); }
PyObject* metrics_utilization(const tarnwell::PoolMetrics& m) { return PyFloat_FromDouble(m.utilization_pct); }
PyObject* metrics_repr(const tarnwell::PoolMetrics& m) {
    return text_to_py(fmt::format("PoolMetrics(active={}, idle={}, max={}, utilization={:.1f}%)", m.active, m.idle,
                                  m.max_connections, m.utilization_pct));
}
const ClassItem metrics_items[] = {
    PoolMetricsClass::getter<&metrics_active>("active", nullptr),
    PoolMetricsClass::getter<&metrics_idle>("idle", nullptr),
    PoolMetricsClass::getter<&metrics_max>("max_connections", nullptr),
    PoolMetricsClass::getter<&metrics_min>("min_connections", nullptr),
    PoolMetricsClass::getter<&metrics_utilization>("utilization_pct", nullptr),
};
const PyType_Slot metrics_slots[] = {
    PoolMetricsClass::unary_slot<Py_tp_repr, &metrics_repr>(),
};

// --- TarnWell --------------------------------------------------------------------------------

// The engine is declared after the runtime, so it goes first when the object
// is released: closing its pools still finds the runtime running.
struct EngineValue {
    async::GuardedRuntime runtime;
    // Shared, because coroutines started on the runtime hold their own copies, as do other binding
    // objects such as DebugAgent. The engine can therefore outlive this Python object.
    std::shared_ptr<tarnwell::TarnWell> engine;
    // Whether register_model creates the model's table at once.
    bool auto_migrate = false;
};
struct TarnWellClass : ClassDef<TarnWellClass, EngineValue> {
    static const ClassSpec spec;
};

// The statements that create a model's table and indexes, run one after
// another on one connection; the first failure's text.
asio::awaitable<base::Result<base::Unit, TarnWellError>> create_model_table(std::shared_ptr<tarnwell::TarnWell> engine,
                                                                            std::shared_ptr<const tarnwell::ModelDefinition> model) {
    // The statements are built before anything is sent, so a model that cannot be turned into DDL
    // fails without touching the database. Both parameters are shared pointers taken by value,
    // which keeps the engine and the model alive while the coroutine is suspended.
    auto statements = tarnwell::build_table_ddl(*model);
    if (!statements) co_return base::unexpected(std::move(statements).error());
    auto ran = co_await engine->execute_ddl_batch(std::move(*statements));
    if (!ran) co_return base::unexpected(std::move(ran).error());
    // A batch that ran can still contain statements that failed, so success has to be read from
    // each result. The first failed one becomes the error, with an empty text if it carries none.
    for (const auto& result : *ran) {
        if (!result.success) {
            co_return base::unexpected(TarnWellError::make(tarnwell::TarnWellErrorKind::DdlFailed, result.error.value_or("")));
        }
    }
    co_return base::Unit{};
}

constexpr auto tarnwell_new_arguments = arguments("TarnWell", "database_url", Parameter{"config", "None"},
                                                  Parameter{"auto_migrate", "False"}, Parameter{"test_mode", "False"});
// Settles one configuration, either the given TarnWellConfig or one built from the URL and flags,
// and then opens the engine with it. The remaining arguments are converted even when a config is
// given, so a wrong type still raises, but their values are then not used.
std::optional<EngineValue> tarnwell_new(const CallArgs& call) {
    PyObject* a[4] = {};
    if (!extract_arguments(tarnwell_new_arguments, call, a)) return std::nullopt;
    auto url = str_argument(a[0], "database_url");
    if (!url) return std::nullopt;
    std::optional<ConfigValue> config;
    if (given(a[1])) {
        // copy_out yields a separate copy. The single-connection override below therefore changes
        // only this engine's settings and leaves the caller's TarnWellConfig as it was.
        config = TarnWellConfigClass::copy_out(a[1]);
        if (!config) return note_argument("config"), std::nullopt;
    }
    bool auto_migrate = false, test_mode = false;
    if (!flag_argument(a[2], "auto_migrate", auto_migrate, false) ||
        !flag_argument(a[3], "test_mode", test_mode, false)) {
        return std::nullopt;
    }
    if (!config) {
        // Without a config object the pool strategy and the limits come from config_from_env; only
        // the lightweight pool and test mode are set here.
        config = ConfigValue{tarnwell::config_from_env(std::move(*url)), auto_migrate};
        config->config.enable_lightweight_pool = true;
        config->config.test_mode = test_mode;
    }
    // An in-memory SQLite database lives in one connection: the tables the
    // registration creates must be the ones later statements see.
    if (config->auto_migrate && config->config.database_url == "sqlite::memory:") {
        // This overrides an explicit choice too: a config with fixed(5) and a minimum of 2 is
        // opened with one connection and a minimum of 1. The minimum has to come down with the
        // size, or it would exceed it. The URL is compared as a whole, so no other spelling
        // triggers this.
        config->config.pool_size = PoolSize::fixed(1);
        config->config.min_connections = 1;
    }
    auto opened = open_on_own_runtime<tarnwell::TarnWell>("TarnWell connection failed: ",
                                                          [&] { return tarnwell::TarnWell::open(config->config); });
    if (!opened) return std::nullopt;
    // The runtime and the engine were opened as a pair and must stay together, since the engine's
    // later operations are run on that runtime.
    return EngineValue{std::move(opened->runtime), std::move(opened->engine), config->auto_migrate};
}

constexpr auto register_model_arguments = arguments("register_model", "model");
// Registers a copy of the model, so the caller's ModelDefinition is not consumed. Registration
// comes before table creation, and nothing here takes it back when the table fails: after an
// "auto-migrate create table failed" error the model is still registered.
PyObject* tarnwell_register_model(EngineValue& v, const CallArgs& call) {
    PyObject* arg = single_argument(register_model_arguments, call);
    if (arg == nullptr) return nullptr;
    auto model = ModelDefinitionClass::copy_out(arg);
    if (!model) return note_argument("model");
    auto registered = v.engine->register_model(std::move(*model));
    if (!registered) return raise_prefixed("model registration failed: ", registered.error());
    if (!v.auto_migrate) Py_RETURN_NONE;
    // The table is built from the definition the registry returned, not from the argument, which
    // has been moved away by now. The outer result reports whether the run completed, with the
    // Python error already set if not; the inner one carries the database error.
    auto created = run_on_engine(v.runtime, v.engine, create_model_table(v.engine, *registered));
    if (!created) return nullptr;
    if (!*created) return raise_prefixed("auto-migrate create table failed: ", created->error());
    Py_RETURN_NONE;
}

constexpr auto register_nodes_arguments = arguments("register_nodes", "registry");
// Adds the generated nodes to a registry that belongs to another Python object, so that object is
// borrowed exclusively until the function returns. Models registered after this call need a
// further call to get their nodes, as this one works from the registry's present content.
PyObject* tarnwell_register_nodes(const EngineValue& v, const CallArgs& call) {
    PyObject* arg = single_argument(register_nodes_arguments, call);
    if (arg == nullptr) return nullptr;
    BorrowGuard guard;
    NodeRegistryValue* registry = NodeRegistryClass::exclusive_argument(arg, guard);
    if (registry == nullptr) return note_argument("registry");
    // The registry is held by a shared pointer. A count of 1 means that this Python object is the
    // sole owner; a higher count means that someone else reads the same registry, and adding nodes
    // would change it under them.
    if (registry->registry.use_count() > 1) {
        return raise_error(PyExc_RuntimeError, "cannot register nodes: registry is already shared with a Runtime");
    }
    v.engine->model_registry().warn_inert_policy_entries();
    // The eleven generated node types of every registered model, running on
    // this engine through the express API.
    tarnwell::register_nodes(*registry->registry, tarnwell::TarnWellExpress::over(v.engine, v.auto_migrate));
    Py_RETURN_NONE;
}

constexpr auto execute_raw_arguments = arguments("execute_raw", "sql", Parameter{"params", "None"});
constexpr auto affected_arguments = arguments("execute_raw_params_affected", "sql", Parameter{"params", "None"});
constexpr auto lightweight_arguments = arguments("execute_lightweight", "sql", Parameter{"params", "None"});
constexpr auto raw_blocking_arguments = arguments("execute_raw_blocking", "sql", Parameter{"params", "None"});
constexpr auto lightweight_blocking_arguments =
    arguments("execute_lightweight_blocking", "sql", Parameter{"params", "None"});

// One body for execute_raw and execute_lightweight. The flag chooses the argument spec, the engine
// call and the error prefix, and these three must stay in step so that an error names the method
// that was called.
template <bool Lightweight>
PyObject* tarnwell_execute(const EngineValue& v, const CallArgs& call) {
    std::string sql;
    std::vector<core::Value> params;
    if (!raw_sql_arguments(Lightweight ? ArgumentSpec(lightweight_arguments) : ArgumentSpec(execute_raw_arguments), call, sql,
                       params)) {
        return nullptr;
    }
    // Only the chosen branch is evaluated, so the arguments are moved once. Calling the engine
    // function yields an operation, which run_on_engine then carries out on the object's runtime.
    auto op = Lightweight ? v.engine->execute_lightweight(std::move(sql), std::move(params))
                          : v.engine->execute_raw(std::move(sql), std::move(params));
    // An empty outer result has its Python error set already, so only the inner error is raised
    // with a prefix. The double dereference at the end goes through both layers to the rows.
    auto rows = run_on_engine(v.runtime, v.engine, std::move(op));
    if (!rows) return nullptr;
    if (!*rows) {
        return raise_prefixed(Lightweight ? "lightweight SQL execution failed: " : "SQL execution failed: ", rows->error());
    }
    return records_to_py_list(**rows);
}

// The statement's result is reduced to its count of affected rows. Rows that it might return are
// not passed on; execute_raw is the method for those.
PyObject* tarnwell_execute_affected(const EngineValue& v, const CallArgs& call) {
    std::string sql;
    std::vector<core::Value> params;
    if (!raw_sql_arguments(affected_arguments, call, sql, params)) return nullptr;
    auto result = run_on_engine(v.runtime, v.engine, v.engine->execute_raw_params_affected(std::move(sql), std::move(params)));
    if (!result) return nullptr;
    if (!*result) return raise_prefixed("SQL execution failed: ", result->error());
    return PyLong_FromUnsignedLongLong((*result)->rows_affected);
}

// The variant for synchronous callers. It uses the engine's own blocking calls and not v.runtime,
// so the result has a single layer and is dereferenced once.
template <bool Lightweight>
PyObject* tarnwell_execute_blocking(const EngineValue& v, const CallArgs& call) {
    std::string sql;
    std::vector<core::Value> params;
    if (!raw_sql_arguments(Lightweight ? ArgumentSpec(lightweight_blocking_arguments) : ArgumentSpec(raw_blocking_arguments),
                       call, sql, params)) {
        return nullptr;
    }
    // The lambda runs without the interpreter lock, so it must not touch Python objects. That is
    // why the SQL and parameters are converted to C++ values before it, and the rows are converted
    // back only after it has returned.
    auto rows = run_with_lock_released([&] {
        return Lightweight ? v.engine->execute_lightweight_blocking(sql, std::move(params))
                           : v.engine->execute_raw_blocking(sql, std::move(params));
    });
    if (!rows) {
        return raise_prefixed(
            Lightweight ? "lightweight SQL execution failed (blocking): " : "SQL execution failed (blocking): ", rows.error());
    }
    return records_to_py_list(*rows);
}

constexpr auto resolve_pool_size_arguments = arguments("resolve_pool_size", Parameter{"pool_size", "None"});
// Answers how many connections a strategy amounts to on this connection, by default the configured
// one. The strategy is a local copy, so asking about fixed(5) changes neither the configuration
// nor the open pool.
PyObject* tarnwell_resolve_pool_size(const EngineValue& v, const CallArgs& call) {
    PyObject* a[1] = {};
    if (!extract_arguments(resolve_pool_size_arguments, call, a)) return nullptr;
    PoolSize strategy = v.engine->config().pool_size;
    if (given(a[0])) {
        auto chosen = PoolSizeClass::copy_out(a[0]);
        if (!chosen) return note_argument("pool_size");
        strategy = *chosen;
    }
    auto size = run_on_engine(v.runtime, v.engine, v.engine->resolve_pool_size(strategy));
    if (!size) return nullptr;
    if (!*size) return raise_prefixed("failed to resolve pool size: ", size->error());
    return PyLong_FromUnsignedLong(**size);
}

// Works through the registered models one at a time, each in its own run, whether or not
// auto_migrate is on. It stops at the first failure, and tables finished for earlier models are
// not removed. With no models registered it does nothing and returns None.
PyObject* tarnwell_create_tables(const EngineValue& v) {
    const auto models = v.engine->model_registry().models();
    for (const auto& model : models) {
        auto created = run_on_engine(v.runtime, v.engine, create_model_table(v.engine, model));
        if (!created) return nullptr;
        if (!*created) return raise_prefixed("create table failed: ", created->error());
    }
    Py_RETURN_NONE;
}

// Wraps a close() that yields nothing in a coroutine that yields a Unit, so run_on_engine has a
// value whose absence can signal failure.
asio::awaitable<base::Unit> close_engine(std::shared_ptr<tarnwell::TarnWell> engine) {
    co_await engine->close();
    co_return base::Unit{};
}
PyObject* tarnwell_close(const EngineValue& v) {
    if (!run_on_engine(v.runtime, v.engine, close_engine(v.engine))) return nullptr;
    Py_RETURN_NONE;
}

asio::awaitable<bool> acquire_once(std::shared_ptr<tarnwell::TarnWell> engine) {
    // A closed pool is answered at once, without trying to acquire. Otherwise the connection is
    // used only for the test of whether it was obtained, and it is let go when the coroutine ends.
    if (engine->pool()->is_closed()) co_return false;
    auto conn = co_await engine->acquire();
    co_return static_cast<bool>(conn);
}
PyObject* tarnwell_health_check(const EngineValue& v) {
    auto healthy = run_on_engine(v.runtime, v.engine, acquire_once(v.engine));
    if (!healthy) return nullptr;
    return PyBool_FromLong(*healthy);
}

// Reads the pool's state without a database round trip, so True says that the pool has not been
// closed, not that the server answers. health_check is the method that tries a connection.
PyObject* tarnwell_is_connected(const EngineValue& v) { return PyBool_FromLong(!v.engine->pool()->is_closed()); }
// The two numbers are read one after the other, so under load they may belong to slightly
// different moments. PyDict_SetItemString takes its own references, which is why `size` and `idle`
// stay owned by their PyRefs.
PyObject* tarnwell_pool_status(const EngineValue& v) {
    PyRef dict = PyRef::steal(PyDict_New());
    PyRef size = PyRef::steal(PyLong_FromSize_t(v.engine->pool()->size()));
    PyRef idle = PyRef::steal(PyLong_FromSize_t(v.engine->pool()->idle_count()));
    if (!dict || !size || !idle || PyDict_SetItemString(dict.get(), "pool_size", size.get()) != 0 ||
        PyDict_SetItemString(dict.get(), "idle", idle.get()) != 0) {
        return nullptr;
    }
    return dict.release();
}
// None has two causes: the pool is closed, or the engine has no metrics to give. The closed test
// comes first, so no figures are reported for a pool that is gone.
PyObject* tarnwell_pool_metrics(const EngineValue& v) {
    if (v.engine->pool()->is_closed()) Py_RETURN_NONE;
    auto metrics = v.engine->pool_metrics();
    if (!metrics) Py_RETURN_NONE;
    return PoolMetricsClass::wrap(*metrics);
}
PyObject* tarnwell_redacted(const EngineValue& v) {
    return text_to_py(redact::mask_db_url_text(v.engine->config().database_url));
}
// Builds a new TarnWellConfig from the settings the engine holds, which may differ from the object
// passed to the constructor, for instance after the in-memory override. auto_migrate is added back
// from this object.
PyObject* tarnwell_config(const EngineValue& v) { return TarnWellConfigClass::wrap(ConfigValue{v.engine->config(), v.auto_migrate}); }
// Returns a new list of ModelDefinition objects on each read, so changing the list does not change
// the registry. On a failure part-way the PyRef drops the partial list and the error goes to the
// caller.
PyObject* tarnwell_models(const EngineValue& v) {
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& model : v.engine->model_registry().models()) {
        PyRef item = PyRef::steal(ModelDefinitionClass::wrap(*model));
        if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
    }
    return list.release();
}
// Gives the names only, in the order in which the registry lists its models. The item table
// exposes it under two attribute names that share this function.
PyObject* tarnwell_registered_models(const EngineValue& v) {
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& model : v.engine->model_registry().models()) {
        PyRef item = PyRef::steal(text_to_py(model->name));
        if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
    }
    return list.release();
}
// The streaming and transaction methods only pass on the runtime and the engine; the arguments are
// parsed by the functions called here.
PyObject* tarnwell_stream(const EngineValue& v, const CallArgs& call) { return open_row_stream(v.runtime, v.engine, call); }
PyObject* tarnwell_stream_keyset(const EngineValue& v, const CallArgs& call) {
    return open_row_stream_keyset(v.runtime, v.engine, call);
}
PyObject* tarnwell_transaction(const EngineValue& v) { return begin_transaction(v.runtime, v.engine); }
PyObject* tarnwell_transaction_with_tenant(const EngineValue& v, const CallArgs& call) {
    return begin_tenant_transaction(v.runtime, v.engine, call);
}

// Shows a fixed placeholder for the URL and the number of registered models, so an engine with two
// models ends in "models=2)".
PyObject* tarnwell_repr(const EngineValue& v) {
    return text_to_py(fmt::format("TarnWell(url=\"[REDACTED]\", models={})", v.engine->model_registry().models().size()));
}

const ClassItem tarnwell_items[] = {
    TarnWellClass::method<&tarnwell_register_model>(register_model_arguments, "Register a model definition with TarnWell."),
    TarnWellClass::method<&tarnwell_register_nodes>(register_nodes_arguments,
                                                    "Register TarnWell-generated CRUD nodes into a NodeRegistry."),
    TarnWellClass::method<&tarnwell_execute<false>>(execute_raw_arguments, "Execute raw SQL on the connection pool."),
    TarnWellClass::method<&tarnwell_execute_affected>(
        affected_arguments, "Execute a data-modifying statement and return the rows-affected count."),
    TarnWellClass::method<&tarnwell_execute<true>>(lightweight_arguments,
                                                   "Execute a read-only query on the lightweight pool."),
    TarnWellClass::method<&tarnwell_execute_blocking<false>>(
        raw_blocking_arguments,
        "Execute raw SQL safely from a sync context, including a synchronous handler running on a worker thread of "
        "an asynchronous runtime."),
    TarnWellClass::method<&tarnwell_execute_blocking<true>>(
        lightweight_blocking_arguments,
        "Execute a read-only query on the lightweight pool safely from a sync context."),
    TarnWellClass::method<&tarnwell_resolve_pool_size>(resolve_pool_size_arguments,
                                                       "Resolve the effective pool size for the current connection."),
    TarnWellClass::method<&tarnwell_stream>(stream_arguments,
                                            "Opens a memory-bounded streaming read over a held pooled connection."),
    TarnWellClass::method<&tarnwell_stream_keyset>(
        stream_keyset_arguments,
        "Opens a memory-bounded streaming read with an EXPLICIT keyset ordering key: the O(N) MySQL/SQLite path, "
        "for a unique, ascending key column of the statement's result."),
    TarnWellClass::method<&tarnwell_transaction>(
        "transaction", "Begin a new database transaction.\n\nReturns a TarnWellTransaction context manager."),
    TarnWellClass::method<&tarnwell_transaction_with_tenant>(transaction_with_tenant_arguments,
                                                             "Begin a new tenant-scoped database transaction."),
    TarnWellClass::method<&tarnwell_create_tables>("create_tables", "Create the tables of all registered models."),
    TarnWellClass::method<&tarnwell_close>("close", "Close the connection pools."),
    TarnWellClass::method<&tarnwell_health_check>(
        "health_check", "Whether a connection can be obtained from the primary pool; never raises."),
    TarnWellClass::method<&tarnwell_is_connected>("is_connected", "Whether the primary pool is open."),
    TarnWellClass::method<&tarnwell_pool_status>("pool_status", "The primary pool's open and idle connections."),
    TarnWellClass::method<&tarnwell_pool_metrics>("pool_metrics", "The pool monitor's latest snapshot, or None."),
    TarnWellClass::method<&tarnwell_redacted>("database_url_redacted", "The URL with its credentials masked."),
    TarnWellClass::getter<&tarnwell_config>("config", nullptr),
    TarnWellClass::getter<&tarnwell_models>("models", nullptr),
    TarnWellClass::getter<&tarnwell_registered_models>("registered_models", nullptr),
    TarnWellClass::getter<&tarnwell_registered_models>("_registered_models", nullptr),
};
const PyType_Slot tarnwell_slots[] = {
    TarnWellClass::constructor<&tarnwell_new>(),
    TarnWellClass::unary_slot<Py_tp_repr, &tarnwell_repr>(),
};

// --- LazyTarnWell ------------------------------------------------------------------------------

struct LazyValue {
    // Declared before `lazy`, so it is destroyed after it. An engine opened by get() can then be
    // released while its runtime still exists, the same order EngineValue relies on.
    async::GuardedRuntime runtime;
    std::shared_ptr<tarnwell::LazyTarnWell> lazy;
    // A flag of its own answers is_initialized without starting an operation. It is shared because
    // the coroutine that sets it holds its own copy, and atomic because that coroutine runs on the
    // runtime while Python threads read the flag.
    std::shared_ptr<std::atomic<bool>> initialized = std::make_shared<std::atomic<bool>>(false);
};
struct LazyTarnWellClass : ClassDef<LazyTarnWellClass, LazyValue> {
    static const ClassSpec spec;
};

constexpr auto lazy_new_arguments = arguments("LazyTarnWell", "database_url");
// Starts the runtime at once but opens no connection. A bad argument or a runtime that cannot
// start therefore fails here, while an unreachable database shows up only in get().
std::optional<LazyValue> lazy_new(const CallArgs& call) {
    auto url = str_argument(lazy_new_arguments, call);
    if (!url) return std::nullopt;
    auto runtime = async::Runtime::create();
    if (!runtime) {
        raise_error(PyExc_RuntimeError, fmt::format("failed to start the asynchronous runtime: {}", runtime.error().message));
        return std::nullopt;
    }
    tarnwell::TarnWellConfig config = tarnwell::config_from_env(std::move(*url));
    config.enable_lightweight_pool = true;
    return LazyValue{async::GuardedRuntime(std::move(*runtime)), std::make_shared<tarnwell::LazyTarnWell>(std::move(config))};
}

asio::awaitable<base::Result<base::Unit, TarnWellError>> lazy_get(std::shared_ptr<tarnwell::LazyTarnWell> lazy,
                                                                  std::shared_ptr<std::atomic<bool>> initialized) {
    // The flag is set only after an engine has been obtained, so a failed attempt leaves
    // is_initialized False. The release store pairs with the acquire loads in the getter and the
    // repr.
    auto engine = co_await lazy->get();
    if (!engine) co_return base::unexpected(std::move(engine).error());
    initialized->store(true, std::memory_order_release);
    co_return base::Unit{};
}
// Returns None and not the engine: its purpose is to have the connection opened, and success is
// visible through is_initialized.
PyObject* lazy_get_method(const LazyValue& v) {
    auto got = run_on_engine(v.runtime, v.lazy, lazy_get(v.lazy, v.initialized));
    if (!got) return nullptr;
    if (!*got) return raise_prefixed("failed to initialize TarnWell: ", got->error());
    Py_RETURN_NONE;
}
PyObject* lazy_is_initialized(const LazyValue& v) {
    return PyBool_FromLong(v.initialized->load(std::memory_order_acquire));
}
PyObject* lazy_repr(const LazyValue& v) {
    return text_to_py(v.initialized->load(std::memory_order_acquire) ? "LazyTarnWell(initialized=True)"
                                                                    : "LazyTarnWell(initialized=False)");
}

const ClassItem lazy_items[] = {
    LazyTarnWellClass::method<&lazy_get_method>("get", "Open the connection on first use; later calls return at once."),
    LazyTarnWellClass::getter<&lazy_is_initialized>("is_initialized", nullptr),
};
const PyType_Slot lazy_slots[] = {
    LazyTarnWellClass::constructor<&lazy_new>(),
    LazyTarnWellClass::unary_slot<Py_tp_repr, &lazy_repr>(),
};

}  // namespace

const ClassSpec PoolSizeClass::spec = PoolSizeClass::make_spec({
    .name = "PoolSize",
    .doc = "The sizing strategy of the primary connection pool: Auto, fixed(n) or per_worker(n).",
    .immutable = true,
    .items = {pool_size_items, pool_size_slots},
});
const ClassSpec TarnWellConfigClass::spec = TarnWellConfigClass::make_spec({
    .name = "TarnWellConfig",
    .doc = "The settings of one database connection: URL, pool sizing, limits, time-outs and feature switches.",
    .constructor_arguments = config_arguments,
    .immutable = true,
    .items = {config_items, config_slots},
});
const ClassSpec PoolMetricsClass::spec = PoolMetricsClass::make_spec({
    .name = "PoolMetrics",
    .doc = "A snapshot of the primary pool's use.",
    .immutable = true,
    .items = {metrics_items, metrics_slots},
});
// The one class spec in this group without the `immutable` setting; register_model is also the one
// method here that takes its EngineValue by non-const reference.
const ClassSpec TarnWellClass::spec = TarnWellClass::make_spec({
    .name = "TarnWell",
    .doc = "The database engine object: one database reached through its connection pools.\n\n"
           "Args:\n"
           "    database_url: \"sqlite:path\", \"sqlite::memory:\", \"postgresql://...\" or \"mysql://...\".\n"
           "    config: A TarnWellConfig; its own URL and flags then rule.\n"
           "    auto_migrate: register_model creates the model's table at once.\n"
           "    test_mode: No pool monitor, leak detector or lightweight pool.",
    .constructor_arguments = tarnwell_new_arguments,
    .release_lock_released = true,
    .items = {tarnwell_items, tarnwell_slots},
});
const ClassSpec LazyTarnWellClass::spec = LazyTarnWellClass::make_spec({
    .name = "LazyTarnWell",
    .doc = "A TarnWell connection opened on the first get().",
    .constructor_arguments = lazy_new_arguments,
    .immutable = true,
    .release_lock_released = true,
    .items = {lazy_items, lazy_slots},
});

const NamedClass kEngineClasses[] = {
    {"PoolSize", &add_class<PoolSizeClass>},         {"PoolMetrics", &add_class<PoolMetricsClass>},
    {"TarnWell", &add_class<TarnWellClass>},         {"TarnWellConfig", &add_class<TarnWellConfigClass>},
    {"LazyTarnWell", &add_class<LazyTarnWellClass>},
};
std::span<const NamedClass> engine_classes() { return kEngineClasses; }

// Hands other binding code access to the engine object. The runtime is passed as a pointer into
// the Python object, so the result may be used only while `guard` holds the borrow. The const_cast
// merely gives both branches one pointer type; a caller that asked for shared access must treat
// the object as read-only. No parameter name is added to the error here.
std::optional<EngineAccess> tarnwell_argument(PyObject* object, bool exclusive, BorrowGuard& guard) noexcept {
    EngineValue* v = exclusive ? TarnWellClass::exclusive_argument(object, guard)
                               : const_cast<EngineValue*>(TarnWellClass::shared_argument(object, guard));
    if (v == nullptr) return std::nullopt;
    return EngineAccess{&v->runtime, v->engine, v->auto_migrate};
}

// The read-only form, which adds the parameter's name to the error. `out` is written only on
// success, and its runtime pointer is likewise bound to the life of `guard`.
bool tarnwell_argument(PyObject* object, const char* parameter, BorrowGuard& guard, TarnWellArgument& out) {
    const EngineValue* v = TarnWellClass::shared_argument(object, guard);
    if (v == nullptr) return note_argument(parameter), false;
    out.runtime = &v->runtime;
    out.engine = v->engine;
    return true;
}

// Common start for functions whose first argument is the engine and whose second, if wanted, is a
// table name. The spec must keep that order, and `args` needs room for all of its parameters. The
// borrow is stored in `out.guard`, so the runtime pointer in `out.tarnwell` stays usable for as
// long as the target is kept. Without `with_table`, `out.table` is left alone.
bool bind_table_target(const ArgumentSpec& spec, const CallArgs& call, std::span<PyObject*> args, bool with_table,
                       TableTarget& out) {
    if (!extract_arguments(spec, call, args)) return false;
    if (!tarnwell_argument(args[0], "tarnwell", out.guard, out.tarnwell)) return false;
    if (!with_table) return true;
    auto table = str_argument(args[1], "table");
    if (!table) return false;
    out.table = std::move(*table);
    return true;
}

// PoolMetricsClass is private to this translation unit, so other binding code creates its
// instances through this function.
PyObject* wrap_pool_metrics(const tarnwell::PoolMetrics& metrics) { return PoolMetricsClass::wrap(metrics); }

// For objects that outlive the call, such as DebugAgent. The borrow ends on return, so a pointer
// into the Python object would not do; share() gives the caller a runtime handle of its own.
// `runtime` is written only on success, and a null result means that a Python error is set.
std::shared_ptr<tarnwell::TarnWell> tarnwell_engine_and_runtime(PyObject* object, const char* parameter,
                                                                async::GuardedRuntime& runtime) {
    BorrowGuard guard;
    TarnWellArgument argument;
    if (!tarnwell_argument(object, parameter, guard, argument)) return nullptr;
    auto share = argument.runtime->share();
    if (!share) {
        raise_error(PyExc_RuntimeError, share.error().message);
        return nullptr;
    }
    runtime = std::move(*share);
    return argument.engine;
}

// For callers that need the engine but run nothing on its runtime. The returned shared pointer
// remains valid after the local guard has ended the borrow.
std::shared_ptr<tarnwell::TarnWell> tarnwell_engine_argument(PyObject* object, const char* parameter) {
    BorrowGuard guard;
    TarnWellArgument argument;
    if (!tarnwell_argument(object, parameter, guard, argument)) return nullptr;
    return argument.engine;
}

}  // namespace vantiro::py::tarnwell_py
