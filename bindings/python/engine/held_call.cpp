#include "python/engine/held_call.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/stores/checkpoint_store.hpp"
#include "core/stores/dlq/dead_letter_queue.hpp"
#include "core/stores/execution_store.hpp"
#include "python/engine/engine_operation.hpp"

namespace vantiro::py {

namespace {

template <class T>
boost::asio::awaitable<T> held_by([[maybe_unused]] std::shared_ptr<const void> owner,
                                  boost::asio::awaitable<T> operation) {
    co_return co_await std::move(operation);
}

}  // namespace

template <class T>
EngineCall<T> held_engine_call(std::shared_ptr<const void> owner, boost::asio::awaitable<T> operation) {
    return engine_call(held_by(std::move(owner), std::move(operation)));
}

// The results of the store and queue operations that Python reaches.
template <class T, class E>
using Held = base::Result<T, E>;
using core::dlq::DlqError;
using core::DurabilityError;

template EngineCall<Held<std::string, DurabilityError>> held_engine_call(
    std::shared_ptr<const void>, boost::asio::awaitable<Held<std::string, DurabilityError>>);
template EngineCall<Held<std::optional<core::WorkflowCheckpoint>, DurabilityError>> held_engine_call(
    std::shared_ptr<const void>, boost::asio::awaitable<Held<std::optional<core::WorkflowCheckpoint>, DurabilityError>>);
template EngineCall<Held<std::vector<core::WorkflowCheckpoint>, DurabilityError>> held_engine_call(
    std::shared_ptr<const void>, boost::asio::awaitable<Held<std::vector<core::WorkflowCheckpoint>, DurabilityError>>);
template EngineCall<Held<base::Unit, DurabilityError>> held_engine_call(
    std::shared_ptr<const void>, boost::asio::awaitable<Held<base::Unit, DurabilityError>>);
template EngineCall<Held<std::uint64_t, DurabilityError>> held_engine_call(
    std::shared_ptr<const void>, boost::asio::awaitable<Held<std::uint64_t, DurabilityError>>);
template EngineCall<Held<std::optional<core::ExecutionRecord>, DurabilityError>> held_engine_call(
    std::shared_ptr<const void>, boost::asio::awaitable<Held<std::optional<core::ExecutionRecord>, DurabilityError>>);
template EngineCall<Held<std::vector<core::ExecutionRecord>, DurabilityError>> held_engine_call(
    std::shared_ptr<const void>, boost::asio::awaitable<Held<std::vector<core::ExecutionRecord>, DurabilityError>>);
template EngineCall<Held<bool, DurabilityError>> held_engine_call(
    std::shared_ptr<const void>, boost::asio::awaitable<Held<bool, DurabilityError>>);
template EngineCall<Held<base::Unit, DlqError>> held_engine_call(
    std::shared_ptr<const void>, boost::asio::awaitable<Held<base::Unit, DlqError>>);
template EngineCall<Held<std::optional<core::DeadLetterEntry>, DlqError>> held_engine_call(
    std::shared_ptr<const void>, boost::asio::awaitable<Held<std::optional<core::DeadLetterEntry>, DlqError>>);
template EngineCall<Held<std::vector<core::DeadLetterEntry>, DlqError>> held_engine_call(
    std::shared_ptr<const void>, boost::asio::awaitable<Held<std::vector<core::DeadLetterEntry>, DlqError>>);
template EngineCall<Held<std::size_t, DlqError>> held_engine_call(
    std::shared_ptr<const void>, boost::asio::awaitable<Held<std::size_t, DlqError>>);
template EngineCall<Held<bool, DlqError>> held_engine_call(
    std::shared_ptr<const void>, boost::asio::awaitable<Held<bool, DlqError>>);

}  // namespace vantiro::py
