// QueryEngine and QueryStats: execution statistics per query text with a
// slow-query threshold, kept apart from any database.
#include <Python.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/time/date_time.hpp"
#include "python/core/arguments.hpp"
#include "python/plumbing/class_def.hpp"
#include "python/plumbing/py_ref.hpp"
#include "python/plumbing/registration.hpp"
#include "python/tarnwell/support.hpp"
#include "python/tarnwell/tarnwell_areas.hpp"
#include "tarnwell/stats/query_stats.hpp"

namespace vantiro::py::tarnwell_py {
namespace {

// Splits the duration into whole seconds and leftover nanoseconds, turns each into a double and
// scales the sum to milliseconds, so fractions survive: 2.5 s gives 2 + 500000000 / 1e9 = 2.5,
// then 2500.0.
double millis(std::chrono::nanoseconds d) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
    return (static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9) * 1000.0;
}

// A duration in milliseconds (any number), checked as a duration.
std::optional<std::chrono::nanoseconds> millis_argument(PyObject* object, const char* parameter) {
    // PyFloat_AsDouble returns -1.0 on failure as well as for a real -1.0, so only a pending
    // Python error marks a failed conversion. A genuine -1.0 goes on to the range test below.
    const double ms = PyFloat_AsDouble(object);
    if (ms == -1.0 && PyErr_Occurred() != nullptr) return note_argument(parameter), std::nullopt;
    // The message shows the value as given, in milliseconds.
    if (!(ms >= 0.0) || !std::isfinite(ms)) return secs_to_duration(ms, parameter);
    // Only finite values of zero or more get here, since !(ms >= 0.0) is also true for NaN. The
    // helper takes seconds, so 250 ms is passed as 0.25.
    return secs_to_duration(ms / 1000.0, parameter);
}

// --- QueryStats -------------------------------------------------------------------------------

struct QueryStatsClass : ClassDef<QueryStatsClass, tarnwell::QueryStats> {
    static const ClassSpec spec;
};
PyObject* stats_count(const tarnwell::QueryStats& s) { return PyLong_FromUnsignedLongLong(s.execution_count); }
PyObject* stats_total(const tarnwell::QueryStats& s) { return PyFloat_FromDouble(millis(s.total_duration)); }
PyObject* stats_avg(const tarnwell::QueryStats& s) { return PyFloat_FromDouble(millis(s.avg_duration)); }
// Returns the time as text. Flooring to seconds, rather than truncating, keeps the nanosecond part
// non-negative even before the epoch: -0.25 s becomes -1 s plus 750000000 ns, which fits the
// unsigned field.
PyObject* stats_last(const tarnwell::QueryStats& s) {
    const auto since = s.last_executed.time_since_epoch();
    const auto secs = std::chrono::floor<std::chrono::seconds>(since);
    base::DateTime t{secs.count(),
                     static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count())};
    std::string text = t.to_rfc3339();
    // Writes UTC as a numeric offset, so a text ending in "10:00:00Z" ends in "10:00:00+00:00".
    // Text without a trailing Z is left as it is.
    if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
    return text_to_py(text);
}
// The average is rounded to two decimals here, while avg_duration_ms gives it unrounded: 3 runs
// averaging 1.5 ms show as "QueryStats(count=3, avg=1.50ms)".
PyObject* stats_repr(const tarnwell::QueryStats& s) {
    return text_to_py(fmt::format("QueryStats(count={}, avg={:.2f}ms)", s.execution_count, millis(s.avg_duration)));
}
const ClassItem stats_items[] = {
    QueryStatsClass::getter<&stats_count>("execution_count", nullptr),
    QueryStatsClass::getter<&stats_total>("total_duration_ms", nullptr),
    QueryStatsClass::getter<&stats_avg>("avg_duration_ms", nullptr),
    QueryStatsClass::getter<&stats_last>("last_executed", nullptr),
};
const PyType_Slot stats_slots[] = {
    QueryStatsClass::unary_slot<Py_tp_repr, &stats_repr>(),
};

// --- QueryEngine ------------------------------------------------------------------------------

struct QueryEngineValue {
    // The methods below receive a const QueryEngineValue, but constness stops at the pointer, so
    // they can still record into and clear the engine. Copies of this value share one engine.
    std::shared_ptr<tarnwell::QueryEngine> engine;
};
struct QueryEngineClass : ClassDef<QueryEngineClass, QueryEngineValue> {
    static const ClassSpec spec;
};

// Used both to parse the call in engine_new and as constructor_arguments in the class spec, so the
// declared signature and the parsing stay in step.
constexpr auto engine_new_arguments = arguments("QueryEngine", "slow_threshold_ms");
std::optional<QueryEngineValue> engine_new(const CallArgs& call) {
    // One slot per parameter named in engine_new_arguments; the array must grow with that list.
    PyObject* a[1] = {};
    if (!extract_arguments(engine_new_arguments, call, a)) return std::nullopt;
    auto threshold = millis_argument(a[0], "slow_threshold_ms");
    if (!threshold) return std::nullopt;
    return QueryEngineValue{std::make_shared<tarnwell::QueryEngine>(*threshold)};
}

