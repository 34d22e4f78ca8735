// SchemaCache: the table list and each table's columns and indexes kept in
// memory, so that repeated questions about a database's schema do not reach
// the database again; with a time-to-live an entry older than it is fetched
// anew. The reading methods fetch a miss through the inspector on the
// cache's own runtime, with the interpreter lock released; invalidation runs
// at once. CacheStats is a plain record of cache counters.
#include <Python.h>

#include <atomic>
#include <cmath>
#include <memory>

#include <fmt/format.h>

#include "base/text/number_text.hpp"
#include "python/core/arguments.hpp"
#include "python/plumbing/class_def.hpp"
#include "python/plumbing/registration.hpp"
#include "python/tarnwell/engine_argument.hpp"
#include "python/tarnwell/engine_run.hpp"
#include "python/tarnwell/schema_records.hpp"
#include "python/tarnwell/support.hpp"
#include "python/tarnwell/tarnwell_areas.hpp"
#include "tarnwell/schema/schema_cache.hpp"

namespace vantiro::py::tarnwell_py {

namespace {

using Clock = tarnwell::SchemaCache::Clock;

// The runtime is declared first so that it goes last when the object is
// released: no fetch can still be running on it once the cache goes.
struct SchemaCacheValue {
    async::GuardedRuntime runtime;
    // Shared, and passed to run_on_engine beside the fetch that was started on it, in the same way
    // as the inspector passes its engine.
    std::shared_ptr<tarnwell::SchemaCache> cache;
    // Kept for cache_repr only: the cache gets its own copy in Clock units when it is made, so
    // changing this field later would alter the printed text and not the expiry. Empty means that
    // entries do not expire by age.
    std::optional<std::chrono::nanoseconds> ttl;
    // A clock that only moves when told to (test builds only): nanoseconds
    // past the moment the cache was made.
    std::shared_ptr<std::atomic<std::int64_t>> manual_clock;
};
struct SchemaCacheClass : ClassDef<SchemaCacheClass, SchemaCacheValue> {
    static const ClassSpec spec;
};

constexpr auto cache_new_arguments = arguments("SchemaCache", Parameter{"ttl_secs", "None"});

// The value of a cache with the given time-to-live argument; a manual clock
// when `manual` is set.
std::optional<SchemaCacheValue> make_cache(PyObject* ttl_secs, bool manual) {
    // A left-out argument (nullptr) and an explicit None both leave this empty, which ends as a
    // cache without a time-to-live.
    std::optional<double> seconds;
    if (ttl_secs != nullptr && ttl_secs != Py_None) {
        const double secs = PyFloat_AsDouble(ttl_secs);
        // PyFloat_AsDouble returns -1.0 both for a real -1.0 and on failure, so only a pending
        // Python error tells them apart. A real -1.0 goes on to secs_to_duration below. The comma
        // lets note_argument act on the pending error before the empty result is returned.
        if (secs == -1.0 && PyErr_Occurred() != nullptr) return note_argument("ttl_secs"), std::nullopt;
        seconds = secs;
    }
    auto runtime = async::Runtime::create();
    if (!runtime) {
        raise_error(PyExc_RuntimeError,
                    fmt::format("failed to create the asynchronous runtime: {}", runtime.error().message));
        return std::nullopt;
    }
    // The cache stays null for now because its constructor needs the converted time-to-live and
    // the clock, both settled below. An early return on the way releases v, and with it the
    // runtime just made.
    SchemaCacheValue v{async::GuardedRuntime(std::move(*runtime)), nullptr, std::nullopt, nullptr};
    if (seconds) {
        // Works in nanoseconds: 1.5 seconds becomes 1500000000. The argument's name goes along for
        // the error message.
        auto ttl = secs_to_duration(*seconds, "ttl_secs");
        if (!ttl) return std::nullopt;
        v.ttl = *ttl;
    }
    std::optional<Clock::duration> ttl;
    // The cache compares times on its own clock, so the nanoseconds are converted to that clock's
    // unit. On a coarser clock duration_cast cuts the rest off towards zero.
    if (v.ttl) ttl = std::chrono::duration_cast<Clock::duration>(*v.ttl);
    // Left empty for an ordinary cache; only a manual cache hands over a function of its own to
    // tell the time.
    tarnwell::SchemaCache::Now now;
    if (manual) {
        v.manual_clock = std::make_shared<std::atomic<std::int64_t>>(0);
        // The start is read once, when the function is made, so time moves only with the counter:
        // at 1500000000 it reads start plus 1.5 seconds. The function holds its own shared
        // reference to the counter, the same one that v.manual_clock points to, so a step made
        // through the Python object is seen by the cache.
        now = [start = Clock::now(), clock = v.manual_clock] {
            return start + std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(clock->load()));
        };
    }
    v.cache = std::make_shared<tarnwell::SchemaCache>(ttl, std::move(now));
    return v;
}

// Runs behind the Python constructor. An empty result means failure with the Python error set, and
// a cache made here has no manual clock, which cache_advance_clock checks for.
std::optional<SchemaCacheValue> cache_new(const CallArgs& call) {
    PyObject* args[1] = {};
    if (!extract_arguments(cache_new_arguments, call, args)) return std::nullopt;
    return make_cache(args[0], false);
}

constexpr auto get_tables_arguments = arguments("get_tables", "tarnwell");
// Binds the TarnWell object, runs the lookup on the cache's own runtime and turns the names into a
// Python list. The false tells bind_table_target that this method has no table argument, so
// t.table is not used. The two methods below follow the same path with a table name added.
PyObject* cache_get_tables(const SchemaCacheValue& v, const CallArgs& call) {
    PyObject* args[1] = {};
    TableTarget t;
    if (!bind_table_target(get_tables_arguments, call, args, false, t)) return nullptr;
    auto out = run_on_engine(v.runtime, v.cache, v.cache->get_tables(t.tarnwell.engine));
    // The result has two layers. An empty outer one means that the run itself failed and a Python
    // error is already set, so nothing may be raised over it. The inner one carries the lookup's
    // own error, which still has to be turned into an exception.
    if (!out) return nullptr;
    if (!*out) return raise_prefixed("schema cache get_tables failed: ", out->error());
    return texts_to_py(**out);
}

constexpr auto get_columns_arguments = arguments("get_columns", "tarnwell", "table");
PyObject* cache_get_columns(const SchemaCacheValue& v, const CallArgs& call) {
    PyObject* args[2] = {};
    TableTarget t;
    if (!bind_table_target(get_columns_arguments, call, args, true, t)) return nullptr;
    // The name is moved into the lookup, so t.table must not be read after this line. The engine
    // is only passed, and t keeps its hold on it until the method returns.
    auto out = run_on_engine(v.runtime, v.cache, v.cache->get_columns(t.tarnwell.engine, std::move(t.table)));
    if (!out) return nullptr;
    if (!*out) return raise_prefixed("schema cache get_columns failed: ", out->error());
    return columns_to_py(**out);
}

constexpr auto get_indexes_arguments = arguments("get_indexes", "tarnwell", "table");
PyObject* cache_get_indexes(const SchemaCacheValue& v, const CallArgs& call) {
    PyObject* args[2] = {};
    TableTarget t;
    if (!bind_table_target(get_indexes_arguments, call, args, true, t)) return nullptr;
    // As in cache_get_columns, t.table is given away here, while the runtime used is the cache's
    // and not the one that t.tarnwell carries.
    auto out = run_on_engine(v.runtime, v.cache, v.cache->get_indexes(t.tarnwell.engine, std::move(t.table)));
    if (!out) return nullptr;
    if (!*out) return raise_prefixed("schema cache get_indexes failed: ", out->error());
    return indexes_to_py(**out);
}

constexpr auto invalidate_table_arguments = arguments("invalidate_table", "table");
// Takes a name and no TarnWell object, so the call cannot say which database is meant. The name is
// read as a plain string and does not pass through bind_table_target as in the reading methods.
PyObject* cache_invalidate_table(const SchemaCacheValue& v, const CallArgs& call) {
    PyObject* args[1] = {};
    if (!extract_arguments(invalidate_table_arguments, call, args)) return nullptr;
    auto table = str_argument(args[0], "table");
    if (!table) return nullptr;
    // Called directly on the calling thread, with no trip through run_on_engine, so the call is
    // over before None is returned.
    v.cache->invalidate_table(*table);
    Py_RETURN_NONE;
}

PyObject* cache_invalidate(const SchemaCacheValue& v) {
    v.cache->invalidate();
    Py_RETURN_NONE;
}

PyObject* cache_repr(const SchemaCacheValue& v) {
    if (!v.ttl) return text_to_py("SchemaCache(ttl=None)");
    // Whole seconds and the remainder are converted to double separately, so the large nanosecond
    // count is not itself squeezed into a double. For 1500000000 ns, whole is 1, the rest is
    // 500000000, which divided by 1e9 gives 0.5, and the sum is 1.5.
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(*v.ttl);
    const double secs =
        static_cast<double>(whole.count()) + static_cast<double>((*v.ttl - whole).count()) / 1e9;
    return text_to_py(fmt::format("SchemaCache(ttl=Some({}))", base::debug_float_text(secs)));
}

#ifdef VANTIRO_PLUMBING_PROBE
// Test builds only: a cache whose clock stands still until `_advance_clock`
// moves it, so that expiry is tested without waiting.
constexpr auto manual_clock_arguments = arguments("_with_manual_clock", Parameter{"ttl_secs", "None"});
// A static method and not a constructor, so it has to wrap the value into a Python object itself,
// where cache_new just returns the value.
PyObject* cache_with_manual_clock(const CallArgs& call) {
    PyObject* args[1] = {};
    if (!extract_arguments(manual_clock_arguments, call, args)) return nullptr;
    auto v = make_cache(args[0], true);
    if (!v) return nullptr;
    return SchemaCacheClass::wrap(std::move(*v));
}
constexpr auto advance_clock_arguments = arguments("_advance_clock", "secs");
PyObject* cache_advance_clock(const SchemaCacheValue& v, const CallArgs& call) {
    PyObject* args[1] = {};
    if (!extract_arguments(advance_clock_arguments, call, args)) return nullptr;
    // Only a cache from _with_manual_clock has a counter to move; any other is refused before the
    // argument is looked at.
    if (!v.manual_clock) return raise_error(PyExc_RuntimeError, "this cache reads the monotonic clock");
    const double secs = PyFloat_AsDouble(args[0]);
    if (secs == -1.0 && PyErr_Occurred() != nullptr) return note_argument("secs");
    auto step = secs_to_duration(secs, "secs");
    if (!step) return nullptr;
    // Steps add up: two calls with 0.5 leave the counter at 1000000000, one second past the start.
    // The addition is atomic, so a reader on another thread sees the count from before or after
    // the step, nothing in between.
    v.manual_clock->fetch_add(step->count());
    Py_RETURN_NONE;
}
#endif

// The two clock entries sit under the same macro as their functions. Both places must change
// together, or the table names functions that do not exist in an ordinary build.
const ClassItem cache_items[] = {
    SchemaCacheClass::method<&cache_get_tables>(get_tables_arguments,
                                                "Returns cached table names or fetches from the database."),
    SchemaCacheClass::method<&cache_get_columns>(get_columns_arguments,
                                                 "Returns cached column metadata or fetches from the database."),
    SchemaCacheClass::method<&cache_get_indexes>(get_indexes_arguments,
                                                 "Returns cached index metadata or fetches from the database."),
    SchemaCacheClass::method<&cache_invalidate_table>(invalidate_table_arguments,
                                                      "Clears cached data for a specific table."),
    SchemaCacheClass::method<&cache_invalidate>("invalidate", "Clears every cached entry."),
#ifdef VANTIRO_PLUMBING_PROBE
    SchemaCacheClass::static_method<&cache_with_manual_clock>(manual_clock_arguments,
                                                              "Test builds: a cache on a clock that stands still."),
    SchemaCacheClass::method<&cache_advance_clock>(advance_clock_arguments,
                                                   "Test builds: moves the standing clock forward."),
#endif
};
const PyType_Slot cache_slots[] = {
    SchemaCacheClass::constructor<&cache_new>(),
    SchemaCacheClass::unary_slot<Py_tp_repr, &cache_repr>(),
};

// --- CacheStats ---------------------------------------------------------------------------

struct CacheStatsValue {
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    std::uint64_t evictions = 0;
    std::uint64_t entries = 0;
    // Stored as the caller gives it and not worked out from the counts: hits=3, misses=1 with
    // hit_rate=0.5 keeps 0.5.
    double hit_rate = 0.0;
};
struct CacheStatsClass : ClassDef<CacheStatsClass, CacheStatsValue> {
    static const ClassSpec spec;
};

constexpr auto stats_new_arguments = arguments("CacheStats", "hits", "misses", "evictions", "entries", "hit_rate");
std::optional<CacheStatsValue> stats_new(const CallArgs& call) {
    PyObject* args[5] = {};
    if (!extract_arguments(stats_new_arguments, call, args)) return std::nullopt;
    CacheStatsValue v;
    // This list, kNames and the first four parameters of stats_new_arguments must keep one order,
    // since a single index walks them all. The loop stops at four because the fifth argument is
    // the float read after it.
    std::uint64_t* counts[] = {&v.hits, &v.misses, &v.evictions, &v.entries};
    static constexpr const char* kNames[] = {"hits", "misses", "evictions", "entries"};
    for (int i = 0; i < 4; ++i) {
        // The first count that is refused ends the constructor, and the half-filled v is dropped.
        auto n = u64_argument(args[i], kNames[i]);
        if (!n) return std::nullopt;
        *counts[i] = *n;
    }
    v.hit_rate = PyFloat_AsDouble(args[4]);
    // As with ttl_secs, -1.0 is a failure only with an error pending. No range is checked here, so
    // a negative rate, a NaN or an infinity is stored, and stats_repr has to cope with them.
    if (v.hit_rate == -1.0 && PyErr_Occurred() != nullptr) return note_argument("hit_rate"), std::nullopt;
    return v;
}

PyObject* stats_hits(const CacheStatsValue& v) { return PyLong_FromUnsignedLongLong(v.hits); }
PyObject* stats_misses(const CacheStatsValue& v) { return PyLong_FromUnsignedLongLong(v.misses); }
PyObject* stats_evictions(const CacheStatsValue& v) { return PyLong_FromUnsignedLongLong(v.evictions); }
PyObject* stats_entries(const CacheStatsValue& v) { return PyLong_FromUnsignedLongLong(v.entries); }
PyObject* stats_hit_rate(const CacheStatsValue& v) { return PyFloat_FromDouble(v.hit_rate); }
PyObject* stats_repr(const CacheStatsValue& v) {
    std::string rate;
    // NaN is handled apart because fmt would write it in lower case and may add a sign; here it is
    // one fixed spelling. Finite rates are rounded to two places, so 0.756 is shown as 0.76 while
    // the getter still returns the full value.
    if (std::isnan(v.hit_rate)) {
        rate = "NaN";
    } else if (std::isinf(v.hit_rate)) {
        rate = v.hit_rate > 0 ? "inf" : "-inf";
    } else {
        rate = fmt::format("{:.2f}", v.hit_rate);
    }
    return text_to_py(fmt::format("CacheStats(hits={}, misses={}, evictions={}, entries={}, hit_rate={})", v.hits,
                                  v.misses, v.evictions, v.entries, rate));
}

const ClassItem stats_items[] = {
    CacheStatsClass::getter<&stats_hits>("hits", nullptr),
    CacheStatsClass::getter<&stats_misses>("misses", nullptr),
    CacheStatsClass::getter<&stats_evictions>("evictions", nullptr),
    CacheStatsClass::getter<&stats_entries>("entries", nullptr),
    CacheStatsClass::getter<&stats_hit_rate>("hit_rate", nullptr),
};
const PyType_Slot stats_slots[] = {
    CacheStatsClass::constructor<&stats_new>(),
    CacheStatsClass::unary_slot<Py_tp_repr, &stats_repr>(),
};

}  // namespace

