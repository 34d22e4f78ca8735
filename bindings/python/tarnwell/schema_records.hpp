#pragma once
// The schema records of the inspector and the schema cache as Python lists
// and dicts (keys in the order given): a column is name, data_type,
// is_nullable, is_primary_key, default_value; an index is name, table,
// columns, is_unique. Each returns a new reference, or nullptr with the
// error set.
#include <Python.h>

#include <string>
#include <vector>

#include "tarnwell/schema/inspector.hpp"

namespace vantiro::py::tarnwell_py {

PyObject* columns_to_py(const std::vector<tarnwell::ColumnInfo>& columns);
PyObject* indexes_to_py(const std::vector<tarnwell::IndexInfo>& indexes);

}  // namespace vantiro::py::tarnwell_py
