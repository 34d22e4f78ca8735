// QueryEval, the per-query input of the retrieval diagnostics: one query's
// retrieved document ids (best first), its ground-truth relevant ids, and the
// optional graded relevance scores and context token counts. Read back
// through six read-only properties, each returning a fresh copy.
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "python/areas.hpp"
#include "python/core/arguments.hpp"
#include "python/plumbing/class_def.hpp"
#include "python/plumbing/errors.hpp"
#include "python/plumbing/py_ref.hpp"
#include "python/plumbing/registration.hpp"
#include "python/tarnwell/support.hpp"

namespace vantiro::py {
namespace {

// The value behind one Python QueryEval object. It owns copies of its strings and numbers, so
// later changes to the lists passed in do not reach it. The three optionals keep "not given" apart
// from an empty or zero value: None reads back as None, an empty score list as [], and a count of
// 0 as 0.
struct QueryEvalValue {
    std::string query_id;
    std::vector<std::string> retrieved;
    std::vector<std::string> relevant;
    std::optional<std::vector<double>> relevance_scores;
    std::optional<std::uint64_t> context_tokens_used;
    std::optional<std::uint64_t> context_tokens_retrieved;
};
struct QueryEvalClass : ClassDef<QueryEvalClass, QueryEvalValue> {
    static const ClassSpec spec;
};

// A list of str, item by item; the first failure is raised with the note.
std::optional<std::vector<std::string>> text_list_argument(PyObject* object, const char* parameter) {
    // The parameter name goes to both the list check and the item checks, so a bad item is
    // reported against the whole argument, such as "retrieved". An empty list is accepted and
    // gives an empty vector.
    PyObject* list = list_argument(object, parameter);
    if (list == nullptr) return std::nullopt;
    std::vector<std::string> out;
    // The size is read again on each pass, so a list that shrinks meanwhile ends the loop instead
    // of being indexed past its end.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyRef item = PyRef::borrow(PyList_GET_ITEM(list, i));
        auto text = str_argument(item.get(), parameter);
        if (!text) return std::nullopt;
        out.push_back(std::move(*text));
    }
    return out;
}

// The order here fixes the slots that query_eval_new reads: 0 to 2 are the required arguments, 3
// to 5 the ones that default to None. Adding or moving a parameter means changing those indexes
// and the array size too.
constexpr auto query_eval_arguments =
    arguments("QueryEval", "query_id", "retrieved", "relevant", Parameter{"relevance_scores", "None"},
              Parameter{"context_tokens_used", "None"}, Parameter{"context_tokens_retrieved", "None"});
// Converts the arguments in declaration order and stops at the first failure, returning nullopt,
// so of several bad arguments the earliest is the one reported. No partly filled value leaves the
// function.
std::optional<QueryEvalValue> query_eval_new(const CallArgs& call) {
    PyObject* a[6] = {};
    if (!extract_arguments(query_eval_arguments, call, a)) return std::nullopt;
    QueryEvalValue v;
    auto id = str_argument(a[0], "query_id");
    if (!id) return std::nullopt;
    v.query_id = std::move(*id);
    auto retrieved = text_list_argument(a[1], "retrieved");
    if (!retrieved) return std::nullopt;
    v.retrieved = std::move(*retrieved);
    auto relevant = text_list_argument(a[2], "relevant");
    if (!relevant) return std::nullopt;
    v.relevant = std::move(*relevant);
    // An omitted argument (null slot) and an explicit None both leave the scores unset. An empty
    // list still sets them, to an empty vector.
    if (a[3] != nullptr && a[3] != Py_None) {
        PyObject* list = list_argument(a[3], "relevance_scores");
        if (list == nullptr) return std::nullopt;
        std::vector<double> scores;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
            const double d = PyFloat_AsDouble(PyList_GET_ITEM(list, i));
            // PyFloat_AsDouble returns -1.0 on failure, but -1.0 may also be a real score, so the
            // pending exception decides. A list [0.5, -1.0] is therefore accepted whole. The comma
            // expression adds the parameter note, then yields nullopt.
            if (d == -1.0 && PyErr_Occurred()) return note_argument("relevance_scores"), std::nullopt;
            scores.push_back(d);
        }
        v.relevance_scores = std::move(scores);
    }
    // Two parallel arrays let one loop handle both counts: i = 1 reads a[5], reports errors as
    // context_tokens_retrieved and writes v.context_tokens_retrieved. Both arrays must keep the
    // order of the parameter list.
    const char* counts[2] = {"context_tokens_used", "context_tokens_retrieved"};
    std::optional<std::uint64_t>* fields[2] = {&v.context_tokens_used, &v.context_tokens_retrieved};
    for (int i = 0; i < 2; ++i) {
        if (a[4 + i] == nullptr || a[4 + i] == Py_None) continue;
        auto n = u64_argument(a[4 + i], counts[i]);
        if (!n) return std::nullopt;
        *fields[i] = *n;
    }
    return v;
}