// Stands below the item and slot tables because it refers to them, and they must be declared
// first.
const ClassSpec SchemaCacheClass::spec = SchemaCacheClass::make_spec({
    .name = "SchemaCache",
    .doc = "Thread-safe cache for schema introspection results.\n\n"
           "Wraps the inspector's table, column and index queries; with ttl_secs set, entries older than it are\n"
           "fetched again (automatic expiry), without it they are kept until invalidated.",
    .constructor_arguments = cache_new_arguments,
    .release_lock_released = true,
    .items = {cache_items, cache_slots},
});
const ClassSpec CacheStatsClass::spec = CacheStatsClass::make_spec({
    .name = "CacheStats",
    .doc = "Counters of a cache: hits, misses, evictions, entries and the hit rate.",
    .constructor_arguments = stats_new_arguments,
    .immutable = true,
    .items = {stats_items, stats_slots},
});

const NamedClass kSchemaCacheClasses[] = {
    {"SchemaCache", &add_class<SchemaCacheClass>},
    {"CacheStats", &add_class<CacheStatsClass>},
};
// The span points at an array with static storage, so the caller may keep it for as long as the
// program runs.
std::span<const NamedClass> schema_cache_classes() { return kSchemaCacheClasses; }

}  // namespace vantiro::py::tarnwell_py
