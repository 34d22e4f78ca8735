#pragma once
// StatementThread: a thread of one connection's own, for a client library
// whose calls block (SQLite's engine waits on the file and on other
// connections' locks).
//
// Handing each call to a thread that is already awake and waiting for it
// costs far less than a trip through the runtime's shared blocking pool, and
// the connection's state stays on one core. The thread runs one job at a time
// (a connection has one holder at a time), watches for the next one for a
// moment after each, and sleeps when none comes.
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/detail/blocking_pool.hpp"
#include "base/async/spawn.hpp"
#include "base/async/thread.hpp"
#include "base/result.hpp"
#include "base/sql/error.hpp"

namespace vantiro::sql::driver {

class StatementThread {
public:
    // `name`: the thread's name; `watch`: how long the thread watches for
    // the next job before it sleeps. Io error when no thread could be started.
    static base::Result<std::unique_ptr<StatementThread>, SqlError> start(const char* name,
                                                                           std::chrono::microseconds watch);
    // Runs a queued job to its end, then stops the thread and joins it.
    ~StatementThread();
    StatementThread(const StatementThread&) = delete;
    StatementThread& operator=(const StatementThread&) = delete;

    // Queues `job` (one at a time).
    void submit(async::detail::UniqueFunction job);

    // Runs `fn()` on the thread and resumes with its result (or rethrows its
    // exception) on the coroutine's executor. The coroutine first waits up to
    // `inline_wait` in place, then parks until the thread completes it; its
    // frame, and whatever `fn` refers to, lives until the thread is done
    // with `fn`.
    template <class F>
    boost::asio::awaitable<std::invoke_result_t<F&>> run(
        F fn, std::chrono::microseconds inline_wait = std::chrono::microseconds::zero()) {
        namespace asio = boost::asio;
        using R = std::invoke_result_t<F&>;
        using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;
        using Call = async::detail::BlockingCall<Stored>;
        auto call = std::make_shared<Call>();
        // The caller's runtime stays alive until the job has returned: the
        // completion it posts holds the runtime's executor a moment longer
        // than the caller, once resumed, may need to finish and shut that
        // runtime down (a runtime made for one blocking call does).
        submit([job = async::detail::BlockingJob<F, Stored>(std::move(fn), call),
                runtime = async::current_runtime()]() mutable { job(); });
        if (inline_wait > std::chrono::microseconds::zero() &&
            async::detail::spin_until([&call] { return call->finished(); }, inline_wait)) {
            if (call->error()) std::rethrow_exception(call->error());
            if constexpr (std::is_void_v<R>) {
                co_return;
            } else {
                co_return std::move(*call->value());
            }
        }
        std::optional<Stored> result = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                                     void(std::exception_ptr, std::optional<Stored>)>(
            [&call](auto handler) { call->park(typename Call::Handler(std::move(handler))); }, asio::use_awaitable);
        if constexpr (!std::is_void_v<R>) co_return std::move(*result);
    }

private:
    struct State;
    StatementThread(std::shared_ptr<State> state, async::Thread thread);

    std::shared_ptr<State> state_;
    async::Thread thread_;
};

}  // namespace vantiro::sql::driver
