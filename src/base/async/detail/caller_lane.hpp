#pragma once
// CallerLane: lets a thread outside every runtime run the first steps of a
// block_on operation itself, instead of waking a runner for them and then
// being woken back.
//
// The operation gets an executor (LaneExecutor) over a fresh strand of the
// target runtime. While the calling thread drives the lane, what the calling
// thread submits to that executor runs there: a dispatch at once (as a strand
// runs a dispatch from inside itself), a post after the step under way. The
// lane closes once the calling thread has nothing left of it to run (or the
// operation has finished, or the drive's budget is spent); from then on the
// executor hands everything to the strand, and the runtime's runners take
// over. What other threads submit while the lane is open (the completion of
// something the operation waits for) is held until it closes and then goes
// to the strand: whatever the operation waited on resumes it on a runner. An
// operation that never waits thus completes on the calling thread with no
// hand-off at all, and one that waits costs the one wake-up of the caller.
//
// Work submitted to the lane's executor never runs concurrently, open or
// closed: while the lane is open only the calling thread runs it, and the
// strand sees none of it before the lane has closed.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include "base/async/detail/function_ref.hpp"
#include "base/async/detail/unique_function.hpp"

namespace vantiro::async::detail {

class CallerLane {
public:
    // Opens a lane on the calling thread, runs `start` with the lane's
    // executor over `strand`, then runs what lands on the lane until it is
    // empty, the operation is `finished` (what it left running, such as a
    // task it spawned on its own executor, is not the caller's to run) or
    // kDriveBudget has passed (the caller then waits as usual, and notices
    // its signals); it then closes the lane, handing what is left to the
    // strand. What `start` or a job throws propagates once the lane is closed.
    static void drive(boost::asio::any_io_executor strand,
                      FunctionRef<void(const boost::asio::any_io_executor&)> start, FunctionRef<bool()> finished);

    // Takes `job` when the lane is open: from the calling thread, runs it
    // now when it may run in place (`may_run_now`), else queues it; from
    // another thread, holds it for the strand. False once the lane is closed.
    template <class F>
    bool offer(F& job, bool may_run_now) {
        if (!open_.load(std::memory_order_acquire)) return false;
        const bool here = driving_here();
        if (here && may_run_now && !leaving_.load(std::memory_order_relaxed)) {
            std::move(job)();
            return true;
        }
        std::lock_guard lock(mutex_);
        if (!open_.load(std::memory_order_relaxed)) return false;
        (here ? queue_ : held_).emplace_back(std::move(job));
        return true;
    }

    // Called on a thread that drives a lane, before a call that may block:
    // false for the lane's first such call, which the calling thread waits
    // for (a run of one such node then completes without waking the caller
    // back); from the second on, true, and the lane takes no more of the
    // thread's work once the step under way has returned: the rest goes to
    // the strand (the runtime's runners). False on any other thread.
    static bool leave_here_for_call() noexcept;

    // Called on a thread that drives a lane, between two steps of a long
    // operation that never waits: once the drive's budget is spent, true,
    // and as above the rest goes to the strand. False on any other thread.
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

private:
    bool driving_here() const noexcept;
    void run_queue(FunctionRef<bool()> finished);
    void close_to(const boost::asio::any_io_executor& strand) noexcept;

    std::atomic<bool> open_{true};
    std::atomic<bool> adopted_{false};
    std::atomic<bool> leaving_{false};  // see leave_here_for_call
    bool called_ = false;               // the calling thread's alone
    std::chrono::steady_clock::time_point until_{};  // the drive's budget; the calling thread's alone
    std::mutex mutex_;
    // Vectors, not deques: most lanes never queue a job, and an empty vector
    // costs no allocation. queue_ is a FIFO read from queue_head_.
    std::vector<UniqueFunction> queue_;  // posted by the calling thread: it runs them
    std::size_t queue_head_ = 0;
    std::vector<UniqueFunction> held_;   // from other threads: for the strand, once closed
};

// The executor of an operation started on a CallerLane: the lane while it is
// open, the strand (`inner`) after.
class LaneExecutor {
public:
    LaneExecutor(std::shared_ptr<CallerLane> lane, boost::asio::any_io_executor inner, bool never) noexcept
        : lane_(std::move(lane)), inner_(std::move(inner)), never_(never) {}

    boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
        return boost::asio::query(inner_, boost::asio::execution::context);
    }
    boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) const noexcept {
        return never_ ? boost::asio::execution::blocking_t(boost::asio::execution::blocking.never)
                      : boost::asio::execution::blocking_t(boost::asio::execution::blocking.possibly);
    }

    LaneExecutor require(boost::asio::execution::blocking_t::never_t p) const {
        return {lane_, boost::asio::require(inner_, p), true};
    }
    LaneExecutor require(boost::asio::execution::blocking_t::possibly_t p) const {
        return {lane_, boost::asio::prefer(inner_, p), false};
    }
    // Work tracking and the relationship pass through to the strand.
    template <class Property>
        requires(std::is_same_v<Property, boost::asio::execution::outstanding_work_t::tracked_t> ||
                 std::is_same_v<Property, boost::asio::execution::outstanding_work_t::untracked_t> ||
                 std::is_same_v<Property, boost::asio::execution::relationship_t::fork_t> ||
                 std::is_same_v<Property, boost::asio::execution::relationship_t::continuation_t>)
    LaneExecutor require(const Property& p) const {
        return {lane_, boost::asio::prefer(inner_, p), never_};
    }

    // See CallerLane::adopt.
    bool adopt_lane() const noexcept { return lane_ && lane_->adopt(); }

    template <class F>
    void execute(F f) const {
        if (lane_ && lane_->offer(f, !never_)) return;
        inner_.execute(std::move(f));
    }

    friend bool operator==(const LaneExecutor& a, const LaneExecutor& b) noexcept {
        return a.lane_ == b.lane_ && a.inner_ == b.inner_ && a.never_ == b.never_;
    }
    friend bool operator!=(const LaneExecutor& a, const LaneExecutor& b) noexcept { return !(a == b); }

private:
    std::shared_ptr<CallerLane> lane_;
    boost::asio::any_io_executor inner_;
    bool never_ = false;
};

}  // namespace vantiro::async::detail
