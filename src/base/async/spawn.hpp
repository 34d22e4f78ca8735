#pragma once
// Starting tasks and blocking work from asynchronous code.
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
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
#include "base/async/detail/blocking_pool.hpp"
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

// Where one run_blocking call and its pool job meet. The job finishes it once
// (or abandons it when dropped unrun); the caller either finds it finished
// while it waits briefly, or parks its completion handler, which the job then
// completes on the caller's executor.
template <class Stored>
class BlockingCall {
public:
    using Handler = ParkedHandler<std::exception_ptr, std::optional<Stored>>;

    // Pool side.
    void finish(std::exception_ptr error, std::optional<Stored> value) {
        error_ = std::move(error);
        value_ = std::move(value);
        if (phase_.exchange(Phase::Done, std::memory_order_acq_rel) == Phase::Parked) {
            handler_.complete(std::move(error_), std::move(value_));
        }
    }
    // The job was dropped unrun: a parked caller is destroyed, not resumed.
    void abandon() noexcept {
        if (phase_.exchange(Phase::Abandoned, std::memory_order_acq_rel) == Phase::Parked) {
            Handler dropped = std::move(handler_);
        }
    }

    // Caller side.
    bool finished() const noexcept { return phase_.load(std::memory_order_acquire) == Phase::Done; }
    std::exception_ptr& error() noexcept { return error_; }
    std::optional<Stored>& value() noexcept { return value_; }
    void park(Handler handler) {
        handler_ = std::move(handler);
        Phase expected = Phase::Pending;
        if (phase_.compare_exchange_strong(expected, Phase::Parked, std::memory_order_acq_rel)) return;
        if (expected == Phase::Done) {
            handler_.complete(std::move(error_), std::move(value_));
        } else {
            Handler dropped = std::move(handler_);  // abandoned
        }
    }

private:
    enum class Phase : unsigned char { Pending, Done, Parked, Abandoned };
    std::atomic<Phase> phase_{Phase::Pending};
    std::exception_ptr error_;
    std::optional<Stored> value_;
    Handler handler_;
};

// The pool job of one run_blocking call.
template <class F, class Stored>
struct BlockingJob {
    F fn;
    std::shared_ptr<BlockingCall<Stored>> call;

    BlockingJob(F f, std::shared_ptr<BlockingCall<Stored>> c) : fn(std::move(f)), call(std::move(c)) {}
    BlockingJob(BlockingJob&&) = default;
    BlockingJob& operator=(BlockingJob&&) = delete;
    ~BlockingJob() {
        if (call) call->abandon();
    }

    void operator()() {
        std::exception_ptr error;
        std::optional<Stored> value;
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
                fn();
                value.emplace(true);
            } else {
                value.emplace(fn());
            }
        } catch (...) {
            error = std::current_exception();
        }
        std::exchange(call, nullptr)->finish(std::move(error), std::move(value));
    }
};
}  // namespace detail

// Runs `fn()` on a blocking-pool thread of the current coroutine's runtime and
// resumes with its result (or rethrows its exception) on the coroutine's
// executor. For work that blocks or computes for long and so must not hold a
// runtime worker. If the runtime shuts down first, the coroutine is destroyed
// without being resumed.
//
// With a non-zero `inline_wait` the coroutine first waits that long, in place,
// for `fn` to finish, and goes on at once if it did: for work that is often
// quick, handing the result back through the executor (waking a thread that
// went to sleep meanwhile) would cost far more than the work. Work that takes
// longer holds the coroutine's executor for `inline_wait` at most.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(
    F fn, std::chrono::microseconds inline_wait = std::chrono::microseconds::zero()) {
    using R = std::invoke_result_t<F&>;
    using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;
    using Call = detail::BlockingCall<Stored>;
    auto ex = co_await boost::asio::this_coro::executor;
    auto& context = boost::asio::query(ex, boost::asio::execution::context);
    auto call = std::make_shared<Call>();
    const bool submitted = detail::submit_blocking(context, detail::BlockingJob<F, Stored>(std::move(fn), call));
    if (submitted && inline_wait > std::chrono::microseconds::zero() &&
        detail::spin_until([&call] { return call->finished(); }, inline_wait)) {
        if (call->error()) std::rethrow_exception(call->error());
        if constexpr (std::is_void_v<R>) {
            co_return;
        } else {
            co_return std::move(*call->value());
        }
    }
    // A non-null exception_ptr as the first completion argument is rethrown
    // by the awaitable itself. A job dropped unrun (the pool stopped) drops
    // the handler: the coroutine is destroyed.
    std::optional<Stored> result = co_await boost::asio::async_initiate<
        decltype(boost::asio::use_awaitable), void(std::exception_ptr, std::optional<Stored>)>(
        [&call](auto handler) { call->park(typename Call::Handler(std::move(handler))); }, boost::asio::use_awaitable);
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace vantiro::async
