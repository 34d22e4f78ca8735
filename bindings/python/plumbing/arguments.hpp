#pragma once
// The arguments of one call from Python, and their binding to parameters.
#include <Python.h>

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "python/plumbing/py_ref.hpp"

namespace vantiro::py {

// Vectorcall form: `args[0..nargs)` positional, then one value per name in
// `kwnames` (a tuple, or nullptr). `self` is the instance for instance
// methods, the class for class methods and constructors, nullptr otherwise.
struct CallArgs {
    PyObject* self = nullptr;
    PyObject* const* args = nullptr;
    Py_ssize_t nargs = 0;
    PyObject* kwnames = nullptr;
};

// The same arguments received as a tuple and a dict (constructors).
class TupleDictArgs {
public:
    // Returns false with the error set when the dict has a non-str key.
    bool init(PyObject* self, PyObject* args, PyObject* kwargs);
    const CallArgs& call_args() const noexcept { return call_; }

private:
    std::vector<PyObject*> values_;
    PyRef kwnames_;
    CallArgs call_;
};

// Marks a parameter that may be given only by keyword.
struct KeywordOnly {};
inline constexpr KeywordOnly keyword_only{};

// One parameter: its name and, when it is optional, its default as the text
// signature shows it ("None", "1000", "()").
struct Parameter {
    constexpr Parameter(const char* name) noexcept : name(name) {}  // required
    constexpr Parameter(const char* name, const char* default_text) noexcept
        : name(name), default_text(default_text) {}
    constexpr Parameter(const char* name, const char* default_text, KeywordOnly) noexcept
        : name(name), default_text(default_text), keyword_only(true) {}
    const char* name;
    const char* default_text = nullptr;  // nullptr: required
    bool keyword_only = false;
};

// The one declaration of a function's parameters, in order: those that may
// be given by position or keyword (the required ones first), then the
// keyword-only ones. The argument binding reads it, and so does the text
// signature of the function's doc string ("name($self, a, b=None, *, c=1)
// \n--\n\n"), so the two cannot disagree.
struct ArgumentSpec {
    const char* function = nullptr;  // as shown in messages: "fit", "ExecuteOpts"
    std::span<const Parameter> parameters{};

    // The number of leading parameters without a default.
    constexpr std::size_t required() const noexcept {
        std::size_t n = 0;
        while (n < parameters.size() && parameters[n].default_text == nullptr && !parameters[n].keyword_only) ++n;
        return n;
    }
    // The number of parameters that may be given by position.
    constexpr std::size_t positional() const noexcept {
        std::size_t n = 0;
        while (n < parameters.size() && !parameters[n].keyword_only) ++n;
        return n;
    }
};

// An ArgumentSpec holding its parameters, for declarations at namespace
// scope:   constexpr auto opts_arguments = arguments("ExecuteOpts", Parameter{"limit", "None"});
template <std::size_t N>
struct Arguments {
    const char* function;
    std::array<Parameter, N> parameters;
    constexpr operator ArgumentSpec() const noexcept { return {function, parameters}; }
};
template <class... P>
constexpr Arguments<sizeof...(P)> arguments(const char* function, P... parameters) noexcept {
    return {function, {Parameter(parameters)...}};
}

// "name(a, b=None)"; with a receiver ("$self", "$cls") first when given.
std::string text_signature(const ArgumentSpec& spec, const char* receiver = nullptr);

// Binds the arguments: out[i] receives the borrowed value of parameter i, or
// nullptr when an optional parameter was not given. On failure raises the
// interpreter's usual TypeError (missing, surplus, unexpected or repeated
// argument) and returns false.
bool extract_arguments(const ArgumentSpec& spec, const CallArgs& call, std::span<PyObject*> out);

// The argument of a function with one required parameter (borrowed), or
// nullptr with the error set.
PyObject* single_argument(const ArgumentSpec& spec, const CallArgs& call);

// Whether an optional parameter was given a value other than None.
inline bool given(PyObject* argument) noexcept { return argument != nullptr && argument != Py_None; }

}  // namespace vantiro::py
