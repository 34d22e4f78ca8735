#pragma once
// The inside of a Runtime, shared by the async layer's own sources.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/async/detail/blocking_pool.hpp"
#include "base/async/detail/function_ref.hpp"
#include "base/async/detail/wait_slot.hpp"
#include "base/async/runtime.hpp"
#include "base/async/thread.hpp"

namespace vantiro::async {

struct BesideHold;  // beside_hold.hpp

namespace detail {

namespace asio = boost::asio;

// What the calling thread is to a runtime.
enum class ThreadRole : unsigned char {
    None,
    Runner,  // runs the io_context: a worker, or a replacement lent while one blocks
    Pool,    // a blocking-pool thread
    Driver,  // drives a CurrentThread runtime inside block_on
    Caller,  // outside the runtime, runs the first steps of its own block_on (caller_lane.hpp)
};

struct ThreadContext {
    Runtime::Impl* runtime = nullptr;
    ThreadRole role = ThreadRole::None;
};

// The calling thread's context (trivially destructible, so it is readable
// even while the thread is ending).
ThreadContext& thread_context() noexcept;

// Sets the thread's context for a scope and restores the previous one.
class ThreadContextScope {
public:
    ThreadContextScope(Runtime::Impl* runtime, ThreadRole role) noexcept;
    ~ThreadContextScope();
    ThreadContextScope(const ThreadContextScope&) = delete;
    ThreadContextScope& operator=(const ThreadContextScope&) = delete;

private:
    ThreadContext saved_;
};

// io_context whose pending handlers can be destroyed before the object is.
class IoContext : public asio::io_context {
public:
    using asio::io_context::io_context;
    void destroy_pending_handlers() { shutdown(); }
};

// Marks an io_context as a runtime's, so that run_blocking finds its pool.
class RuntimeService : public asio::execution_context::service {
public:
    using key_type = RuntimeService;
    static inline asio::execution_context::id id;
    explicit RuntimeService(asio::execution_context& context, Runtime::Impl* owner = nullptr)
        : asio::execution_context::service(context), owner(owner) {}
    void shutdown() override {}
    Runtime::Impl* const owner;
};

// The pool used by run_blocking on an io_context that belongs to no runtime.
BlockingPool& fallback_blocking_pool();

// The calls of run_beside on one runtime. One runner at a time drains them,
// one after the other, in place of the handler that queued the first one, and
// goes on with those that arrive meanwhile (the calls that it resumes queue
// the next ones), so calls that all take one lock never queue for it on
// several threads. Calls that arrive while the current one has run for
// longer than the patience go to the blocking pool and run concurrently;
// of those still waiting once it has, one goes there, then two, four ...
// for each further patience that the current call goes on. While the calls
// keep turning over quickly, the watch looks less and less often (up to a few
// patiences apart), so a call that blocks after a long series of quick ones
// is noticed within a few patiences rather than one.
//
// Consecutive calls that name the same hold (beside_hold.hpp) run
// under one taking of it: their callers are resumed once it is given back.
class BesideLane {
public:
    BesideLane(Runtime::Impl& runtime, boost::asio::io_context& io) : runtime_(runtime), timer_(io) {}
    void add(UniqueFunction job, const BesideHold* hold);
    // The call that this thread runs for a lane has returned; what its job
    // does next (resuming its caller, which may queue the next call) is no
    // longer watched. True when the lane holds the call's hold: the job is
    // then called again, to resume its caller, once the hold is given back.
    static bool call_returned() noexcept;

private:
    struct Waiting {
        UniqueFunction job;
        const BesideHold* hold = nullptr;
    };
    // A job whose call returned under the hold, and the executor on which it
    // resumes its caller (see beside_call_resumes_on).
    struct HeldBack {
        UniqueFunction job;
        boost::asio::any_io_executor resume;
    };
    void drain();
    // Gives the hold back, then resumes the callers of the calls made under it.
    void end_hold(const BesideHold& hold);
    void watch_locked();
    void arm_locked(std::chrono::steady_clock::duration after);
    void on_watch();

