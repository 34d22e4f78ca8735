#pragma once
// Starting tasks and blocking work from asynchronous code.
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/beside_hold.hpp"
#include "base/async/cancellation_token.hpp"
#include "base/async/detail/blocking_pool.hpp"
#include "base/async/detail/function_ref.hpp"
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
// The runtime that owns `context` when the calling thread is one of its
// runners (multi-threaded runtimes only), else null.
Runtime::Impl* runner_runtime(boost::asio::execution_context& context) noexcept;
// Queues `job` to run on the calling runner thread of `runtime` once the
// handler it runs now has ended (see run_beside); `hold` is the lock its call
// takes, if it is one that the lane may hold for a series of calls.
void run_after_handler(Runtime::Impl& runtime, UniqueFunction job, const BesideHold* hold = nullptr);
// Said by a job of run_after_handler once its call has returned, before it
// resumes its caller. True when the job is to resume its caller later
// instead: the lane holds the call's lock for the next call, and calls the
// job again once it has given the lock back.
bool beside_call_returned() noexcept;
// Said by such a job, when beside_call_returned() was true, with the executor
// on which it is to resume its caller: the callers of a series that resume
// on one executor are then resumed in one entry of it.
void beside_call_resumes_on(boost::asio::any_io_executor resume) noexcept;
// Whether the calling thread runs inside `resume` because the lane resumes a
// series of callers there in one entry of it: such a job's caller may then go
// on at once, as a dispatch to `resume` would have it, without the round
// through the executor.
bool beside_resumes_inside(const boost::asio::any_io_executor& resume) noexcept;

// Runs `job` on the blocking pool of the runtime that owns `context` (or on a
// process-wide pool for an io_context of no runtime). False when the pool has
// stopped; `job` is then dropped unrun.
bool submit_blocking(boost::asio::execution_context& context, UniqueFunction job);

// Where one outcome, made on any thread, meets the coroutine that waits for
// it, whichever of the two comes first. The maker settles it once: finish()
// with the outcome, or abandon() with a failure when it goes away without one
// (its job dropped unrun, its context shut down). The waiter either finds it
// settled (at once, or after waiting briefly in place) and takes the outcome
// where it is, or parks its completion handler, which the maker's side then
// completes on the handler's executor.
//
// A waiter parked when the slot is abandoned is destroyed, not resumed: what
// goes away is often its own executor. A waiter that comes after the
// abandonment is running, so its executor is alive: it gets the failure,
// in place when it looks first (settled()), else through its executor, and
// never waits for an outcome that cannot come.
template <class... Args>
class CompletionSlot {
public:
    using Handler = ParkedHandler<Args...>;

    // Maker side; one of the two, once.
    void finish(Args... args) { settle(Phase::Done, std::move(args)...); }
    void abandon(Args... failure) { settle(Phase::Abandoned, std::move(failure)...); }

    // Waiter side.
    // Whether the slot is settled: outcome() then holds what to go on with.
    bool settled() const noexcept {
        const Phase p = phase_.load(std::memory_order_acquire);
        return p == Phase::Done || p == Phase::Abandoned;
    }
    std::tuple<Args...>& outcome() noexcept { return *outcome_; }
    void park(Handler handler) {
        handler_ = std::move(handler);
        Phase expected = Phase::Pending;
        if (phase_.compare_exchange_strong(expected, Phase::Parked, std::memory_order_acq_rel)) return;
        complete();  // settled meanwhile
    }

private:
    enum class Phase : unsigned char { Pending, Done, Parked, Abandoned };

    void settle(Phase to, Args&&... args) {
        outcome_.emplace(std::move(args)...);
        if (phase_.exchange(to, std::memory_order_acq_rel) != Phase::Parked) return;
        if (to == Phase::Done) {
            complete();
        } else {
            Handler dropped = std::move(handler_);
        }
    }
    void complete() {
        std::apply([this](Args&... args) { handler_.complete(std::move(args)...); }, *outcome_);
    }

    std::atomic<Phase> phase_{Phase::Pending};
    std::optional<std::tuple<Args...>> outcome_;
    Handler handler_;
};

// The slot of one blocking call: its exception, or its result (true for
// void). Abandoned by a job dropped unrun, with RuntimeStopped.
template <class Stored>
class BlockingCall : public CompletionSlot<std::exception_ptr, std::optional<Stored>> {
public:
    bool finished() const noexcept { return this->settled(); }
    std::exception_ptr& error() noexcept { return std::get<0>(this->outcome()); }
    std::optional<Stored>& value() noexcept { return std::get<1>(this->outcome()); }
};

// Calls `fn`: its result (true for void), or nothing with its exception in `error`.
template <class Stored, class F>
std::optional<Stored> call_capturing(F& fn, std::exception_ptr& error) noexcept {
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
    return value;
}

// The pool job of one run_blocking call.
template <class F, class Stored>
struct BlockingJob {
    F fn;
    std::shared_ptr<BlockingCall<Stored>> call;

    BlockingJob(F f, std::shared_ptr<BlockingCall<Stored>> c) : fn(std::move(f)), call(std::move(c)) {}
    BlockingJob(BlockingJob&&) = default;
    BlockingJob& operator=(BlockingJob&&) = delete;
    ~BlockingJob() {
        if (call) call->abandon(std::make_exception_ptr(RuntimeStopped()), std::nullopt);
    }

