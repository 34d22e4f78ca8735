#pragma once
// The blocking bridge: runs one engine coroutine to completion for a
// synchronous caller, whatever the calling thread is:
// - outside every runtime: on a single-threaded runtime of the calling
//   thread's own, which it drives;
// - on a thread of a multi-threaded runtime: in place on that runtime (a
//   worker lends the runtime a replacement runner while it waits);
// - on a thread that drives a single-threaded runtime: blocking there would
//   stall that runtime, so the work runs on a thread of its own,
//   "tarnwell-blocking-bridge", on the bridge's shared single-threaded
//   runtime, and the caller waits for it.
// A runtime is never started inside another on one thread. Follow-up work
// that the operation left on the bridge's runtime (a write event being
// published, say) gets its turn before the call returns.
#include <exception>
#include <memory>
#include <mutex>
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

// The driver of a single-threaded runtime runs what the operation left ready
// before block_on returns (a write event being published, a connection going
// back to its pool), so the operation needs no turns of its own for that.
template <class U>
boost::asio::awaitable<base::Result<U, TarnWellError>> then_settle(boost::asio::awaitable<base::Result<U, TarnWellError>> work) {
    co_return co_await std::move(work);
}

inline base::Result<std::shared_ptr<async::Runtime>, TarnWellError> new_bridge_runtime() {
    async::RuntimeOptions options;
    options.flavor = async::RuntimeFlavor::CurrentThread;
    options.thread_name = "tarnwell-blocking-bridge";
    auto created = async::Runtime::create(options);
    if (!created) return base::unexpected(TarnWellError::config(fmt::format("failed to create runtime: {}", created.error().message)));
    return std::move(*created);
}

// The single-threaded runtime the bridge drives. It is never destroyed right
// after a call: another thread (a statement thread, a runtime that wakes one
// of the call's waits) may still be inside a post to it when the operation
// has already ended, and a runtime destroyed meanwhile would be used after
// its release. A plain thread keeps one for its life; the bridge's
// short-lived threads share one for the process's life, taking turns.
inline base::Result<std::shared_ptr<async::Runtime>, TarnWellError> bridge_runtime(bool shared) {
    if (shared) {
        static std::mutex mutex;
        static std::shared_ptr<async::Runtime>* kept = new std::shared_ptr<async::Runtime>();
        std::lock_guard lock(mutex);
        if (!*kept || (*kept)->is_shut_down()) {
            auto created = new_bridge_runtime();
            if (!created) return created;
            *kept = std::move(*created);
        }
        return *kept;
    }
    thread_local std::shared_ptr<async::Runtime> runtime;
    if (!runtime || runtime->is_shut_down()) {
        auto created = new_bridge_runtime();
        if (!created) return created;
        runtime = std::move(*created);
    }
    return runtime;
}

template <class U>
base::Result<U, TarnWellError> run_on_bridge_runtime(boost::asio::awaitable<base::Result<U, TarnWellError>> work,
                                                     bool shared) {
    auto runtime = bridge_runtime(shared);
    if (!runtime) return base::unexpected(std::move(runtime).error());
    return async::block_on(**runtime, then_settle(std::move(work)));
}

}  // namespace bridge_detail

template <class U>
base::Result<U, TarnWellError> run_bridged(boost::asio::awaitable<base::Result<U, TarnWellError>> work) {
    auto current = async::current_runtime();
    if (!current) return bridge_detail::run_on_bridge_runtime(std::move(work), false);
    if (current->flavor() == async::RuntimeFlavor::MultiThread) return async::block_on(*current, std::move(work));
    std::optional<base::Result<U, TarnWellError>> delivered;
    std::exception_ptr failure;
    auto thread = async::Thread::start("tarnwell-blocking-bridge", [&] {
        try {
            delivered.emplace(bridge_detail::run_on_bridge_runtime(std::move(work), true));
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