    Runtime::Impl& runtime_;
    std::mutex mutex_;
    std::deque<Waiting> waiting_;
    bool draining_ = false;
    // The jobs whose calls returned under the hold the drain holds, to be
    // called again once it is given back; the draining thread's alone.
    std::vector<HeldBack> held_back_;
    // When the call under way started, as steady-clock ticks; 0 between
    // calls. Written under the mutex, except that the call's own thread
    // clears it when the call returns (call_returned), without the mutex.
    std::atomic<std::chrono::steady_clock::rep> running_since_{0};
    bool watching_ = false;  // the timer is armed
    unsigned spread_rounds_ = 0;  // the watches that spread calls during the call under way
    // The watches in a row that found the calls turning over (none overstaying
    // its patience): each one waits twice as long as the one before, up to a
    // few patiences, so that a long series of quick calls wakes another
    // runner only now and then. Reset when a call overstays or the lane empties.
    unsigned quiet_watches_ = 0;
    boost::asio::steady_timer timer_;
};

}  // namespace detail

// Held weakly by the handlers parked on its io_context (parked_handler.hpp):
// they may be completed only while it is there.
struct Runtime::Impl : std::enable_shared_from_this<Runtime::Impl> {
    Impl(const RuntimeOptions& options, std::size_t workers);
    ~Impl();

    // Starts the workers; the OS error text on failure.
    base::Result<base::Unit, std::string> start_workers();

    // Shuts down and waits; only on a thread that belongs to no runtime.
    void stop_and_join();
    bool running() const noexcept { return state_.load() == State::Running; }
    bool stopped() const noexcept { return state_.load() == State::Stopped; }
    // Created before a fork() that made this process (see runtime.hpp).
    bool inherited_by_fork() const noexcept;

    // Starts an operation (through `start`, with a fresh strand) and waits
    // here until `slot` is finished: a CurrentThread runtime is driven by the
    // calling thread meanwhile.
    void wait_here(const std::shared_ptr<detail::WaitSlot>& slot,
                   detail::FunctionRef<void(const boost::asio::any_io_executor&)> start);

    // A runner of this runtime is about to block: lend a replacement runner.
    void runner_blocks();
    void runner_resumes() noexcept;

    // A runner is about to run a call outside any strand (run_beside): true
    // when at least one other runner stays free for the runtime's handlers
    // meanwhile; the call is then ended with leave_runner_call().
    bool enter_runner_call() noexcept;
    void leave_runner_call() noexcept { runner_calls_.fetch_sub(1, std::memory_order_relaxed); }

    boost::asio::any_io_executor make_strand();

    const RuntimeFlavor flavor;
    const std::uint64_t fork_generation;  // of the process that created it
    const std::size_t workers;
    const std::string thread_name;
    detail::IoContext io;
    CancellationToken token;
    detail::BlockingPool pool;
    detail::BesideLane beside;
    std::weak_ptr<Runtime> self;

private:
    enum class State { Running, Stopping, Stopped };

    void worker_main();
    void spare_runner_main();
    bool register_wait(const std::shared_ptr<detail::WaitSlot>& slot);
    void unregister_wait(detail::WaitSlot* slot);

    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<Thread> worker_threads_;
    // Runners currently running the io_context and not blocked in place; kept
    // at `workers` by lending replacements.
    std::atomic<long> active_runners_{0};
    // Runners inside a call of run_beside.
    std::atomic<long> runner_calls_{0};

    std::atomic<State> state_{State::Running};
    std::mutex state_mutex_;
    std::condition_variable state_cv_;

    std::mutex waits_mutex_;
    bool waits_closed_ = false;
    // The slots waited on now, linked through their `listed` entries.
    detail::WaitSlot* waits_ = nullptr;

    // A CurrentThread runtime is driven by one thread at a time.
    std::mutex driver_mutex_;
};

}  // namespace vantiro::async
