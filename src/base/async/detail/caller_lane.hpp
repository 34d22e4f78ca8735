#pragma once
// CallerLane: lets a thread outside every runtime run the first steps of a
// block_on operation itself, instead of waking a runner for them and then
// being woken back.
//
// The operation gets an executor (LaneExecutor) over the lane. While the
// calling thread drives the lane, what the calling thread submits to that
// executor runs there: a dispatch at once (as a strand runs a dispatch from
// inside itself), a post after the step under way. The lane closes once the
// calling thread has nothing left of it to run (or the operation has
// finished, or the drive's budget is spent); from then on the executor hands
// everything to a strand of the target runtime, and the runtime's runners
// take over. What other threads submit while the lane is open (the
// completion of something the operation waits for) is held until it closes
// and then goes to the strand: whatever the operation waited on resumes it on
// a runner. An operation that never waits thus completes on the calling
// thread with no hand-off at all, and one that waits costs the one wake-up of
// the caller.
//
// The strand is made the first time something is handed to it, so that an
// operation that never leaves the calling thread costs no strand; a lane that
// ends with no strand and no executor left over it is kept for the thread's
// next drive (most drives leave nothing behind), so that such a drive costs
// no lane to make either; and the
// executor is two words and a flag, small enough for an any_io_executor to
// hold in place, so that passing it around (every co_await does) allocates
// nothing.
//
// Work submitted to the lane's executor never runs concurrently, open or
// closed: while the lane is open only the calling thread runs it, and the
// strand sees none of it before the lane has closed.
//
// An operation's adapter may give the lane a StepScope (scope_steps in
// block_on.hpp) before the operation starts: from then on every job of the
// lane runs inside it, on the calling thread (which enters it once for a run
// of jobs) and on the strand (each job on its own).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>

#include "base/async/block_on.hpp"
#include "base/async/detail/function_ref.hpp"
#include "base/async/detail/unique_function.hpp"

namespace vantiro::async::detail {

class CallerLane {
public:
    // Opens a lane on the calling thread, runs `start` with the lane's
    // executor (on `io`), then runs what lands on the lane until it is
    // empty, the operation is `finished` (what it left running, such as a
    // task it spawned on its own executor, is not the caller's to run) or
    // kDriveBudget has passed (the caller then waits as usual, and notices
    // its signals); it then closes the lane, handing what is left to the
    // lane's strand (a continuation strand of `io`). What `start` or a job
    // throws propagates once the lane is closed.
    static void drive(boost::asio::io_context& io, FunctionRef<void(const boost::asio::any_io_executor&)> start,
                      FunctionRef<bool()> finished);

    // Takes `job` when the lane is open: from the calling thread, runs it
    // now when it may run in place (`may_run_now`), else queues it; from
    // another thread, holds it for the strand. False once the lane is closed.
    template <class F>
    bool offer(F& job, bool may_run_now) {
        if (!open_.load(std::memory_order_acquire)) return false;
        const bool here = driving_here();
        if (here && may_run_now && !leaving_.load(std::memory_order_relaxed)) {
            in_scope([&job] { std::move(job)(); });
            return true;
        }
        if (here) {
            // Only the calling thread touches its queue, and only it closes
            // the lane (after it has stopped driving it).
            queue_.emplace_back(std::move(job));
            return true;
        }
        std::lock_guard lock(mutex_);
        if (!open_.load(std::memory_order_relaxed)) return false;
        held_.emplace_back(std::move(job));
        return true;
    }

    // Called on a thread that drives a lane, between two steps of a long
    // operation that never waits: once the drive's budget is spent, true,
    // and the lane takes no more of the thread's work once the step under
    // way has returned: the rest goes to the strand (the runtime's runners).
    // False on any other thread.
    static bool leave_here_if_spent() noexcept;

    // How long the code that asks may still hold the calling thread: while
    // the thread drives a lane that has nothing else to run (nothing queued
    // by the thread, nothing handed in by others) and is not leaving, the
    // rest of the drive's budget; zero elsewhere. An operation may wait that
    // long in place (for its socket, say) instead of suspending, which spares
    // it the hand-off to a runner and the caller's wake-up.
    static std::chrono::nanoseconds time_left_here() noexcept;

