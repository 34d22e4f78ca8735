#pragma once
// Building the operations that synchronous methods hand to the blocking
// bridge (blocking_bridge.hpp) from the engine's awaitables. Only the files
// of engine/ (built once for every interpreter) and the test-only probe
// include this header.
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "python/engine/engine_call.hpp"

namespace vantiro::py {

// Makes the executor the bridge starts an operation on into the one it runs
// on (an executor that does something around each of its steps, such as
// carrying the caller's clearance); no function: the executor unchanged.
struct ExecutorAdapter {
    boost::asio::any_io_executor (*adapt)(const boost::asio::any_io_executor&, std::uintptr_t state) = nullptr;
    std::uintptr_t state = 0;
};

struct EngineOperation::Frame {
    boost::asio::awaitable<void> operation;
    ExecutorAdapter adapter;
};

namespace detail {

inline void destroy_operation_frame(EngineOperation::Frame* frame) noexcept { delete frame; }

template <class T>
boost::asio::awaitable<void> store_output(boost::asio::awaitable<T> operation,
                                          std::shared_ptr<std::optional<T>> output) {
    output->emplace(co_await std::move(operation));
}

}  // namespace detail

inline EngineOperation make_engine_operation(boost::asio::awaitable<void> operation, ExecutorAdapter adapter = {}) {
    return EngineOperation(new EngineOperation::Frame{std::move(operation), adapter}, &detail::destroy_operation_frame);
}

// The operation and the slot for its output; the operation runs on the
// executor `adapter` makes.
template <class T>
EngineCall<T> engine_call(boost::asio::awaitable<T> operation, ExecutorAdapter adapter = {}) {
    if constexpr (std::is_void_v<T>) {
        return EngineCall<void>{make_engine_operation(std::move(operation), adapter)};
    } else {
        auto output = std::make_shared<std::optional<T>>();
        return EngineCall<T>{make_engine_operation(detail::store_output<T>(std::move(operation), output), adapter),
                             std::move(output)};
    }
}

}  // namespace vantiro::py
