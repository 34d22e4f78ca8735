#pragma once
// The few interpreter calls whose spelling differs between the interpreters
// the module is built for (3.11 and 3.12+). Everything else in the bindings
// uses the plain C API.
#include <Python.h>

namespace vantiro::py::compat {

// Takes the pending exception out of the error indicator as one object (a new
// reference), or returns nullptr when none is set. The indicator is cleared.
inline PyObject* fetch_raised_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return nullptr;
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
#endif
}

// Makes `exception` (a reference this call takes over) the pending exception.
inline void restore_raised_exception(PyObject* exception) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception);
#else
    if (exception == nullptr) {
        PyErr_Clear();
        return;
    }
    PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exception)));
    PyErr_Restore(type, exception, PyException_GetTraceback(exception));
#endif
}

// True once interpreter finalisation has begun: from then on no engine thread
// may take the interpreter lock (taking it would end or park the thread).
inline bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// Whether the calling thread is the one that runs the interpreter's signal
// handlers (the main thread of the main interpreter). Requires the lock.
inline bool handles_signals() {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* threading = PyImport_ImportModule("threading");
    if (threading == nullptr) return PyErr_Clear(), false;
    PyObject* main = PyObject_CallMethod(threading, "main_thread", nullptr);
    PyObject* current = main != nullptr ? PyObject_CallMethod(threading, "current_thread", nullptr) : nullptr;
    const bool same = current != nullptr && current == main;
    Py_XDECREF(current);
    Py_XDECREF(main);
    Py_DECREF(threading);
    PyErr_Clear();
    return same;
#else
    return _PyOS_IsMainThread() != 0;
#endif
}

// The calling thread's current thread state, or nullptr when it has none
// (it does not hold the lock); never fails.
inline PyThreadState* current_thread_state() {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked();
#else
    return _PyThreadState_UncheckedGet();
#endif
}

}  // namespace vantiro::py::compat