    // True for the first caller only: the operation's first run of its own
    // (a workflow run) may adopt the lane's strand instead of making one.
    bool adopt() noexcept { return !adopted_.exchange(true, std::memory_order_relaxed); }

    // The strand that takes over once the lane has closed, made on first use
    // (on any thread).
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
    const Strand& strand();

    // Gives the lane `scope` (see scope_steps): only on the thread that
    // drives it, while it is open and has none yet.
    bool take_scope(StepScope scope) noexcept;
    // The scope its jobs run in; set before anything reached the lane.
    StepScope scope() const noexcept { return scope_; }

    // Where a thread keeps its lane between drives (see the top of this file).
    struct Spare;

    // The lane is shared by the executors over it (LaneExecutor counts them).
    void retain() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
    void release() noexcept {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

private:
    explicit CallerLane(boost::asio::io_context& io) noexcept : io_(&io) {}
    ~CallerLane() = default;

    // A lane for a drive on `io`: the thread's kept one, as new, else a new one.
    static CallerLane* open_on(boost::asio::io_context& io);
    // The calling thread's reference given up at the end of a drive: the
    // lane is kept for the next one when nothing else refers to it and it
    // made no strand, else released.
    static void keep_or_release(CallerLane* lane) noexcept;

    bool driving_here() const noexcept;
    void run_queue(FunctionRef<bool()> finished);
    // Runs `f` on the calling thread inside the lane's scope, entering it
    // unless the thread is inside it already.
    template <class F>
    void in_scope(F&& f) {
        if (!scope_ || in_scope_) {
            f();
            return;
        }
        struct Leave {
            bool& inside;
            ~Leave() { inside = false; }
        } leave{in_scope_};
        in_scope_ = true;
        scope_.run(scope_.state, f);
    }
    void close() noexcept;

    boost::asio::io_context* io_;
    std::atomic<std::size_t> refs_{1};
    std::once_flag strand_made_;
    std::atomic<bool> strand_ready_{false};  // strand_ is made
    std::optional<Strand> strand_;
    std::atomic<bool> open_{true};
    std::atomic<bool> adopted_{false};
    std::atomic<bool> leaving_{false};  // see leave_here_if_spent
    StepScope scope_;                   // set by the calling thread before any job exists
    bool in_scope_ = false;             // the calling thread's alone
    std::chrono::steady_clock::time_point until_{};  // the drive's budget; the calling thread's alone
    std::mutex mutex_;  // guards held_ (and the closing of the lane)
    // Vectors, not deques: most lanes never queue a job, and an empty vector
    // costs no allocation. queue_ is a FIFO read from queue_head_.
    std::vector<UniqueFunction> queue_;  // posted by the calling thread: it runs them
    std::size_t queue_head_ = 0;
    std::vector<UniqueFunction> held_;   // from other threads: for the strand, once closed
};

// The executor of an operation started on a CallerLane: the lane while it is
// open, the lane's strand after. `inner` is the runtime's io_context executor
// and carries the executor's blocking and relationship properties (which the
// strand gets when work is handed to it); work tracking is kept by hand,
// since a tracked io_context executor is another type.
class LaneExecutor {
public:
    using Inner = boost::asio::io_context::executor_type;

