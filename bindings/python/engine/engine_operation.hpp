#pragma once
// Building the operations that synchronous methods hand to the blocking
// bridge (blocking_bridge.hpp) from the engine's awaitables. Only the files
// of engine/ (built once for every interpreter) and the test-only probe
// include this header.
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "python/engine/engine_call.hpp"

namespace vantiro::py {

struct EngineOperation::Frame {
    boost::asio::awaitable<void> operation;
};

namespace detail {

inline void destroy_operation_frame(EngineOperation::Frame* frame) noexcept { delete frame; }

template <class T>
boost::asio::awaitable<void> store_output(boost::asio::awaitable<T> operation,
                                          std::shared_ptr<std::optional<T>> output) {
    output->emplace(co_await std::move(operation));
}

}  // namespace detail

inline EngineOperation make_engine_operation(boost::asio::awaitable<void> operation) {
    return EngineOperation(new EngineOperation::Frame{std::move(operation)}, &detail::destroy_operation_frame);
}

// The operation and the slot for its output.
template <class T>
EngineCall<T> engine_call(boost::asio::awaitable<T> operation) {
    if constexpr (std::is_void_v<T>) {
        return EngineCall<void>{make_engine_operation(std::move(operation))};
    } else {
        auto output = std::make_shared<std::optional<T>>();
        return EngineCall<T>{make_engine_operation(detail::store_output<T>(std::move(operation), output)),
                             std::move(output)};
    }
}

}  // namespace vantiro::py
