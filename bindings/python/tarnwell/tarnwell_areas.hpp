#pragma once
// The registration routines of the database framework's Python classes, one
// per class family; registration.cpp runs them in order.
#include <Python.h>

namespace vantiro::py::tarnwell_py {

bool register_classification_classes(PyObject* module);
bool register_clearance_functions(PyObject* module);
bool register_model_classes(PyObject* module);
bool register_record_classes(PyObject* module);
bool register_engine_classes(PyObject* module);

}  // namespace vantiro::py::tarnwell_py