constexpr auto record_arguments = arguments("record_query", "query", "duration_ms");
// Converts both arguments before touching the engine, so a bad query or duration leaves the
// statistics unchanged.
PyObject* engine_record(const QueryEngineValue& v, const CallArgs& call) {
    PyObject* a[2] = {};
    if (!extract_arguments(record_arguments, call, a)) return nullptr;
    auto query = str_argument(a[0], "query");
    if (!query) return nullptr;
    auto duration = millis_argument(a[1], "duration_ms");
    if (!duration) return nullptr;
    v.engine->record(*query, *duration);
    Py_RETURN_NONE;
}

// Builds a list of (query text, QueryStats) tuples in the order of the entries; no entries give an
// empty list. The PyRef holders drop whatever was built so far when a step fails and nullptr is
// returned.
PyObject* pairs_to_py(const std::vector<std::pair<std::string, tarnwell::QueryStats>>& entries) {
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& [query, stats] : entries) {
        PyRef text = PyRef::steal(text_to_py(query));
        PyRef snapshot = PyRef::steal(QueryStatsClass::wrap(stats));
        // PyTuple_Pack needs valid objects, so both are checked first. The tuple and the list take
        // references of their own, which lets the PyRef holders release theirs at the end of each
        // pass.
        if (!text || !snapshot) return nullptr;
        PyRef pair = PyRef::steal(PyTuple_Pack(2, text.get(), snapshot.get()));
        if (!pair || PyList_Append(list.get(), pair.get()) != 0) return nullptr;
    }
    // Gives up ownership without dropping the reference, so the caller receives the list as a new
    // reference.
    return list.release();
}
PyObject* engine_stats(const QueryEngineValue& v) { return pairs_to_py(v.engine->stats()); }
PyObject* engine_slow(const QueryEngineValue& v) { return pairs_to_py(v.engine->slow_queries()); }
PyObject* engine_clear(const QueryEngineValue& v) {
    v.engine->clear_stats();
    Py_RETURN_NONE;
}
PyObject* engine_count(const QueryEngineValue& v) { return PyLong_FromSize_t(v.engine->size()); }
// Converts the stored threshold back to milliseconds with one decimal: 100 ms and 2 tracked
// queries show as "QueryEngine(threshold=100.0ms, queries=2)".
PyObject* engine_repr(const QueryEngineValue& v) {
    return text_to_py(fmt::format("QueryEngine(threshold={:.1f}ms, queries={})", millis(v.engine->slow_threshold()),
                                  v.engine->size()));
}

// Only record_query takes arguments, so it is registered with its argument description; the other
// entries give just a name, and their functions receive no CallArgs.
const ClassItem engine_items[] = {
    QueryEngineClass::method<&engine_record>(record_arguments, "Record one execution of a query."),
    QueryEngineClass::method<&engine_stats>("stats", "Every tracked query with its statistics, most executed first."),
    QueryEngineClass::method<&engine_slow>("slow_queries",
                                           "Queries whose average exceeds the threshold, slowest first."),
    QueryEngineClass::method<&engine_clear>("clear_stats", "Forget every tracked query."),
    QueryEngineClass::method<&engine_count>("query_count", "The number of distinct queries tracked."),
};
const PyType_Slot engine_slots[] = {
    QueryEngineClass::constructor<&engine_new>(),
    QueryEngineClass::unary_slot<Py_tp_repr, &engine_repr>(),
};

}  // namespace

// There is no constructor slot or constructor_arguments here, unlike QueryEngine; the instances in
// this code come from pairs_to_py, which wraps the engine's results.
const ClassSpec QueryStatsClass::spec = QueryStatsClass::make_spec({
    .name = "QueryStats",
    .doc = "The statistics of one query text at one moment.",
    .immutable = true,
    .items = {stats_items, stats_slots},
});
const ClassSpec QueryEngineClass::spec = QueryEngineClass::make_spec({
    .name = "QueryEngine",
    .doc = "Execution statistics per query text, with a slow-query threshold.",
    .constructor_arguments = engine_new_arguments,
    .immutable = true,
    .items = {engine_items, engine_slots},
});

namespace {
// A class added to this binding needs its own row here, pairing its Python name with the add_class
// instantiation that registers it.
const NamedClass kQueryEngineClasses[] = {
    {"QueryStats", &add_class<QueryStatsClass>},
    {"QueryEngine", &add_class<QueryEngineClass>},
};
}  // namespace
// The span only views the array, which has static storage, so it stays valid after the return.
std::span<const NamedClass> query_engine_classes() { return kQueryEngineClasses; }

}  // namespace vantiro::py::tarnwell_py
