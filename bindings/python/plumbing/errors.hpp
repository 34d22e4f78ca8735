#pragma once
// Raising Python exceptions from the bindings.
//
// Internal faults (a broken invariant, a C++ exception escaping a binding)
// reach Python as the module's internal-failure exception, a RuntimeError
// subclass, instead of ending the process. The single exception is
// `fatal_error`, used where a class's type object cannot be created at all.
#include <Python.h>

#include <string_view>

namespace vantiro::py {

// Sets `type` with `message` (UTF-8, any bytes) as the only argument; returns
// nullptr so callers can `return raise_error(...)`.
PyObject* raise_error(PyObject* type, std::string_view message) noexcept;

// Sets `type(message)` with the pending exception (if any) as its __cause__
// and __context__; returns nullptr.
PyObject* raise_with_cause(PyObject* type, std::string_view message) noexcept;

// The internal-failure exception type (borrowed; falls back to RuntimeError
// when it cannot be created).
PyObject* internal_fault_type() noexcept;
// Raises the internal-failure exception, chained to any pending exception.
PyObject* raise_internal_fault(std::string_view message) noexcept;
// Whether `exception` (an instance) is the internal-failure exception.
bool is_internal_fault(PyObject* exception) noexcept;

// Raises the error for a C++ exception that escaped a binding; call from a
// catch block.
PyObject* raise_from_current_cpp_exception() noexcept;

// "'{}' object is not an instance of '{}'" (or "'None' is not an instance of
// '{}'") as TypeError; returns nullptr.
PyObject* raise_not_instance(PyObject* object, std::string_view expected) noexcept;

// Writes `message` to standard error and aborts the process.
[[noreturn]] void fatal_error(std::string_view message) noexcept;

}  // namespace vantiro::py
