#pragma once
// Starting tasks and blocking work from asynchronous code.
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/cancellation_token.hpp"
#include "base/async/detail/parked_handler.hpp"
#include "base/async/detail/unique_function.hpp"
#include "base/async/runtime.hpp"

namespace vantiro::async {

// Starts `task` on its own strand of `runtime`, detached. When `token` is
// cancelled the task's current wait is cancelled (terminal cancellation: it
// resumes with boost::asio::error::operation_aborted thrown). Without a token
// the task gets a child of the runtime's token, so shutdown cancels it. An
// exception escaping the task (other than that cancellation) is reported as
// an ERROR event "runtime.task.failed". Does nothing once the runtime has
// shut down.
void spawn(Runtime& runtime, boost::asio::awaitable<void> task, CancellationToken token);
void spawn(Runtime& runtime, boost::asio::awaitable<void> task);

namespace detail {
// Runs `job` on the blocking pool of the runtime that owns `context` (or on a
// process-wide pool for an io_context of no runtime). False when the pool has
// stopped; `job` is then dropped unrun.
bool submit_blocking(boost::asio::execution_context& context, UniqueFunction job);
}  // namespace detail

// Runs `fn()` on a blocking-pool thread of the current coroutine's runtime and
// resumes with its result (or rethrows its exception) on the coroutine's
// executor. For work that blocks or computes for long and so must not hold a
// runtime worker. If the runtime shuts down first, the coroutine is destroyed
// without being resumed.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
    using R = std::invoke_result_t<F&>;
    using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;
    auto ex = co_await boost::asio::this_coro::executor;
    auto& context = boost::asio::query(ex, boost::asio::execution::context);
    // A non-null exception_ptr as the first completion argument is rethrown
    // by the awaitable itself.
    std::optional<Stored> result = co_await boost::asio::async_initiate<
        decltype(boost::asio::use_awaitable), void(std::exception_ptr, std::optional<Stored>)>(
        [&context, &fn](auto handler) {
            detail::ParkedHandler<std::exception_ptr, std::optional<Stored>> parked(std::move(handler));
            detail::submit_blocking(
                context, [fn = std::move(fn), parked = std::move(parked)]() mutable {
                    std::exception_ptr error;
                    std::optional<Stored> value;
                    try {
                        if constexpr (std::is_void_v<R>) {
                            fn();
                            value.emplace(true);
                        } else {
                            value.emplace(fn());
                        }
                    } catch (...) {
                        error = std::current_exception();
                    }
                    parked.complete(std::move(error), std::move(value));
                });
        },
        boost::asio::use_awaitable);
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace vantiro::async
