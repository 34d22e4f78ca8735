#pragma once
// A TarnWell argument seen from another room of the database framework: the
// engine, its runtime and its auto-migrate setting, under a borrow that the
// caller's guard holds for the whole call.
#include <Python.h>

#include <memory>
#include <optional>

#include "base/async/runtime.hpp"
#include "python/plumbing/instance.hpp"
#include "tarnwell/tarnwell.hpp"

namespace vantiro::py::tarnwell_py {

struct EngineAccess {
    const async::GuardedRuntime* runtime = nullptr;
    std::shared_ptr<tarnwell::TarnWell> engine;
    bool auto_migrate = false;
};

// `object` must be a TarnWell (TypeError otherwise); the borrow is exclusive
// ("Already borrowed") or shared ("Already mutably borrowed"). Nullopt with
// the error set.
std::optional<EngineAccess> tarnwell_argument(PyObject* object, bool exclusive, BorrowGuard& guard) noexcept;

}  // namespace vantiro::py::tarnwell_py
