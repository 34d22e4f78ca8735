#pragma once
// A `TarnWell` object taken as the argument of another class's method: its
// engine and its runtime, under a shared borrow of the object that the
// caller's guard holds for the whole call.
#include <Python.h>

#include <memory>
#include <span>
#include <string>

#include "base/async/runtime.hpp"
#include "python/plumbing/arguments.hpp"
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

// The arguments of a method that reads a database's schema: the `tarnwell`
// argument, then the `table` argument when the method has one.
struct TableTarget {
    BorrowGuard guard;
    TarnWellArgument tarnwell;
    std::string table;
};
// Extracts `spec`'s arguments from `call` into `args` and binds them into
// `out`; false with the error set.
bool bind_table_target(const ArgumentSpec& spec, const CallArgs& call, std::span<PyObject*> args, bool with_table,
                       TableTarget& out);

}  // namespace vantiro::py::tarnwell_py
