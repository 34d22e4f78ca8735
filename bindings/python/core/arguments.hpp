#pragma once
// Conversion of single arguments at the Python boundary, shared by the core
// classes.
//
// A wrong type raises TypeError "'{}' object is not an instance of '{}'"
// (or "'None' is not an instance of '{}'"), and every failure while an
// argument is converted carries the exception note "while processing '{}'"
// with the parameter's name; the message itself is never rewritten.
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/value.hpp"
#include "python/plumbing/arguments.hpp"

namespace vantiro::py {

// Adds the note "while processing '{parameter}'" to the pending exception;
// returns nullptr so callers can `return note_argument(...)`.
PyObject* note_argument(const char* parameter) noexcept;

// A `str` argument as UTF-8 text.
std::optional<std::string> str_argument(PyObject* object, const char* parameter);
// The one `str` argument of a function with a single required parameter.
std::optional<std::string> str_argument(const ArgumentSpec& spec, const CallArgs& call);
// A `bool` argument (a NumPy boolean scalar too; an `int` is refused).
std::optional<bool> bool_argument(PyObject* object, const char* parameter);
// An unsigned 64-bit argument through the integer-index protocol; the
// interpreter's TypeError / OverflowError carry the note with `parameter`.
std::optional<std::uint64_t> u64_argument(PyObject* object, const char* parameter);
// The same within 32 bits.
std::optional<std::uint32_t> u32_argument(PyObject* object, const char* parameter);
// A signed 64-bit argument through the integer-index protocol, and the same
// within 32 bits (OverflowError outside).
std::optional<std::int64_t> i64_argument(PyObject* object, const char* parameter);
std::optional<std::int32_t> i32_argument(PyObject* object, const char* parameter);
// A `list` (or subclass) argument; the object itself, borrowed.
PyObject* list_argument(PyObject* object, const char* parameter);
// An optional mapping argument: a missing argument or None gives an empty
// map, a dict (or subclass) is converted, anything else is refused.
std::optional<core::ValueMap> optional_dict_argument(PyObject* object, const char* parameter);
// Whether `object` is an optional mapping argument (None, missing or a
// dict); raises the type error otherwise.
bool check_optional_dict_argument(PyObject* object, const char* parameter);

}  // namespace vantiro::py
