/*
 * Ties an awaitable to the object it works on and turns the pair into an EngineCall. The template
 * body lives here, so the list of explicit instantiations below decides which result types other
 * files can link against.
 */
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

// The owner is never read: as a by-value parameter it sits in the coroutine frame, and that alone
// keeps the object alive until the frame is destroyed, whether the operation finished, threw or
// was abandoned.
template <class T>
boost::asio::awaitable<T> held_by([[maybe_unused]] std::shared_ptr<const void> owner,
                                  boost::asio::awaitable<T> operation) {
    co_return co_await std::move(operation);
}

}  // namespace

// A shared_ptr to const void still runs the original deleter, so one signature serves every kind
// of owner.
template <class T>
EngineCall<T> held_engine_call(std::shared_ptr<const void> owner, boost::asio::awaitable<T> operation) {
    return engine_call(held_by(std::move(owner), std::move(operation)));
}

// The results of the store and queue operations that Python reaches.
template <class T, class E>
using Held = base::Result<T, E>;
using core::DurabilityError;
using core::dlq::DlqError;

// A type with a comma outside parentheses, such as a map, would be split into two macro arguments;
// give it an alias first. List each pair once, remembering that two integer type names can mean
// the same type.
#define VANTIRO_HELD_CALL(T, E) \
    template EngineCall<Held<T, E>> held_engine_call(std::shared_ptr<const void>, boost::asio::awaitable<Held<T, E>>)

VANTIRO_HELD_CALL(std::string, DurabilityError);
VANTIRO_HELD_CALL(std::optional<core::WorkflowCheckpoint>, DurabilityError);
VANTIRO_HELD_CALL(std::vector<core::WorkflowCheckpoint>, DurabilityError);
VANTIRO_HELD_CALL(base::Unit, DurabilityError);
VANTIRO_HELD_CALL(std::uint64_t, DurabilityError);
VANTIRO_HELD_CALL(std::optional<core::ExecutionRecord>, DurabilityError);
VANTIRO_HELD_CALL(std::vector<core::ExecutionRecord>, DurabilityError);
VANTIRO_HELD_CALL(bool, DurabilityError);
VANTIRO_HELD_CALL(base::Unit, DlqError);
VANTIRO_HELD_CALL(std::optional<core::DeadLetterEntry>, DlqError);
VANTIRO_HELD_CALL(std::vector<core::DeadLetterEntry>, DlqError);
VANTIRO_HELD_CALL(std::size_t, DlqError);
VANTIRO_HELD_CALL(bool, DlqError);

#undef VANTIRO_HELD_CALL

}  // namespace vantiro::py
