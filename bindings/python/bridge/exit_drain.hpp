#pragma once
// Work that must run when the interpreter exits, before finalisation begins:
// asynchronous runtimes owned through the bindings are drained here, with
// the interpreter lock released, so their workers can finish any call into
// Python they are making. After finalisation has begun engine threads no
// longer call into Python (python_call.hpp refuses).
#include <Python.h>

namespace vantiro::py {

using ExitDrain = void (*)();

// Registers `drain` once (later registrations of the same function are
// ignored). Drains run in registration order, each with the lock released.
void add_exit_drain(ExitDrain drain);

// Gate of engine threads into Python. `enter_python_gate` returns false once
// the interpreter has begun to exit (the exit hook closed the gate, or
// finalisation began); a true result must be paired with `leave_python_gate`.
// The exit hook closes the gate and waits, with the lock released, until
// every thread that passed it has left, so no engine thread is inside or
// entering the interpreter when finalisation starts.
bool enter_python_gate() noexcept;
void leave_python_gate() noexcept;
bool python_gate_closed() noexcept;
// Whether the calling thread is the one running the interpreter's exit.
bool on_exiting_thread() noexcept;

// Installs the interpreter exit hook (once per process); called by the
// module's execution step.
bool install_exit_hook(PyObject* module);

}  // namespace vantiro::py
