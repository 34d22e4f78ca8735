#pragma once
// Conversion between Python objects and the engine's JSON documents, shared
// by every Python class that carries free-form JSON (claims, request and
// response bodies, schemas, payloads, metadata).
//
// JSON to Python: null, booleans, numbers, strings, arrays as lists and
// objects as dicts with their keys in ascending byte order (a key given twice
// keeps its last value). The two readers differ only for integers above the
// signed 64-bit range: `json_value_to_py` gives the nearest float,
// `json_to_py_object` the exact int.
//
// Python to JSON, `py_to_json_value`: the first of None, bool (NumPy's too),
// an integer through __index__ within 64 signed bits (too large: tried as a
// float next), a float (NaN and infinities become null), str, dict with str
// keys (another key type is a TypeError), list; anything else becomes its
// str() text. `py_to_json_via_dumps` goes through the interpreter's
// json.dumps and a strict parse of its text instead ("json parse: {}").
// Object members come out in ascending key order from both.
//
// All four require the interpreter lock and never block; nesting deeper than
// the interpreter's recursion limit raises RecursionError.
#include <Python.h>

#include <optional>

#include "base/json/json_value.hpp"

namespace vantiro::py {

// New references; nullptr only on the interpreter's own failures.
PyObject* json_value_to_py(const base::json::JsonValue& value);
PyObject* json_to_py_object(const base::json::JsonValue& value);

// nullopt with the Python exception set.
std::optional<base::json::JsonValue> py_to_json_value(PyObject* object);
std::optional<base::json::JsonValue> py_to_json_via_dumps(PyObject* object);

// The payload conversion of domain events: None, the exact bool type, an int
// within 64 signed bits (OverflowError beyond), a float (NaN and infinities
// become null), str, list, dict with str keys (TypeError "'{}' object is not
// an instance of 'str'" for another key), else the object's str() text.
// Objects come out in key order.
std::optional<base::json::JsonValue> event_py_to_json_value(PyObject* object);
// The same for a dict (or subclass), which the caller has checked.
std::optional<base::json::JsonValue> event_py_dict_to_json_object(PyObject* dict);

}  // namespace vantiro::py
