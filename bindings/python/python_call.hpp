#pragma once
// Calls from engine threads into Python objects (callbacks, handlers,
// plugins, estimators written in Python).
//
// A bridge takes the interpreter lock for each call only (`PythonLock`),
// looks the method up at the moment of the call, captures a raised exception
// instead of letting it propagate, and releases everything before it gives
// the lock back. Once interpreter finalisation has begun the lock is not
// taken at all: the call fails with an "interpreter is shutting down" text.
#include <Python.h>

#include <initializer_list>
#include <optional>
#include <string>

#include "py_ref.hpp"

namespace vantiro::py {

// Holds the interpreter lock (and an entry from Python) for one scope.
class PythonLock {
public:
    PythonLock() noexcept;
    ~PythonLock();
    PythonLock(const PythonLock&) = delete;
    PythonLock& operator=(const PythonLock&) = delete;
    // False when the interpreter is finalising (or not running): no Python
    // object may be touched.
    bool held() const noexcept { return held_; }

private:
    bool held_ = false;
    PyGILState_STATE state_{};
};

// The result of one call: the returned object, or the captured exception.
struct CallOutcome {
    PyRef result;
    PyRef exception;
    bool ok() const noexcept { return static_cast<bool>(result); }
};

enum class ExceptionForm {
    message,  // str() of the exception
    typed,    // "TypeName: " + str()
};

// These require a held PythonLock. Arguments are borrowed.
CallOutcome call_method(PyObject* object, const char* name, std::initializer_list<PyObject*> args);
CallOutcome call_object(PyObject* callable, std::initializer_list<PyObject*> args);
// hasattr(): true/false, or the captured exception of a failing lookup.
struct AttributeTest {
    bool present = false;
    PyRef exception;
};
AttributeTest has_attribute(PyObject* object, const char* name);

// The text of a captured exception in the given form.
std::string render_exception(PyObject* exception, ExceptionForm form);

// Text used when a call could not be made because the interpreter exits.
inline constexpr const char* kInterpreterShuttingDown = "interpreter is shutting down";

}  // namespace vantiro::py
