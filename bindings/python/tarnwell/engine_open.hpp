#pragma once
// Opening the engine of a database-framework object on a runtime of the
// object's own, for the constructors that start one: the runtime is started
// first, since the open already runs on it, and released again (with the
// interpreter lock released, as its workers stop) when the open fails, so a
// failed constructor leaves no threads behind.
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "python/bridge/gil_bridge.hpp"
#include "python/plumbing/errors.hpp"
#include "python/tarnwell/engine_run.hpp"
#include "python/tarnwell/support.hpp"

namespace vantiro::py::tarnwell_py {

template <class Engine>
struct OpenedEngine {
    async::GuardedRuntime runtime;
    std::shared_ptr<Engine> engine;
};

// `open()` (the engine's open operation) run on a new runtime. Nullopt with
// RuntimeError set: "failed to start the asynchronous runtime: ..." or
// "{failure_prefix}{the engine's error}".
template <class Engine, class Open>
std::optional<OpenedEngine<Engine>> open_on_own_runtime(std::string_view failure_prefix, Open open) {
    auto runtime = async::Runtime::create();
    if (!runtime) {
        raise_error(PyExc_RuntimeError, fmt::format("failed to start the asynchronous runtime: {}", runtime.error().message));
        return std::nullopt;
    }
    async::GuardedRuntime guarded(std::move(*runtime));
    auto opened = run_on_engine(guarded, nullptr, open());
    if (!opened || !*opened) {
        if (opened) raise_prefixed(failure_prefix, opened->error());
        run_with_lock_released([&] { guarded.release(); });
        return std::nullopt;
    }
    return OpenedEngine<Engine>{std::move(guarded), std::move(**opened)};
}

}  // namespace vantiro::py::tarnwell_py