    // Takes a reference to `lane`.
    LaneExecutor(CallerLane& lane, Inner inner, bool tracked = false) noexcept
        : lane_(&lane), inner_(inner), tracked_(tracked) {
        lane_->retain();
        if (tracked_) inner_.on_work_started();
    }
    LaneExecutor(const LaneExecutor& other) noexcept
        : lane_(other.lane_), inner_(other.inner_), tracked_(other.tracked_ && other.lane_ != nullptr) {
        if (lane_ == nullptr) return;
        lane_->retain();
        if (tracked_) inner_.on_work_started();
    }
    LaneExecutor(LaneExecutor&& other) noexcept
        : lane_(std::exchange(other.lane_, nullptr)), inner_(other.inner_), tracked_(std::exchange(other.tracked_, false)) {}
    LaneExecutor& operator=(const LaneExecutor& other) noexcept {
        if (this != &other) {
            LaneExecutor copy(other);
            swap(copy);
        }
        return *this;
    }
    LaneExecutor& operator=(LaneExecutor&& other) noexcept {
        if (this != &other) {
            LaneExecutor taken(std::move(other));
            swap(taken);
        }
        return *this;
    }
    ~LaneExecutor() {
        if (lane_ == nullptr) return;
        if (tracked_) inner_.on_work_finished();
        lane_->release();
    }

    boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
        return inner_.context();
    }
    boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t p) const noexcept {
        return boost::asio::query(inner_, p);
    }

    LaneExecutor require(boost::asio::execution::blocking_t::never_t p) const {
        return {*lane_, boost::asio::require(inner_, p), tracked_};
    }
    LaneExecutor require(boost::asio::execution::blocking_t::possibly_t p) const {
        return {*lane_, boost::asio::require(inner_, p), tracked_};
    }
    LaneExecutor require(boost::asio::execution::relationship_t::fork_t p) const {
        return {*lane_, boost::asio::require(inner_, p), tracked_};
    }
    LaneExecutor require(boost::asio::execution::relationship_t::continuation_t p) const {
        return {*lane_, boost::asio::require(inner_, p), tracked_};
    }
    LaneExecutor require(boost::asio::execution::outstanding_work_t::tracked_t) const { return {*lane_, inner_, true}; }
    LaneExecutor require(boost::asio::execution::outstanding_work_t::untracked_t) const {
        return {*lane_, inner_, false};
    }

    // See CallerLane::adopt.
    bool adopt_lane() const noexcept { return lane_ && lane_->adopt(); }
    // See CallerLane::take_scope.
    bool take_scope(StepScope scope) const noexcept { return lane_ && lane_->take_scope(scope); }

    template <class F>
    void execute(F f) const {
        const bool never = boost::asio::query(inner_, boost::asio::execution::blocking) ==
                           boost::asio::execution::blocking.never;
        if (lane_->offer(f, !never)) return;
        hand_over(std::move(f), never);
    }

    friend bool operator==(const LaneExecutor& a, const LaneExecutor& b) noexcept {
        return a.lane_ == b.lane_ && a.inner_ == b.inner_ && a.tracked_ == b.tracked_;
    }
    friend bool operator!=(const LaneExecutor& a, const LaneExecutor& b) noexcept { return !(a == b); }

private:
    void swap(LaneExecutor& other) noexcept {
        std::swap(lane_, other.lane_);
        std::swap(inner_, other.inner_);
        std::swap(tracked_, other.tracked_);
    }

    // To the lane's strand, with this executor's blocking and relationship,
    // inside the lane's scope if it has one.
    template <class F>
    void hand_over(F f, bool never) const {
        if (const StepScope scope = lane_->scope()) {
            to_strand([scope, f = std::move(f)]() mutable { scope.run(scope.state, f); }, never);
        } else {
            to_strand(std::move(f), never);
        }
    }
    template <class F>
    void to_strand(F f, bool never) const {
        const auto& strand = lane_->strand();
        const bool fork = boost::asio::query(inner_, boost::asio::execution::relationship) ==
                          boost::asio::execution::relationship.fork;
        namespace execution = boost::asio::execution;
        if (never) {
            if (fork) {
                boost::asio::require(strand, execution::blocking.never, execution::relationship.fork).execute(std::move(f));
            } else {
                boost::asio::require(strand, execution::blocking.never).execute(std::move(f));
            }
        } else if (fork) {
            boost::asio::require(strand, execution::relationship.fork).execute(std::move(f));
        } else {
            strand.execute(std::move(f));
        }
    }

    CallerLane* lane_;
    Inner inner_;
    bool tracked_;
};

}  // namespace vantiro::async::detail
