/*
 * Turns a Python call into one borrowed object per declared parameter and renders the same
 * declaration as signature text. Constructor arguments arrive as a tuple and a dict, so they are
 * first rearranged into the vectorcall layout, which lets a single binding routine serve both
 * calling forms. Binding places positional values, then keywords, and only then looks for gaps.
 * Failures leave a Python exception set and are reported through the return value.
 */
#include "python/plumbing/arguments.hpp"

#include <cassert>
#include <string>

#include <fmt/format.h>

#include "python/plumbing/errors.hpp"

namespace vantiro::py {

// The values are borrowed, so the tuple and dict must outlive the use of call_args(). Either may
// be null, and an empty dict leaves kwnames null.
bool TupleDictArgs::init(PyObject* self, PyObject* args, PyObject* kwargs) {
    call_.self = self;
    const Py_ssize_t positional = args != nullptr ? PyTuple_GET_SIZE(args) : 0;
    for (Py_ssize_t i = 0; i < positional; ++i) values_.push_back(PyTuple_GET_ITEM(args, i));
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
        kwnames_ = PyRef::steal(PyTuple_New(PyDict_GET_SIZE(kwargs)));
        if (!kwnames_) return false;
        Py_ssize_t pos = 0;
        Py_ssize_t index = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                PyErr_SetString(PyExc_TypeError, "keywords must be strings");
                return false;
            }
            // The tuple slot takes over a reference while PyDict_Next only lends the key, hence
            // the new reference. Name and value are appended in the same pass, which keeps them
            // paired by index.
            PyTuple_SET_ITEM(kwnames_.get(), index++, Py_NewRef(key));
            values_.push_back(value);
        }
    }
    // The pointer is taken only after the last push_back, since growth may move the buffer. Two
    // positional values and one keyword give three entries, nargs 2 and one name.
    call_.args = values_.data();
    call_.nargs = positional;
    call_.kwnames = kwnames_.get();
    return true;
}

std::string text_signature(const ArgumentSpec& spec, const char* receiver) {
    std::string out = spec.function;
    out += '(';
    if (receiver != nullptr) {
        out += receiver;
        if (!spec.parameters.empty()) out += ", ";
    }
    const std::size_t positional = spec.positional();
    for (std::size_t i = 0; i < spec.parameters.size(); ++i) {
        if (i != 0) out += ", ";
        // The bare star precedes the first keyword-only parameter. Without one, positional equals
        // the parameter count and i never reaches it.
        if (i == positional) out += "*, ";
        out += spec.parameters[i].name;
        if (spec.parameters[i].default_text != nullptr) {
            out += '=';
            out += spec.parameters[i].default_text;
        }
    }
    out += ')';
    return out;
}

// `out` needs at least one slot per parameter; it is cleared first because null marks a parameter
// as not yet given.
bool extract_arguments(const ArgumentSpec& spec, const CallArgs& call, std::span<PyObject*> out) {
    const std::size_t count = spec.parameters.size();
    const std::size_t accepted = spec.positional();
    for (PyObject*& slot : out) slot = nullptr;
    const auto positional = static_cast<std::size_t>(call.nargs);
    if (positional > accepted) {
        return raise_error(PyExc_TypeError,
                           fmt::format("{}() takes {} positional argument{} but {} {} given", spec.function, accepted,
                                       accepted == 1 ? "" : "s", positional, positional == 1 ? "was" : "were")),
               false;
    }
    for (std::size_t i = 0; i < positional; ++i) out[i] = call.args[i];

    const Py_ssize_t keywords = call.kwnames != nullptr ? PyTuple_GET_SIZE(call.kwnames) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* key = PyTuple_GET_ITEM(call.kwnames, k);
        const char* key_text = PyUnicode_AsUTF8(key);
        if (key_text == nullptr) return false;
        std::size_t index = count;
        for (std::size_t i = 0; i < count; ++i) {
            if (std::string_view(spec.parameters[i].name) == key_text) {
                index = i;
                break;
            }
        }
        if (index == count) {
            return raise_error(PyExc_TypeError, fmt::format("{}() got an unexpected keyword argument '{}'",
                                                            spec.function, key_text)),
                   false;
        }
        // A filled slot means the parameter was already bound, by position or by an earlier
        // keyword.
        if (out[index] != nullptr) {
            return raise_error(PyExc_TypeError,
                               fmt::format("{}() got multiple values for argument '{}'", spec.function, key_text)),
                   false;
        }
        // Keyword values follow the positional ones: for f(1, b=2), nargs is 1 and b is read from
        // args[1].
        out[index] = call.args[call.nargs + k];
    }

    // The interpreter's wording: positional ones first, then keyword-only ones.
    auto report_missing = [&](bool keyword) {
        std::vector<std::string> missing;
        for (std::size_t i = 0; i < count; ++i) {
            const Parameter& p = spec.parameters[i];
            const bool is_required = keyword ? p.keyword_only && p.default_text == nullptr : i < spec.required();
            if (is_required && out[i] == nullptr) missing.push_back(fmt::format("'{}'", p.name));
        }
        if (missing.empty()) return true;
        std::string list;
        for (std::size_t i = 0; i < missing.size(); ++i) {
            // Yields 'a' and 'b' for two names, but 'a', 'b', and 'c' for three.
            if (i > 0) list += (i + 1 == missing.size()) ? (missing.size() > 2 ? ", and " : " and ") : ", ";
            list += missing[i];
        }
        raise_error(PyExc_TypeError, fmt::format("{}() missing {} required {}argument{}: {}", spec.function,
                                                 missing.size(), keyword ? "keyword-only " : "",
                                                 missing.size() == 1 ? "" : "s", list));
        return false;
    };
    // Keyword-only gaps are reported only when no positional one is missing, so a single exception
    // is raised.
    return report_missing(false) && report_missing(true);
}

PyObject* single_argument(const ArgumentSpec& spec, const CallArgs& call) {
    // The one-element array below relies on this, and a required parameter means null is returned
    // only on error.
    assert(spec.parameters.size() == 1 && spec.required() == 1);
    PyObject* args[1];
    if (!extract_arguments(spec, call, args)) return nullptr;
    return args[0];
}

}  // namespace vantiro::py
