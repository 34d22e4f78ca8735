#pragma once
// Running one engine operation of a database-framework object on the
// object's own runtime from a synchronous Python method, with the interpreter
// lock released.
//
// The caller clearance is per thread and the operation runs on the runtime's
// workers, where it would read Public: a method whose operation masks what it
// reads runs it with `run_as_caller`, which carries the calling thread's
// clearance into every step of the operation.
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/async/runtime.hpp"
#include "python/bridge/blocking_bridge.hpp"
#include "python/engine/engine_operation.hpp"
#include "python/plumbing/errors.hpp"
#include "tarnwell/classification/carried_clearance.hpp"

namespace vantiro::py::tarnwell_py {

// Keeps `owner` alive until `op` has finished.
template <class T>
boost::asio::awaitable<T> held_by([[maybe_unused]] std::shared_ptr<const void> owner, boost::asio::awaitable<T> op) {
    co_return co_await std::move(op);
}

// `op` run to completion on `runtime`; its output, or nullopt with the Python
// exception set (a runtime already released, or shut down meanwhile).
template <class T>
std::optional<T> run_on_engine(const async::GuardedRuntime& runtime, std::shared_ptr<const void> owner,
                               boost::asio::awaitable<T> op, ExecutorAdapter adapter = {}) {
    auto handle = runtime.handle();
    if (!handle) return raise_error(PyExc_RuntimeError, handle.error().message), std::nullopt;
    std::optional<T> out;
    auto call = engine_call(held_by(std::move(owner), std::move(op)), adapter);
    PyObject* done = block_on_and_convert(**handle, std::move(call), [&out](T value) {
        out.emplace(std::move(value));
        Py_RETURN_NONE;
    });
    if (done == nullptr) return std::nullopt;
    Py_DECREF(done);
    return out;
}

// The executor adapter that runs an operation under `clearance` from its
// first step (tarnwell::UnderClearance, carried as the adapter's state).
inline ExecutorAdapter under_clearance(tarnwell::DataClassification clearance) noexcept {
    auto adapt = [](const boost::asio::any_io_executor& ex, std::uintptr_t state) -> boost::asio::any_io_executor {
        return tarnwell::UnderClearance{static_cast<tarnwell::DataClassification>(state)}(ex);
    };
    return ExecutorAdapter{adapt, static_cast<std::uintptr_t>(clearance)};
}

// The same under the calling thread's caller clearance, carried into every
// step of the operation.
template <class T>
std::optional<T> run_as_caller(const async::GuardedRuntime& runtime, std::shared_ptr<const void> owner,
                               boost::asio::awaitable<T> op) {
    return run_on_engine(runtime, std::move(owner), std::move(op), under_clearance(tarnwell::current_caller_clearance()));
}

}  // namespace vantiro::py::tarnwell_py