    void operator()() {
        std::exception_ptr error;
        std::optional<Stored> value = call_capturing<Stored>(fn, error);
        std::exchange(call, nullptr)->finish(std::move(error), std::move(value));
    }
};
}  // namespace detail

// Runs `fn()` on a blocking-pool thread of the current coroutine's runtime and
// resumes with its result (or rethrows its exception) on the coroutine's
// executor. For work that blocks or computes for long and so must not hold a
// runtime worker. If the runtime shuts down while the coroutine waits, the
// coroutine is destroyed without being resumed; one that calls it after the
// runtime's pool has stopped gets RuntimeStopped thrown.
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
    // A job dropped unrun (the pool stopped) has abandoned the call already.
    const bool submitted = detail::submit_blocking(context, detail::BlockingJob<F, Stored>(std::move(fn), call));
    if (!submitted || (inline_wait > std::chrono::microseconds::zero() &&
                       detail::spin_until([&call] { return call->finished(); }, inline_wait))) {
        if (call->error()) std::rethrow_exception(call->error());
        if constexpr (std::is_void_v<R>) {
            co_return;
        } else {
            co_return std::move(*call->value());
        }
    }
    // A non-null exception_ptr as the first completion argument is rethrown
    // by the awaitable itself.
    std::optional<Stored> result = co_await boost::asio::async_initiate<
        decltype(boost::asio::use_awaitable), void(std::exception_ptr, std::optional<Stored>)>(
        [&call](auto handler) { call->park(typename Call::Handler(std::move(handler))); }, boost::asio::use_awaitable);
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// For a wait that is usually short (a database's answer on a local socket):
// lets the calling thread block for it in place instead of suspending the
// coroutine, which would hand the wake-up to another thread and back.
// `wait(limit)` blocks for at most `limit` (or, given the most a duration
// holds, for as long as it takes) and says whether what it waited for came.
// A thread that runs the first steps of its own block_on (block_on.hpp) may
// block for the rest of that budget; a runner of a multi-threaded runtime for
// `patience`, and only while at least one other runner stays free for the
// runtime's handlers. Anywhere else, or when no time is left, `wait` is not
// called. Returns what `wait` returned, false when it was not called.
bool wait_in_place(std::chrono::nanoseconds patience, detail::FunctionRef<bool(std::chrono::nanoseconds limit)> wait);

// Runs `fn()` on the runtime thread that runs the coroutine, once the
// coroutine has let its strand go, and resumes with its result (or rethrows
// its exception) on the coroutine's executor. For work that mostly returns
// within microseconds but may block for long: it costs no thread hand-off,
// and while it runs the coroutine is suspended, so the strand's other work
// (timers, cancellation) goes on on the other runners.
//
// The calls queued by one handler run one after the other on its thread
// (calls that all take one lock, such as an interpreter's, then never queue
// for it); when one of them takes longer than a fraction of a millisecond,
// the ones behind it go to the blocking pool and run concurrently, one at
// first, then twice as many for each further fraction it goes on. A runtime
// thread is taken only while at least one other runner stays free, else the
// call goes to the blocking pool too. Outside a multi-threaded runtime's
// runners this is run_blocking(fn, inline_wait). If the runtime shuts down
// first, the coroutine is destroyed without being resumed.
//
// A call that takes a lock the lane may hold for a series of calls names it
// as `hold` (see BesideHold).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_beside(
    F fn, std::chrono::microseconds inline_wait = std::chrono::microseconds::zero(),
    const BesideHold* hold = nullptr) {
    namespace asio = boost::asio;
    using R = std::invoke_result_t<F&>;
    using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;
    auto ex = co_await asio::this_coro::executor;
    Runtime::Impl* runtime = detail::runner_runtime(asio::query(ex, asio::execution::context));
    if (runtime == nullptr) co_return co_await run_blocking(std::move(fn), inline_wait);
    // The call and what it yields live in this frame, which stays put while
    // the coroutine is suspended: the lane's job is a pointer to them and the
    // completion handler, small enough for the job to be held in place
    // instead of on the heap.
    struct Call {
        F fn;
        std::exception_ptr error;
        std::optional<Stored> value;
        bool returned = false;
    } call{std::move(fn), nullptr, std::nullopt};
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&call, runtime, hold](auto handler) {
            // Called once for the call and its caller's resumption, or twice
            // when the lane resumes the caller later (beside_call_returned).
            struct Job {
                Call* call;
                decltype(handler) resume;
                void operator()() {
                    if (!std::exchange(call->returned, true)) {
                        call->value = detail::call_capturing<Stored>(call->fn, call->error);
                        if (detail::beside_call_returned()) {
                            detail::beside_call_resumes_on(asio::get_associated_executor(resume));
                            return;
                        }
                    }
                    // Back on the coroutine's strand: in place when it is free,
                    // at once when the lane resumes it inside the strand.
                    if (detail::beside_resumes_inside(asio::get_associated_executor(resume))) {
                        std::move(resume)();
                    } else {
                        asio::dispatch(std::move(resume));
                    }
                }
            };
            detail::run_after_handler(*runtime, Job{&call, std::move(handler)}, hold);
        },
        asio::use_awaitable);
    if (call.error) std::rethrow_exception(call.error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*call.value);
}

}  // namespace vantiro::async
