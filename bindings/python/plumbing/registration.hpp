#pragma once
// Adding classes, exception types and functions to the module.
//
// Every public object enters the module through `module_add`, which appends
// its name to `__all__` (created on the first add) and binds it, so `__all__`
// lists every public name once, in registration order. Each operation
// returns true, or false with the Python exception set; registration
// routines stop at the first failure and pass it on.
#include <Python.h>

#include <string_view>

#include "python/plumbing/arguments.hpp"
#include "python/plumbing/exceptions.hpp"

namespace vantiro::py {

// A registration routine: adds one area's names to the module.
using RegistrationRoutine = bool (*)(PyObject* module);

// The module's `__all__` (new reference), created empty when missing.
PyObject* module_all_list(PyObject* module);

// Appends `name` (a str) to `__all__` and binds `value` under it; both
// borrowed.
bool module_add(PyObject* module, PyObject* name, PyObject* value);

// `module_add` with the name as text; takes over the reference to `value`.
bool module_add_owned(PyObject* module, std::string_view name, PyObject* value);

// A built-in function of `module` made from a static definition (its doc
// starts with the text signature); new reference or nullptr.
PyObject* new_module_function(PyMethodDef* definition, PyObject* module);

// Adds `function` under its `__name__`; takes over the reference.
bool module_add_function(PyObject* module, PyObject* function);

// A module-level function: its parameters (`arguments.function` is its name)
// are what its body binds the call by and what its doc string's text
// signature is written from ("name(a, b=None)\n--\n\n" then `doc`).
struct ModuleFunction {
    ArgumentSpec arguments;
    PyCFunction function;
    int flags;               // METH_NOARGS, METH_O or METH_FASTCALL | METH_KEYWORDS
    const char* doc = "";    // the description
};

// Makes the function from its declaration and adds it.
bool add_function(PyObject* module, const ModuleFunction& function);

// Adds an exception type under its short name.
bool add_exception(PyObject* module, ExceptionType& type);

// Adds a class (a ClassDef) under its own name; the type is built and made
// ready first, so a class that cannot be built adds nothing.
template <class Def>
bool add_class(PyObject* module) {
    PyTypeObject* type = Def::type_object();
    if (type == nullptr) return false;
    Py_INCREF(type);
    return module_add_owned(module, Def::spec.name, reinterpret_cast<PyObject*>(type));
}

}  // namespace vantiro::py
