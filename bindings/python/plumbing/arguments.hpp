#pragma once
// The arguments of one call from Python, and their binding to parameters.
#include <Python.h>

#include <span>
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

// Parameters of a function: names in order, the first `required` of them
// required; all may be given by position or keyword.
struct ArgumentSpec {
    const char* function;  // as shown in messages: "fit", "ExecuteOpts"
    std::span<const char* const> names;
    std::size_t required = 0;
};

// Binds the arguments: out[i] receives the borrowed value of names[i], or
// nullptr when an optional parameter was not given. On failure raises the
// interpreter's usual TypeError (missing, surplus, unexpected or repeated
// argument) and returns false.
bool extract_arguments(const ArgumentSpec& spec, const CallArgs& call, std::span<PyObject*> out);

}  // namespace vantiro::py