// Shared by both token getters. A stored 0 comes back as the int 0; only an unset count gives
// None.
PyObject* optional_count(const std::optional<std::uint64_t>& n) {
    if (!n) Py_RETURN_NONE;
    return PyLong_FromUnsignedLongLong(*n);
}

PyObject* qe_query_id(const QueryEvalValue& v) { return tarnwell_py::text_to_py(v.query_id); }
PyObject* qe_retrieved(const QueryEvalValue& v) { return tarnwell_py::texts_to_py(v.retrieved); }
PyObject* qe_relevant(const QueryEvalValue& v) { return tarnwell_py::texts_to_py(v.relevant); }
PyObject* qe_relevance_scores(const QueryEvalValue& v) {
    if (!v.relevance_scores) Py_RETURN_NONE;
    // PyList_New leaves its slots null, and the loop must fill each one before the list reaches
    // Python code. If an item cannot be made, the early return lets PyRef drop the partly filled
    // list, which CPython frees correctly with null slots in it.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(v.relevance_scores->size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < v.relevance_scores->size(); ++i) {
        PyObject* item = PyFloat_FromDouble((*v.relevance_scores)[i]);
        if (item == nullptr) return nullptr;
        // PyList_SET_ITEM takes over the reference to item, so it is not released here.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}
PyObject* qe_tokens_used(const QueryEvalValue& v) { return optional_count(v.context_tokens_used); }
PyObject* qe_tokens_retrieved(const QueryEvalValue& v) { return optional_count(v.context_tokens_retrieved); }

// The property names equal the constructor's parameter names, so a value is read back under the
// keyword it was passed with.
const ClassItem query_eval_items[] = {
    QueryEvalClass::getter<&qe_query_id>("query_id", nullptr),
    QueryEvalClass::getter<&qe_retrieved>("retrieved", nullptr),
    QueryEvalClass::getter<&qe_relevant>("relevant", nullptr),
    QueryEvalClass::getter<&qe_relevance_scores>("relevance_scores", nullptr),
    QueryEvalClass::getter<&qe_tokens_used>("context_tokens_used", nullptr),
    QueryEvalClass::getter<&qe_tokens_retrieved>("context_tokens_retrieved", nullptr),
};
const PyType_Slot query_eval_slots[] = {
    QueryEvalClass::constructor<&query_eval_new>(),
};

}  // namespace

// Defined after the item and slot arrays because it refers to them, while they need QueryEvalClass
// complete; the class itself therefore only declares spec.
const ClassSpec QueryEvalClass::spec = QueryEvalClass::make_spec({
    .name = "QueryEval",
    .doc = "One query's retrieved document ids (best first), its ground-truth relevant ids, and optional graded\n"
           "relevance scores (aligned with `retrieved`) and context token counts.",
    .constructor_arguments = query_eval_arguments,
    .items = {query_eval_items, query_eval_slots},
});

bool register_rag_diagnostics_classes(PyObject* module) { return add_class<QueryEvalClass>(module); }

}  // namespace vantiro::py
