/*
 * Binds objects into a module and records their names in its export list. Functions and exception
 * types are first turned into an owned object and a name, then all of them pass through the same
 * append-then-bind step. References are held by scoped owners, so an early return on failure drops
 * what was taken over. The interpreter lock must be held throughout, since the cached name strings
 * are plain statics.
 */
#include "python/plumbing/registration.hpp"

#include <string>

#include <fmt/format.h>

#include "python/plumbing/errors.hpp"
#include "python/plumbing/py_ref.hpp"

namespace vantiro::py {
namespace {

PyObject* interned(const char* text, PyObject*& slot) {
    // Kept for the life of the process; registration runs with the lock held.
    if (slot == nullptr) slot = PyUnicode_InternFromString(text);
    return slot;
}

PyObject* all_text() {
    static PyObject* text = nullptr;
    return interned("__all__", text);
}

PyObject* name_text() {
    static PyObject* text = nullptr;
    return interned("__name__", text);
}

}  // namespace

PyObject* module_all_list(PyObject* module) {
    PyObject* key = all_text();
    if (key == nullptr) return nullptr;
    PyObject* existing = PyObject_GetAttr(module, key);
    if (existing == nullptr) {
        // Only a missing attribute leads to a new list; another lookup error is passed on to the
        // caller.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
        PyRef list = PyRef::steal(PyList_New(0));
        if (!list) return nullptr;
        if (PyObject_SetAttr(module, key, list.get()) < 0) return nullptr;
        return list.release();
    }
    if (PyList_Check(existing)) return existing;
    // The lookup returned a new reference, which is dropped only after the error has been raised
    // from the object.
    PyRef held = PyRef::steal(existing);
    return raise_not_instance(existing, "list");
}

bool module_add(PyObject* module, PyObject* name, PyObject* value) {
    PyRef list = PyRef::steal(module_all_list(module));
    if (!list) return false;
    if (PyList_Append(list.get(), name) < 0) {
        // Only an allocation failure gets here.
        raise_internal_fault("could not append __name__ to __all__");
        return false;
    }
    list.reset();
    return PyObject_SetAttr(module, name, value) == 0;
}

bool module_add_owned(PyObject* module, std::string_view name, PyObject* value) {
    // Taken over before anything can fail, so the reference is also released when the name cannot
    // be made.
    PyRef owned = PyRef::steal(value);
    PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    if (!text) return false;
    return module_add(module, text.get(), owned.get());
}

PyObject* new_module_function(PyMethodDef* definition, PyObject* module) {
    PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
    if (!module_name) return nullptr;
    return PyCMethod_New(definition, module, module_name.get(), nullptr);
}

bool module_add_function(PyObject* module, PyObject* function) {
    PyRef owned = PyRef::steal(function);
    PyObject* key = name_text();
    if (key == nullptr) return false;
    PyRef name = PyRef::steal(PyObject_GetAttr(function, key));
    if (!name) return false;
    if (!PyUnicode_Check(name.get())) return raise_not_instance(name.get(), "str"), false;
    return module_add(module, name.get(), function);
}

bool add_function(PyObject* module, const ModuleFunction& declared) {
    // Never freed: the function object refers to its definition for its
    // whole life.
    auto* doc = new std::string(fmt::format("{}\n--\n\n{}", text_signature(declared.arguments), declared.doc));
    // The declared name becomes the function's `__name__`, which module_add_function reads back to
    // choose the binding.
    auto* definition = new PyMethodDef{declared.arguments.function, declared.function, declared.flags, doc->c_str()};
    PyObject* function = new_module_function(definition, module);
    if (function == nullptr) return false;
    return module_add_function(module, function);
}

bool add_exception(PyObject* module, ExceptionType& type) {
    PyObject* object = type.type_object();
    if (object == nullptr) return false;
    // module_add_owned consumes one reference, so an extra one is taken for it.
    Py_INCREF(object);
    return module_add_owned(module, type.short_name(), object);
}

}  // namespace vantiro::py
