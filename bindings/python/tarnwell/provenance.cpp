// Retrieval provenance from Python (vantiro.rag_provenance): the edge class
// DerivesFromEdge and the module functions that need no express connection:
// registration of the seven provenance models on a TarnWell engine (with
// their tables when it migrates automatically), the fixed name lists, the
// fail-closed readers of a stored cascade scope and observation tier, the
// anchor check, and the artifact-activation drain. Engine work runs on the
// engine's own runtime with the interpreter lock released.
#include <Python.h>

#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/result.hpp"
#include "base/text/quote.hpp"
#include "python/areas.hpp"
#include "python/bridge/python_call.hpp"
#include "python/bridge/python_entry.hpp"
#include "python/convert/value.hpp"
#include "python/core/arguments.hpp"
#include "python/plumbing/errors.hpp"
#include "python/plumbing/py_compat.hpp"
#include "python/plumbing/py_ref.hpp"
#include "python/plumbing/registration.hpp"
#include "python/tarnwell/engine_access.hpp"
#include "python/tarnwell/engine_run.hpp"
#include "python/tarnwell/express_access.hpp"
#include "python/tarnwell/list_to_py.hpp"
#include "python/tarnwell/provenance_edge.hpp"
#include "python/tarnwell/schema_records.hpp"
#include "python/tarnwell/support.hpp"
#include "tarnwell/provenance/activation_report.hpp"
#include "tarnwell/provenance/anchors.hpp"
#include "tarnwell/provenance/coverage.hpp"
#include "tarnwell/provenance/coverage_report.hpp"
#include "tarnwell/provenance/drain.hpp"
#include "tarnwell/provenance/edges.hpp"
#include "tarnwell/provenance/overlap.hpp"
#include "tarnwell/provenance/store.hpp"
#include "tarnwell/provenance/sweeps.hpp"

