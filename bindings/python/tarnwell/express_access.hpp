#pragma once
// A TarnWellExpress argument seen from another room of the database
// framework: the express engine and the runtime its operations run on, under
// a shared borrow that the caller's guard holds for the whole call.
#include <Python.h>

#include <memory>
#include <optional>

#include "base/async/runtime.hpp"
#include "python/plumbing/instance.hpp"
#include "tarnwell/express/express.hpp"

namespace vantiro::py::tarnwell_py {

struct ExpressAccess {
    const async::GuardedRuntime* runtime = nullptr;
    std::shared_ptr<tarnwell::TarnWellExpress> engine;
};

// `object` must be a TarnWellExpress (TypeError otherwise). Nullopt with the
// error set.
std::optional<ExpressAccess> express_argument(PyObject* object, BorrowGuard& guard) noexcept;

}  // namespace vantiro::py::tarnwell_py
