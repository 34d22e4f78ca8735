#pragma once
// The blocking bridge: runs one engine coroutine to completion for a
// synchronous caller, whatever the calling thread is:
// - outside every runtime: on a transient single-threaded runtime that the
//   calling thread drives and shuts down afterwards;
// - on a thread of a multi-threaded runtime: in place on that runtime (a
//   worker lends the runtime a replacement runner while it waits);
// - on a thread that drives a single-threaded runtime: blocking there would
//   stall that runtime, so the work runs on a thread of its own,
//   "tarnwell-blocking-bridge", on a transient runtime, and the caller waits
//   for it.
// A runtime is never started inside another on one thread. Follow-up work
// that the operation left on a transient runtime (a write event being
// published, say) gets its turn before that runtime goes.
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async/block_on.hpp"
#include "base/async/runtime.hpp"
#include "base/async/thread.hpp"
#include "base/result.hpp"
#include "tarnwell/error.hpp"

namespace vantiro::tarnwell {

namespace bridge_detail {

// Gives the tasks an operation started on its way out (already queued, or
// queued by those within a few turns) their turn on the current runtime.
inline boost::asio::awaitable<void> let_follow_ups_run() {
    auto executor = co_await boost::asio::this_coro::executor;
    for (int turn = 0; turn < 16; ++turn) co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

template <class U>
boost::asio::awaitable<base::Result<U, TarnWellError>> then_settle(boost::asio::awaitable<base::Result<U, TarnWellError>> work) {
    auto result = co_await std::move(work);
    co_await let_follow_ups_run();
    co_return result;
}

template <class U>
base::Result<U, TarnWellError> run_on_transient_runtime(boost::asio::awaitable<base::Result<U, TarnWellError>> work) {
    async::RuntimeOptions options;
    options.flavor = async::RuntimeFlavor::CurrentThread;
    auto runtime = async::Runtime::create(options);
    if (!runtime) return base::unexpected(TarnWellError::config(fmt::format("failed to create runtime: {}", runtime.error().message)));
    auto result = async::block_on(**runtime, then_settle(std::move(work)));
    (*runtime)->shutdown();
    return result;
}

}  // namespace bridge_detail

template <class U>
base::Result<U, TarnWellError> run_bridged(boost::asio::awaitable<base::Result<U, TarnWellError>> work) {
    auto current = async::current_runtime();
    if (!current) return bridge_detail::run_on_transient_runtime(std::move(work));
    if (current->flavor() == async::RuntimeFlavor::MultiThread) return async::block_on(*current, std::move(work));
    std::optional<base::Result<U, TarnWellError>> delivered;
    std::exception_ptr failure;
    auto thread = async::Thread::start("tarnwell-blocking-bridge", [&] {
        try {
            delivered.emplace(bridge_detail::run_on_transient_runtime(std::move(work)));
        } catch (...) {
            failure = std::current_exception();
        }
    });
    if (!thread) return base::unexpected(TarnWellError::config(fmt::format("OS can't spawn worker thread: {}", thread.error())));
    thread->join();
    if (failure) std::rethrow_exception(failure);
    return std::move(*delivered);
}

}  // namespace vantiro::tarnwell