namespace vantiro::py {
namespace tarnwell_py {
namespace {

namespace prov = tarnwell::provenance;

// Each object a str into its place, in order, noted with its parameter;
// false with the error set at the first that is not one.
bool str_arguments(PyObject* const* objects, std::initializer_list<std::pair<const char*, std::string*>> places) {
    // The object pointer advances in step with the list, so the caller must supply at least as
    // many objects as places. With a + 1 and two places, a[1] and a[2] are read.
    for (const auto& [parameter, place] : places) {
        auto text = str_argument(*objects++, parameter);
        // Places filled before the failure keep their new text, so a caller must give up on false
        // and not use its strings.
        if (!text) return false;
        *place = std::move(*text);
    }
    return true;
}

// --- DerivesFromEdge -----------------------------------------------------------------------

constexpr auto edge_new_arguments =
    arguments("DerivesFromEdge", "id", "artifact", "endpoint", Parameter{"emitted_by", "None"});
// The first three texts are required and emitted_by may be left out. No anchor check runs here:
// the edge is a plain record, and a refusal by the store side comes later, from
// persist_derives_from_edge.
std::optional<prov::DerivesFromEdge> edge_new(const CallArgs& call) {
    PyObject* a[4] = {};
    if (!extract_arguments(edge_new_arguments, call, a)) return std::nullopt;
    prov::DerivesFromEdge edge;
    if (!str_arguments(a, {{"id", &edge.id}, {"artifact", &edge.artifact}, {"endpoint", &edge.endpoint}})) {
        return std::nullopt;
    }
    if (!optional_str_argument(a[3], "emitted_by", edge.emitted_by)) return std::nullopt;
    return edge;
}
PyObject* edge_id(const prov::DerivesFromEdge& e) { return text_to_py(e.id); }
PyObject* edge_artifact(const prov::DerivesFromEdge& e) { return text_to_py(e.artifact); }
PyObject* edge_endpoint(const prov::DerivesFromEdge& e) { return text_to_py(e.endpoint); }
PyObject* edge_emitted_by(const prov::DerivesFromEdge& e) { return optional_text_to_py(e.emitted_by); }
// The emitted_by field is left out of the text, so two edges that differ just in that field print
// alike.
PyObject* edge_repr(const prov::DerivesFromEdge& e) {
    return text_to_py(fmt::format("DerivesFromEdge(id={}, artifact={}, endpoint={})", base::debug_quoted(e.id),
                                  base::debug_quoted(e.artifact), base::debug_quoted(e.endpoint)));
}

const ClassItem edge_items[] = {
    DerivesFromEdgeClass::getter<&edge_id>("id", nullptr),
    DerivesFromEdgeClass::getter<&edge_artifact>("artifact", nullptr),
    DerivesFromEdgeClass::getter<&edge_endpoint>("endpoint", nullptr),
    DerivesFromEdgeClass::getter<&edge_emitted_by>("emitted_by", nullptr),
};
const PyType_Slot edge_slots[] = {
    DerivesFromEdgeClass::constructor<&edge_new>(),
    DerivesFromEdgeClass::unary_slot<Py_tp_repr, &edge_repr>(),
};

// --- functions -----------------------------------------------------------------------------

CallArgs call_of(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // In the vectorcall convention nargs can carry a flag bit next to the count;
    // PyVectorcall_NARGS masks it off. Keyword values follow the positional ones in args, with
    // their names in kwnames.
    return CallArgs{nullptr, args, PyVectorcall_NARGS(nargs), kwnames};
}

// The engine's answer, or nullopt with the exception set: what the run
// itself raised, else RuntimeError "{failure}: {error}" for a failed operation.
template <class T, class E>
std::optional<T> answer_of(std::optional<base::Result<T, E>> outcome, std::string_view failure) {
    // Two failures are nested here. An empty optional means the run itself failed and an exception
    // is already set, so nothing may be raised over it; a failed Result inside means the operation
    // reported an error that still has to become an exception.
    if (!outcome) return std::nullopt;
    if (!*outcome) {
        // The comma operator sets the exception first and then yields nullopt as the value of the
        // return.
        return raise_error(PyExc_RuntimeError, fmt::format("{}: {}", failure, outcome->error().to_string())), std::nullopt;
    }
    // The first star opens the optional and the second the Result, and the move takes the answer
    // out without copying it.
    return std::move(**outcome);
}

constexpr auto register_models_arguments = arguments("register_rag_provenance_models", "df");
PyObject* fn_register_rag_provenance_models(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PythonEntry entry;
    PyObject* df = single_argument(register_models_arguments, call_of(args, nargs, kwnames));
    if (df == nullptr) return nullptr;
    // The guard is declared before the access and lives to the end of the function, so the
    // connection stays borrowed while the engine work below uses the pointers in access.
    BorrowGuard borrow;
    auto access = tarnwell_argument(df, true, borrow);
    if (!access) return note_argument("df");
    // The definitions are registered directly on the engine, without a run on its runtime, and
    // before the tables are looked at. If creating the tables fails afterwards, this function does
    // not take the registration back.
    if (auto r = prov::register_rag_provenance_model_definitions(*access->engine); !r) {
        return raise_error(PyExc_RuntimeError, r.error());
    }
    // Without automatic migration the call ends here with the models registered and no table
    // touched; creating the tables is then left to the caller.
    if (!access->auto_migrate) Py_RETURN_NONE;
    auto created = run_on_engine(*access->runtime, access->engine, prov::migrate_rag_provenance_tables(access->engine));
    // Two checks are needed: an empty outcome means the run failed with its exception already set,
    // while an error inside it came from the migration and is raised on the next line.
    if (!created) return nullptr;
    if (!*created) return raise_error(PyExc_RuntimeError, created->error());
    Py_RETURN_NONE;
}

PyObject* fn_rag_provenance_model_names(PyObject*, PyObject*) {
    PythonEntry entry;
    return texts_to_py(prov::rag_provenance_model_names());
}

PyObject* fn_derives_from_edge_fields(PyObject*, PyObject*) {
    PythonEntry entry;
    return texts_to_py(prov::derives_from_edge_fields());
}

// Only the exact word "generic" widens a stored cascade scope; everything
// else, absent and unknown values included, stays "scoped".
constexpr auto cascade_scope_arguments = arguments("cascade_scope_resolve", Parameter{"stored", "None"});
// None gives an empty optional and so "scoped". The comparison is exact, so "Generic" or "generic
// " with a trailing space also gives "scoped". A value that is not a str raises and does not fall
// back.
PyObject* fn_cascade_scope_resolve(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PythonEntry entry;
    PyObject* a[1] = {};
    if (!extract_arguments(cascade_scope_arguments, call_of(args, nargs, kwnames), a)) return nullptr;
    std::optional<std::string> stored;
    if (!optional_str_argument(a[0], "stored", stored)) return nullptr;
    return text_to_py(stored && *stored == "generic" ? "generic" : "scoped");
}

// The tier itself for a recognised word, None otherwise: never a default tier.
constexpr auto tier_arguments = arguments("observation_tier_parse", "tier");
PyObject* fn_observation_tier_parse(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PythonEntry entry;
    auto tier = str_argument(tier_arguments, call_of(args, nargs, kwnames));
    if (!tier) return nullptr;
    // The match is exact and case-sensitive: "observed" comes back unchanged, while "Observed"
    // gives None. None is a normal answer, to be told apart from the nullptr above, which signals
    // an exception for a bad argument.
    if (*tier == "observed" || *tier == "availability" || *tier == "self-reported") return text_to_py(*tier);
    Py_RETURN_NONE;
}

constexpr auto anchor_arguments = arguments("validate_provenance_anchor", "anchor");
PyObject* fn_validate_provenance_anchor(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PythonEntry entry;
    auto anchor = str_argument(anchor_arguments, call_of(args, nargs, kwnames));
    if (!anchor) return nullptr;
    // The parsed anchor is thrown away, since just the outcome matters here: success returns None,
    // and a parse error becomes a ValueError carrying its text.
    if (auto checked = prov::parse_provenance_anchor(*anchor); !checked) {
        return raise_error(PyExc_ValueError, checked.error().to_string());
    }
    Py_RETURN_NONE;
}

constexpr auto drain_arguments = arguments("drain_artifact_activation_events", "df", "tenant_id", "directory");
// The three arguments are read from left to right, the drain then runs to its end on the engine's
// runtime, and its four counts are returned as a dict. Bad rows are part of the result, under
// "errored"; an exception means the drain as a whole failed.
PyObject* fn_drain_artifact_activation_events(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PythonEntry entry;
    PyObject* a[3] = {};
    if (!extract_arguments(drain_arguments, call_of(args, nargs, kwnames), a)) return nullptr;
    BorrowGuard borrow;
    auto access = tarnwell_argument(a[0], false, borrow);
    if (!access) return note_argument("df");
    std::string tenant, directory;
    if (!str_arguments(a + 1, {{"tenant_id", &tenant}, {"directory", &directory}})) return nullptr;
    // The tenant and directory strings are moved into the operation, so it owns its texts while it
    // runs; both locals are spent after this statement.
    auto drained = answer_of(
        run_on_engine(*access->runtime, access->engine,
                      prov::drain_activation_sink(access->engine, std::move(tenant), std::move(directory))),
        "artifact activation drain failed");
    if (!drained) return nullptr;
    const prov::DrainSummary& s = *drained;
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    // Python dicts keep insertion order, so the order of this table is the order in which the
    // caller sees the keys.
    const std::pair<const char*, std::uint64_t> counts[] = {{"inserted", s.inserted},
                                                            {"skipped_duplicates", s.skipped_duplicates},
                                                            {"files_processed", s.files_processed},
                                                            {"errored", s.errored}};
    for (const auto& [key, count] : counts) {
        // One failed conversion or insertion ends the call. The dict is still owned by its PyRef
        // at that point and is freed, so no half-filled summary gets out.
        if (!set_item(dict.get(), key, PyLong_FromUnsignedLongLong(count))) return nullptr;
    }
    return dict.release();
}


// --- functions on an express connection -----------------------------------------------------

constexpr auto register_express_arguments = arguments("register_rag_provenance_models_express", "express");
PyObject* fn_register_rag_provenance_models_express(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                                    PyObject* kwnames) {
    PythonEntry entry;
    PyObject* arg = single_argument(register_express_arguments, call_of(args, nargs, kwnames));
    if (arg == nullptr) return nullptr;
    BorrowGuard borrow;
    auto access = express_argument(arg, borrow);
    if (!access) return note_argument("express");
    // Registration and table creation are one operation here, run on the runtime. This differs
    // from fn_register_rag_provenance_models, which registers directly and tests auto_migrate
    // itself.
    auto done = run_on_engine(*access->runtime, access->engine, prov::register_rag_provenance_models_express(access->engine));
    if (!done) return nullptr;
    if (!*done) return raise_error(PyExc_RuntimeError, done->error());
    Py_RETURN_NONE;
}

// A rejected anchor is the caller's input (ValueError); a store failure is not.
PyObject* raise_derives_from_error(std::string_view context, const prov::DerivesFromError& error) {
    // The error's kind decides the Python type, so callers can tell bad input from a store
    // problem. Kinds other than Anchor become RuntimeError, including one that might be added
    // later.
    PyObject* type = error.kind == prov::DerivesFromError::Kind::Anchor ? PyExc_ValueError : PyExc_RuntimeError;
    return raise_error(type, fmt::format("{}: {}", context, error.to_string()));
}

constexpr auto persist_arguments = arguments("persist_derives_from_edge", "express", "edge", "tenant_id");
// Arguments are checked in the order express, edge, tenant_id, and the first bad one is reported.
// Nothing reaches the store until all three are good.
PyObject* fn_persist_derives_from_edge(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PythonEntry entry;
    PyObject* a[3] = {};
    if (!extract_arguments(persist_arguments, call_of(args, nargs, kwnames), a)) return nullptr;
    BorrowGuard borrow;
    auto access = express_argument(a[0], borrow);
    if (!access) return note_argument("express");
    // The edge is copied out of its Python object, so moving it into the operation below leaves
    // the caller's edge intact and usable for another call.
    auto edge = DerivesFromEdgeClass::copy_out(a[1]);
    if (!edge) return note_argument("edge");
    auto tenant = str_argument(a[2], "tenant_id");
    if (!tenant) return nullptr;
    auto done = run_as_caller(*access->runtime, access->engine,
                              prov::persist_edge(access->engine, std::move(*edge), std::move(*tenant)));
    if (!done) return nullptr;
    // answer_of is not used here, because it turns every operation error into RuntimeError,
    // whereas a rejected anchor has to come out as ValueError.
    if (!*done) return raise_derives_from_error("persist derives_from edge failed", done->error());
    Py_RETURN_NONE;
}

constexpr auto provenance_of_arguments = arguments("provenance_of", "express", "artifact", "tenant_id");
constexpr auto derived_from_arguments = arguments("derived_from_endpoint", "express", "endpoint", "tenant_id");
// One body serves both directions of the edge. True looks edges up by artifact (provenance_of),
// false by endpoint (derived_from_endpoint); the two differ in the parser, the parameter name, the
// query and the error text, which must all follow the same flag.
template <bool Forward>
PyObject* fn_edges_query(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PythonEntry entry;
    PyObject* a[3] = {};
    if (!extract_arguments(Forward ? provenance_of_arguments : derived_from_arguments, call_of(args, nargs, kwnames), a)) {
        return nullptr;
    }
    BorrowGuard borrow;
    auto access = express_argument(a[0], borrow);
    if (!access) return note_argument("express");
    std::string key, tenant;
    // The parameter name follows the direction, so an error about the second argument names
    // "artifact" or "endpoint", as the caller wrote it.
    if (!str_arguments(a + 1, {{Forward ? "artifact" : "endpoint", &key}, {"tenant_id", &tenant}})) return nullptr;
    // Just the chosen arm of the conditional is evaluated, so key and tenant are moved once
    // although both arms mention them.
    auto found = run_as_caller(*access->runtime, access->engine,
                               Forward ? prov::provenance_of(access->engine, std::move(key), std::move(tenant))
                                       : prov::derived_from_endpoint(access->engine, std::move(key), std::move(tenant)));
    if (!found) return nullptr;
    if (!*found) {
        return raise_derives_from_error(Forward ? "provenance_of query failed" : "derived_from_endpoint query failed",
                                        found->error());
    }
    return list_to_py(**found, &DerivesFromEdgeClass::wrap);
}


// --- result dicts ---------------------------------------------------------------------------

PyObject* anchor_to_py(const prov::AccountabilityAnchor& a) {
    PyRef dict = PyRef::steal(PyDict_New());
    // The chain stops at the first step that fails, and the PyRef then frees the dict with
    // whatever it already holds. Keys are inserted in the order written, which is the order Python
    // shows.
    if (!dict || !set_item(dict.get(), "id", text_to_py(a.id)) || !set_item(dict.get(), "anchor", text_to_py(a.anchor)) ||
        !set_item(dict.get(), "chunk_refs", texts_to_py(a.chunk_refs)) ||
        !set_item(dict.get(), "origin", text_to_py(prov::anchor_origin_text(a.origin)))) {
        return nullptr;
    }
    return dict.release();
}

// The two sweeps and the accountability part of corpus coverage build their anchors through this
// one function, so a change to anchor_to_py changes the shape of all three results.
PyObject* anchor_list(const std::vector<prov::AccountabilityAnchor>& anchors) { return list_to_py(anchors, anchor_to_py); }

PyObject* uncovered_to_py(const prov::UncoveredSpan& u) {
    PyRef dict = PyRef::steal(PyDict_New());
    // The span goes through the general value converter and not text_to_py, so its Python type
    // follows what the stored value holds.
    if (!dict || !set_item(dict.get(), "source_id", text_to_py(u.source_id)) ||
        !set_item(dict.get(), "locator", text_to_py(u.locator)) || !set_item(dict.get(), "span", value_to_py(u.span))) {
        return nullptr;
    }
    return dict.release();
}

// None keeps "not measured" apart from a measured 0.0, which a caller could otherwise mistake for
// a source with no coverage at all.
PyObject* optional_float(std::optional<double> value) {
    if (!value) Py_RETURN_NONE;
    return PyFloat_FromDouble(*value);
}

PyObject* source_coverage_to_py(const prov::SourceCoverage& c) {
    PyRef dict = PyRef::steal(PyDict_New());
    // coverage, has_data and has_gaps are worked out by the struct's own methods at this point,
    // while the counts and labels are stored fields. The uncovered spans become a nested list, one
    // dict each.
    if (!dict || !set_item(dict.get(), "source_id", text_to_py(c.source_id)) ||
        !set_item(dict.get(), "scope_label", text_to_py(c.scope_label)) ||
        !set_item(dict.get(), "coverage", optional_float(c.coverage())) ||
        !set_item(dict.get(), "covered_span_count", PyLong_FromUnsignedLongLong(c.covered_span_count)) ||
        !set_item(dict.get(), "boilerplate_span_count", PyLong_FromUnsignedLongLong(c.boilerplate_span_count)) ||
        !set_item(dict.get(), "has_data", PyBool_FromLong(c.has_data())) ||
        !set_item(dict.get(), "has_gaps", PyBool_FromLong(c.has_gaps())) ||
        !set_item(dict.get(), "uncovered_spans", list_to_py(c.uncovered, uncovered_to_py))) {
        return nullptr;
    }
    return dict.release();
}

constexpr auto sweep_unbacked_arguments = arguments("sweep_unbacked_anchors", "express", "tenant_id");
PyObject* fn_sweep_unbacked_anchors(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PythonEntry entry;
    PyObject* a[2] = {};
    if (!extract_arguments(sweep_unbacked_arguments, call_of(args, nargs, kwnames), a)) return nullptr;
    BorrowGuard borrow;
    auto access = express_argument(a[0], borrow);
    if (!access) return note_argument("express");
    auto tenant = str_argument(a[1], "tenant_id");
    if (!tenant) return nullptr;
    // answer_of covers both kinds of failure, so an empty result below means an exception is
    // already set and nothing more needs to be raised.
    auto found = answer_of(
        run_as_caller(*access->runtime, access->engine, prov::sweep_unbacked(access->engine, std::move(*tenant))),
        "unbacked-anchor sweep failed");
    if (!found) return nullptr;
    return anchor_list(*found);
}

constexpr auto source_coverage_arguments =
    arguments("compute_source_coverage", "express", "tenant_id", "source_id", "scope_label");
PyObject* fn_compute_source_coverage(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PythonEntry entry;
    PyObject* a[4] = {};
    if (!extract_arguments(source_coverage_arguments, call_of(args, nargs, kwnames), a)) return nullptr;
    BorrowGuard borrow;
    auto access = express_argument(a[0], borrow);
    if (!access) return note_argument("express");
    std::string tenant, source, scope;
    // The places must stand in the order of the parser's parameters: tenant_id from a[1],
    // source_id from a[2], scope_label from a[3]. All three are plain strings, so a swap would
    // compile and simply query with the wrong values.
    if (!str_arguments(a + 1, {{"tenant_id", &tenant}, {"source_id", &source}, {"scope_label", &scope}})) return nullptr;
    auto measured = answer_of(
        run_as_caller(*access->runtime, access->engine,
                      prov::measure_source_coverage(access->engine, std::move(tenant), std::move(source), std::move(scope))),
        "source-coverage query failed");
    if (!measured) return nullptr;
    return source_coverage_to_py(*measured);
}


// --- the resolver bridge ---------------------------------------------------------------------

// The first exception a resolver raised during one call; later ones are
// dropped. Written by the bridge on the thread driving the sweep, read by the
// function once the sweep is over, both with the interpreter lock held.
struct ResolverErrorSlot {
    // Guards the error field, which is shared between the bridge's calls and the function that
    // reads it after the run.
    std::mutex mutex;
    // Owns the kept exception until raise_kept_resolver_error hands it back to the interpreter. An
    // empty reference means that no resolver call has failed so far.
    PyRef error;
};

// The engine's predicate over a Python callable. A raise (or an answer that
// is not a bool) is kept in the slot and counts as resolving, so the sweep
// goes on and the caller gets the exception afterwards, never a list built
// around it.
prov::AnchorResolver resolver_bridge(PyObject* resolver, std::shared_ptr<ResolverErrorSlot> slot) {
    // The callable is captured as a bare pointer with no reference of its own. It stays valid
    // because the Python caller holds the argument until the function returns, so the bridge must
    // not be kept beyond that call. The slot is shared, so both sides can reach it.
    return [resolver, slot = std::move(slot)](const std::string& anchor) -> bool {
        // The sweep runs with the interpreter lock released, so it has to be taken again for each
        // anchor. It is declared first so that it is dropped last, after the Python references
        // below have been released.
        PythonLock lock;
        // Without the lock no Python object may be touched, so the callable is skipped and the
        // anchor counts as resolving. Nothing is put in the slot in this case.
        if (!lock.held()) return true;
        PyRef text = PyRef::steal(text_to_py(anchor));
        // If the anchor could not be turned into a str, the resolver is not called. The empty
        // answer skips the block below, and the conversion's exception is kept like one raised by
        // the resolver.
        PyRef answer = text ? PyRef::steal(PyObject_CallOneArg(resolver, text.get())) : PyRef{};
        if (answer) {
            // True and False are single objects in Python, so comparing the pointer is enough and
            // cannot fail.
            if (PyBool_Check(answer.get())) return answer.get() == Py_True;
            // A numpy bool is not a subclass of Python's bool, so the check above misses it. It is
            // accepted here so that a resolver built on numpy comparisons works without a cast.
            if (is_numpy_bool(answer.get())) {
                // PyObject_IsTrue gives 1, 0 or -1. The first two are the answer; on -1 an
                // exception is set and control falls through to the code that keeps it.
                const int truth = PyObject_IsTrue(answer.get());
                if (truth >= 0) return truth == 1;
            } else {
                // Truthiness is not accepted in place of a bool. A resolver returning 1 gets
                // "'int' object is not an instance of 'bool'", and one that forgets its return
                // statement gets the same about 'NoneType'.
                PyErr_Format(PyExc_TypeError, "'%.200s' object is not an instance of 'bool'", Py_TYPE(answer.get())->tp_name);
            }
        }
        // Each path that reaches this line has an exception set: from the text conversion, the
        // call, the truth test or the TypeError above. Fetching it also clears it, so the next
        // resolver call does not start with an exception pending.
        PyRef raised = PyRef::steal(compat::fetch_raised_exception());
        std::lock_guard guard(slot->mutex);
        // The first exception wins. If anchors 3 and 7 both fail, the caller sees the one from
        // anchor 3, and the other is freed when raised goes out of scope, with the interpreter
        // lock still held.
        if (!slot->error) slot->error = std::move(raised);
        return true;
    };
}

// Tested before any engine work starts, so a wrong argument fails at once and not at the first
// anchor, which an empty tenant would never reach.
bool check_resolver(PyObject* resolver) {
    if (PyCallable_Check(resolver)) return true;
    raise_error(PyExc_ValueError, "resolver must be callable(anchor: str) -> bool");
    return false;
}

// Raises the resolver's kept exception itself, if there is one.
bool raise_kept_resolver_error(ResolverErrorSlot& slot) {
    std::lock_guard guard(slot.mutex);
    if (!slot.error) return false;
    // release() passes the reference on to the interpreter and empties the slot, so a second call
    // would find nothing and return false. The exception raised is the resolver's own object and
    // is not wrapped in another type.
    compat::restore_raised_exception(slot.error.release());
    return true;
}

// The answer of the operation that `start` builds over a bridge to
// `resolver`, run as the caller: nullopt with the exception set for a
// resolver that is not callable, a failed run (as answer_of) or, once the
// run is over, the first exception the resolver raised.
template <class Start>
auto answer_with_resolver(const ExpressAccess& access, PyObject* resolver, std::string_view failure, Start start) {
    using Answer = decltype(answer_of(run_as_caller(*access.runtime, access.engine, start(prov::AnchorResolver{})), failure));
    // The return type is deduced, so each return has to yield the same type; that is why the
    // failures return an empty Answer and not std::nullopt.
    if (!check_resolver(resolver)) return Answer{};
    // Shared by this function and the bridge inside the running operation, so the slot can still
    // be read here once the operation and its copy of the bridge are gone.
    auto slot = std::make_shared<ResolverErrorSlot>();
    Answer answer = answer_of(run_as_caller(*access.runtime, access.engine, start(resolver_bridge(resolver, slot))), failure);
    // The order matters. A failed run has already set its exception, so the kept resolver error is
    // looked at only after a run that succeeded. In that case the answer is dropped, because
    // anchors whose resolver raised were counted as resolving.
    if (!answer || raise_kept_resolver_error(*slot)) return Answer{};
    return answer;
}

constexpr auto sweep_orphaned_arguments = arguments("sweep_orphaned_chunks", "express", "tenant_id", "resolver");
PyObject* fn_sweep_orphaned_chunks(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PythonEntry entry;
    PyObject* a[3] = {};
    if (!extract_arguments(sweep_orphaned_arguments, call_of(args, nargs, kwnames), a)) return nullptr;
    BorrowGuard borrow;
    auto access = express_argument(a[0], borrow);
    if (!access) return note_argument("express");
    auto tenant = str_argument(a[1], "tenant_id");
    if (!tenant) return nullptr;
    // The lambda captures by reference, which is fine because answer_with_resolver calls it before
    // returning. A resolver that is not callable is refused before the lambda runs, so the tenant
    // is not moved in that case.
    auto found = answer_with_resolver(*access, a[2], "orphaned-chunk sweep failed", [&](prov::AnchorResolver resolver) {
        return prov::sweep_orphaned(access->engine, std::move(*tenant), std::move(resolver));
    });
    if (!found) return nullptr;
    return anchor_list(*found);
}

PyObject* corpus_coverage_to_py(const prov::CorpusCoverage& c) {
    // The inner dict is complete before the outer one is started. Either one failing frees both,
    // since each has its own PyRef.
    PyRef accountability = PyRef::steal(PyDict_New());
    if (!accountability || !set_item(accountability.get(), "orphaned", anchor_list(c.orphaned)) ||
        !set_item(accountability.get(), "unbacked", anchor_list(c.unbacked)) ||
        !set_item(accountability.get(), "is_clean", PyBool_FromLong(c.is_clean()))) {
        return nullptr;
    }
    PyRef dict = PyRef::steal(PyDict_New());
    // The accountability dict comes last because release() gives up this function's reference to
    // it. If an earlier step fails, the chain stops before that and the PyRef still frees it.
    if (!dict || !set_item(dict.get(), "scope_label", text_to_py(c.scope_label)) ||
        !set_item(dict.get(), "sources", list_to_py(c.sources, source_coverage_to_py)) ||
        !set_item(dict.get(), "accountability", accountability.release())) {
        return nullptr;
    }
    return dict.release();
}

constexpr auto corpus_coverage_arguments =
    arguments("compute_corpus_coverage", "express", "tenant_id", "scope_label", "resolver");
// The arguments lie as express in a[0], the two texts in a[1] and a[2] and the callable in a[3].
// The callable is tested last, so a bad tenant_id or scope_label is reported before a bad
// resolver.
PyObject* fn_compute_corpus_coverage(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PythonEntry entry;
    PyObject* a[4] = {};
    if (!extract_arguments(corpus_coverage_arguments, call_of(args, nargs, kwnames), a)) return nullptr;
    BorrowGuard borrow;
    auto access = express_argument(a[0], borrow);
    if (!access) return note_argument("express");
    std::string tenant, scope;
    if (!str_arguments(a + 1, {{"tenant_id", &tenant}, {"scope_label", &scope}})) return nullptr;
    // The operation that this lambda builds runs both accountability sweeps as well as the
    // coverage of each source, so a single resolver error discards the whole result, coverage
    // figures included.
    auto measured = answer_with_resolver(*access, a[3], "corpus-coverage query failed", [&](prov::AnchorResolver resolver) {
        return prov::measure_corpus_coverage(access->engine, std::move(tenant), std::move(scope), std::move(resolver));
    });
    if (!measured) return nullptr;
    return corpus_coverage_to_py(*measured);
}


// --- activation overlap and the activation report ---------------------------------------------

// A report's JSON text as Python's json module reads it, so the dicts keep
// the report's key order.
PyObject* json_loads(const std::string& text) {
    // Importing on each call is cheap, since Python returns the module already loaded after the
    // first time. An import failure leaves its exception set for the caller.
    PyRef json = PyRef::steal(PyImport_ImportModule("json"));
    if (!json) return nullptr;
    PyRef body = PyRef::steal(text_to_py(text));
    if (!body) return nullptr;
    // Returns a new reference, or null with the exception that loads raised, which the render
    // functions pass on unchanged.
    return PyObject_CallMethod(json.get(), "loads", "O", body.get());
}

PyObject* overlap_row_to_py(const prov::ActivationOverlapRow& row) {
    PyRef dict = PyRef::steal(PyDict_New());
    // The bucket was chosen by the engine from the threshold given to the query; here it is just
    // turned into its word. The threshold itself is not part of the row.
    if (!dict || !set_item(dict.get(), "key", text_to_py(row.key)) ||
        !set_item(dict.get(), "distinct_agent_count", PyLong_FromUnsignedLongLong(row.distinct_agent_count)) ||
        !set_item(dict.get(), "bucket", text_to_py(prov::overlap_bucket_text(row.bucket)))) {
        return nullptr;
    }
    return dict.release();
}

constexpr auto index_overlap_arguments =
    arguments("aggregate_index_activation_overlap", "express", "tenant_id", "threshold");
constexpr auto artifact_overlap_arguments =
    arguments("aggregate_artifact_activation_overlap", "express", "tenant_id", "threshold");
// True counts index keys and false artifact ids. Both take the same three arguments and return
// rows of the same shape, so a change here affects both Python functions.
template <bool Index>
PyObject* fn_activation_overlap(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PythonEntry entry;
    PyObject* a[3] = {};
    if (!extract_arguments(Index ? index_overlap_arguments : artifact_overlap_arguments, call_of(args, nargs, kwnames), a)) {
        return nullptr;
    }
    BorrowGuard borrow;
    auto access = express_argument(a[0], borrow);
    if (!access) return note_argument("express");
    auto tenant = str_argument(a[1], "tenant_id");
    if (!tenant) return nullptr;
    // Read before the operation is built, so a threshold that does not convert to an unsigned
    // 64-bit number fails without a query.
    auto threshold = u64_argument(a[2], "threshold");
    if (!threshold) return nullptr;
    // As in fn_edges_query, one arm of the conditional runs, so the tenant is moved once. The
    // failure text is chosen by the same flag and names the aggregate that failed.
    auto rows = answer_of(
        run_as_caller(*access->runtime, access->engine,
                      Index ? prov::aggregate_index_activation_overlap(access->engine, std::move(*tenant), *threshold)
                            : prov::aggregate_artifact_activation_overlap(access->engine, std::move(*tenant), *threshold)),
        Index ? "index-activation aggregate failed" : "artifact-activation aggregate failed");
    if (!rows) return nullptr;
    return list_to_py(*rows, overlap_row_to_py);
}

constexpr auto activation_report_arguments =
    arguments("render_activation_report", "express", "tenant_id", "scope_label", "threshold");
PyObject* fn_render_activation_report(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PythonEntry entry;
    PyObject* a[4] = {};
    if (!extract_arguments(activation_report_arguments, call_of(args, nargs, kwnames), a)) return nullptr;
    BorrowGuard borrow;
    auto access = express_argument(a[0], borrow);
    if (!access) return note_argument("express");
    std::string tenant, scope;
    if (!str_arguments(a + 1, {{"tenant_id", &tenant}, {"scope_label", &scope}})) return nullptr;
    auto threshold = u64_argument(a[3], "threshold");
    if (!threshold) return nullptr;
    auto report = answer_of(
        run_as_caller(*access->runtime, access->engine,
                      prov::build_activation_report(access->engine, std::move(tenant), std::move(scope), *threshold)),
        "activation render failed");
    if (!report) return nullptr;
    // The report goes from struct to JSON text to Python objects. This spares a converter for each
    // nested type, and the JSON writer alone decides the keys, so renaming a key there changes
    // what Python callers receive.
    return json_loads(prov::activation_report_json(*report));
}


constexpr auto render_coverage_arguments =
    arguments("render_corpus_coverage", "express", "tenant_id", "scope_label", "resolver");
// Takes the same arguments as fn_compute_corpus_coverage but returns the annotated report, built
// through JSON as in fn_render_activation_report. The resolver rules of answer_with_resolver hold
// here too, so an exception from it replaces the report.
PyObject* fn_render_corpus_coverage(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PythonEntry entry;
    PyObject* a[4] = {};
    if (!extract_arguments(render_coverage_arguments, call_of(args, nargs, kwnames), a)) return nullptr;
    BorrowGuard borrow;
    auto access = express_argument(a[0], borrow);
    if (!access) return note_argument("express");
    std::string tenant, scope;
    if (!str_arguments(a + 1, {{"tenant_id", &tenant}, {"scope_label", &scope}})) return nullptr;
    auto report = answer_with_resolver(*access, a[3], "coverage render failed", [&](prov::AnchorResolver resolver) {
        return prov::render_coverage_report(access->engine, std::move(tenant), std::move(scope), std::move(resolver));
    });
    if (!report) return nullptr;
    return json_loads(prov::coverage_report_json(*report));
}

// These flags make the interpreter call with args, nargs and kwnames after the module object, so a
// function listed with them needs that four-parameter signature. as_cfunction hides the real type,
// so the compiler does not catch a wrong pairing.
constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;
// Most entries take their name from the same arguments object that the function parses with, so
// the two cannot drift apart. The two METH_NOARGS entries have no parser and spell out the name.
// An entry's position sets the order of registration and nothing else.
const ModuleFunction provenance_functions[] = {
    {register_models_arguments, as_cfunction(&fn_register_rag_provenance_models), kFastcall,
     "Registers the seven retrieval-provenance models on a `TarnWell` engine and creates their tables when its\n"
     "connection migrates automatically.\n\n"
     "The tables are planned against the live schema, so a second call against a store whose tables exist\n"
     "finds nothing to migrate and raises RuntimeError: call it once per database."},
    {{"rag_provenance_model_names"}, &fn_rag_provenance_model_names, METH_NOARGS,
     "The six field-locked model names in migration order."},
    {{"derives_from_edge_fields"}, &fn_derives_from_edge_fields, METH_NOARGS,
     "The fixed field list of a provenance edge: id, artifact, endpoint, emitted_by, tenant_id."},
    {cascade_scope_arguments, as_cfunction(&fn_cascade_scope_resolve), kFastcall,
     "Resolves a stored cascade scope fail-closed: None, empty or unknown values give \"scoped\"; only\n"
     "\"generic\" widens."},
    {tier_arguments, as_cfunction(&fn_observation_tier_parse), kFastcall,
     "Returns the exact tier string for \"observed\", \"availability\" or \"self-reported\" and None for anything\n"
     "else, never substituting a default tier, so that the caller treats None as a drain error."},
    {anchor_arguments, as_cfunction(&fn_validate_provenance_anchor), kFastcall,
     "Accepts a section-heading anchor or a path with a named symbol; rejects a mesh tuple and a bare\n"
     "line-number citation with ValueError."},
    {drain_arguments, as_cfunction(&fn_drain_artifact_activation_events), kFastcall,
     "Drains the artifact-activation staging sink into the store.\n\n"
     "Scans `directory` (the `.claude/learning/artifact-activation/` sink of `<session>.jsonl` files) and\n"
     "persists each event verbatim (an unrecognised `observation_tier` is a per-row drain error, never\n"
     "coerced), idempotently (a re-drain does not insert twice) and tenant-scoped.\n\n"
     "Args:\n"
     "    df: a `vantiro.TarnWell` with the store tables created.\n"
     "    tenant_id: the owning tenant (required; empty raises RuntimeError).\n"
     "    directory: the activation-sink directory path.\n\n"
     "Returns a dict with keys `inserted`, `skipped_duplicates`, `files_processed`, `errored`."},
    {register_express_arguments, as_cfunction(&fn_register_rag_provenance_models_express), kFastcall,
     "Registers the seven retrieval-provenance models on a `TarnWellExpress` connection and creates their\n"
     "tables, skipping those that exist, when the connection migrates automatically."},
    {persist_arguments, as_cfunction(&fn_persist_derives_from_edge), kFastcall, ""},
    {provenance_of_arguments, as_cfunction(&fn_edges_query<true>), kFastcall,
     "Every derives-from edge whose `artifact` matches, within the tenant, as a list of `DerivesFromEdge`."},
    {derived_from_arguments, as_cfunction(&fn_edges_query<false>), kFastcall,
     "Every derives-from edge whose `endpoint` matches, within the tenant, as a list of `DerivesFromEdge`."},
    {sweep_unbacked_arguments, as_cfunction(&fn_sweep_unbacked_anchors), kFastcall,
     "The tenant's distilled anchors that have no backing chunk, as anchor dicts with the keys `id`,\n"
     "`anchor`, `chunk_refs` and `origin`. Reads only."},
    {source_coverage_arguments, as_cfunction(&fn_compute_source_coverage), kFastcall,
     "Coverage of one approved source by the tenant's retrieval index, as a dict: `source_id`, `scope_label`,\n"
     "`coverage` (None when there is no data), `covered_span_count`, `boilerplate_span_count`, `has_data`,\n"
     "`has_gaps` and `uncovered_spans`. Reads only."},
    {sweep_orphaned_arguments, as_cfunction(&fn_sweep_orphaned_chunks), kFastcall,
     "The tenant's anchors with chunk references whose `resolver(anchor)` answers False, as anchor dicts.\n\n"
     "The resolver is called once per such anchor, in load order. The first exception it raises (or a\n"
     "non-bool answer, as TypeError) is raised after the sweep, instead of the list. Reads only."},
    {corpus_coverage_arguments, as_cfunction(&fn_compute_corpus_coverage), kFastcall,
     "Coverage of every source the tenant's chunks cite, with both accountability sweeps, as a dict:\n"
     "`scope_label`, `sources` (per-source dicts as compute_source_coverage gives them) and `accountability`\n"
     "(`orphaned`, `unbacked`, `is_clean`). The resolver is as for sweep_orphaned_chunks. Reads only."},
    {index_overlap_arguments, as_cfunction(&fn_activation_overlap<true>), kFastcall,
     "Distinct-agent overlap per index key of the tenant's index-activation events, in ascending key order:\n"
     "a list of dicts with `key`, `distinct_agent_count` and `bucket` (\"activated-unattributed\", \"1-agent\",\n"
     "\"some\" up to `threshold` agents, \"many\" above it)."},
    {artifact_overlap_arguments, as_cfunction(&fn_activation_overlap<false>), kFastcall,
     "Distinct-agent overlap per artifact id of the tenant's artifact-activation events, bucketed as for\n"
     "aggregate_index_activation_overlap."},
    {activation_report_arguments, as_cfunction(&fn_render_activation_report), kFastcall,
     "The activation report of the tenant as a dict: every declared index entry joined with its activation\n"
     "overlap and incorporation (entries never activated included), the artifact rows by observation tier,\n"
     "and the activated keys nobody declared, each row with a plain-language annotation. Reads only."},
    {render_coverage_arguments, as_cfunction(&fn_render_corpus_coverage), kFastcall,
     "The corpus coverage of the tenant annotated for a reader: a band and a plain-language sentence per\n"
     "source and for the corpus, corpus totals, the annotated index descriptions and a completeness block\n"
     "naming the anchors the accountability sweeps flagged, as a dict. The resolver is as for\n"
     "sweep_orphaned_chunks. Reads only."},
};

}  // namespace

// The class has getters but no setters and is marked immutable, so an edge is fixed once built.
// constructor_arguments is the same object that edge_new parses with, which keeps the declared and
// the accepted parameters alike.
const ClassSpec DerivesFromEdgeClass::spec = DerivesFromEdgeClass::make_spec({
    .name = "DerivesFromEdge",
    .qualifier = "vantiro.rag_provenance",
    .doc = "One derives-from edge: an artifact derives from one grep-stable endpoint.",
    .constructor_arguments = edge_new_arguments,
    .immutable = true,
    .items = {edge_items, edge_slots},
});

}  // namespace tarnwell_py

// Adds the edge class and then each function of the table, stopping at the first failure. What was
// added before it stays in the module, so a caller that gets false should give up the import and
// not use the module as it is.
bool register_rag_provenance_classes(PyObject* module) {
    using namespace tarnwell_py;
    if (!add_class<DerivesFromEdgeClass>(module)) return false;
    for (const ModuleFunction& function : provenance_functions) {
        if (!add_function(module, function)) return false;
    }
    return true;
}

}  // namespace vantiro::py
