#pragma once
// The database framework's Python names, by class family: each family file
// lists its classes with their add routine, and registration.cpp adds them
// in the module's order, then the functions, then the exception types.
#include <Python.h>

#include <span>

namespace vantiro::py::tarnwell_py {

struct NamedClass {
    const char* name;
    bool (*add)(PyObject* module);
};

std::span<const NamedClass> classification_classes();
std::span<const NamedClass> clearance_classes();
std::span<const NamedClass> model_classes();
std::span<const NamedClass> record_classes();
std::span<const NamedClass> engine_classes();
std::span<const NamedClass> fabric_classes();

// The eight masking and clearance functions, in the module's order.
bool add_clearance_functions(PyObject* module);
// TenantRequiredError and RowClassificationRequiredError.
bool add_tarnwell_exceptions(PyObject* module);

}  // namespace vantiro::py::tarnwell_py
