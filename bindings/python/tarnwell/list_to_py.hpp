#pragma once
// A vector as a new Python list, each element converted by `convert` (a new
// reference, or nullptr with the error set): the list, or nullptr with the
// first conversion's error set and nothing leaked.
#include <Python.h>

#include <cstddef>
#include <vector>

#include "python/plumbing/py_ref.hpp"

namespace vantiro::py::tarnwell_py {

template <class T, class Convert>
PyObject* list_to_py(const std::vector<T>& items, Convert convert) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject* item = convert(items[i]);
        if (item == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

}  // namespace vantiro::py::tarnwell_py
