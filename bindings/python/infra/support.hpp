#pragma once
// Helpers shared by the Python classes of the workflow infrastructure:
// integer arguments, texts, quoting for reprs, and running one engine
// operation on the shared "core" runtime.
#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/shared_runtime.hpp"
#include "python/bridge/blocking_bridge.hpp"
#include "python/core/arguments.hpp"
#include "python/engine/engine_operation.hpp"
#include "python/plumbing/errors.hpp"

namespace vantiro::py {

// A new str from UTF-8 text (invalid bytes replaced).
PyObject* py_text(std::string_view text);
// `None` or a new str.
PyObject* py_optional_text(const std::optional<std::string>& text);
// A new list of str.
PyObject* py_text_list(const std::vector<std::string>& texts);

// `text` in double quotes with backslash escapes, as reprs show texts.
std::string quoted(std::string_view text);

// A process-wide shared runtime, or nullptr with RuntimeError naming the cause.
std::shared_ptr<async::Runtime> shared_runtime_or_raise(async::SharedRuntime which);
// The shared "core" runtime, the same way.
inline std::shared_ptr<async::Runtime> core_runtime() { return shared_runtime_or_raise(async::SharedRuntime::Core); }

// Runs `call` on the shared runtime `which` with the interpreter lock
// released; its output, or nullopt with the Python exception set.
template <class T>
std::optional<T> run_call_on(async::SharedRuntime which, EngineCall<T> call) {
    std::shared_ptr<async::Runtime> runtime = shared_runtime_or_raise(which);
    if (!runtime) return std::nullopt;
    if (!block_on_released(*runtime, std::move(call.operation))) return std::nullopt;
    return std::move(**call.output);
}
template <class T>
std::optional<T> run_call_on_core(EngineCall<T> call) {
    return run_call_on(async::SharedRuntime::Core, std::move(call));
}

namespace detail {
// Keeps `owner` alive until `operation` has finished.
template <class T>
boost::asio::awaitable<T> held_by([[maybe_unused]] std::shared_ptr<const void> owner,
                                  boost::asio::awaitable<T> operation) {
    co_return co_await std::move(operation);
}
}  // namespace detail

// The same for `operation` of an engine object held by `owner`.
template <class T>
std::optional<T> run_on(async::SharedRuntime which, std::shared_ptr<const void> owner,
                        boost::asio::awaitable<T> operation) {
    return run_call_on(which, engine_call(detail::held_by(std::move(owner), std::move(operation))));
}
template <class T>
std::optional<T> run_on_core(std::shared_ptr<const void> owner, boost::asio::awaitable<T> operation) {
    return run_on(async::SharedRuntime::Core, std::move(owner), std::move(operation));
}

// Builds a list by converting each element (new references); nullptr with
// the error set.
template <class Range, class Convert>
PyObject* py_list_of(Range&& range, Convert&& convert) {
    PyObject* list = PyList_New(0);
    if (list == nullptr) return nullptr;
    for (auto&& element : range) {
        PyObject* item = convert(std::move(element));
        if (item == nullptr || PyList_Append(list, item) != 0) {
            Py_XDECREF(item);
            Py_DECREF(list);
            return nullptr;
        }
        Py_DECREF(item);
    }
    return list;
}

}  // namespace vantiro::py
