#pragma once
// Calls from engine threads into Python objects (callbacks, handlers,
// plugins, estimators written in Python).
//
// A bridge takes the interpreter lock for each call only (`PythonLock`),
// looks the method up at the moment of the call, captures a raised exception
// instead of letting it propagate, and releases everything before it gives
// the lock back. Once interpreter finalisation has begun the lock is not
// taken at all: the call fails with an "interpreter is shutting down" text.
//
// An engine thread that has no Python thread state of its own gets one on its
// first call and keeps it for the rest of its life (creating and destroying
// one per call costs far more than the call itself). Each outermost call on
// such a thread still runs in a fresh, empty context (contextvars), as it
// would on a new thread state; thread-local data (threading.local) lives as
// long as the OS thread, as it does on any thread. The state is given back
// when the thread ends, provided the interpreter is still running and has not
// begun to exit; otherwise Python is not touched and finalisation frees it.
#include <Python.h>

#include <initializer_list>
#include <optional>
#include <string>

#include "base/async/beside_hold.hpp"
#include "python/plumbing/py_ref.hpp"

namespace vantiro::py {

struct KeptThreadState;  // python_call.cpp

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
    bool restored_ = false;  // taken by restoring the kept state itself (no Ensure to release)
    bool borrowed_ = false;  // found taken for a series of calls (interpreter_lock_hold): nothing to release
    KeptThreadState* kept_ = nullptr;         // the thread's kept state, when taken on it
    PyObject* context_ = nullptr;             // the fresh context of an outermost such lock
};

// The interpreter lock as a runner may hold it for a series of calls that
// each hold a PythonLock (async::BesideHold): taken on the thread's kept
// state, only by an engine thread that holds no lock; each PythonLock under
// it still enters its own fresh context, as an outermost one does.
const async::BesideHold& interpreter_lock_hold() noexcept;

// Whether the calling thread keeps a thread state made for it by PythonLock
// (for tests and diagnostics).
bool thread_state_kept() noexcept;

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
