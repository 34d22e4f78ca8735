#pragma once
// A `TarnWell` object taken as the argument of another class's method: its
// engine and its runtime, under a shared borrow of the object that the
// caller's guard holds for the whole call.
#include <Python.h>

#include <memory>

#include "base/async/runtime.hpp"
#include "python/plumbing/instance.hpp"
#include "tarnwell/tarnwell.hpp"

namespace vantiro::py::tarnwell_py {

struct TarnWellArgument {
    const async::GuardedRuntime* runtime = nullptr;
    std::shared_ptr<tarnwell::TarnWell> engine;
};

// `object` must be a TarnWell (or subclass): TypeError noted with
// `parameter` otherwise, the borrow error when it is exclusively borrowed.
// False with the error set.
bool tarnwell_argument(PyObject* object, const char* parameter, BorrowGuard& guard, TarnWellArgument& out);

}  // namespace vantiro::py::tarnwell_py
