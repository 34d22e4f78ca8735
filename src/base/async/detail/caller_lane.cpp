#include "base/async/detail/caller_lane.hpp"

#include <algorithm>
#include <chrono>
#include <type_traits>
#include <utility>

#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/detail/thread_info_base.hpp>
#include <boost/asio/execution/blocking.hpp>

namespace vantiro::async::detail {

namespace asio = boost::asio;

// Held in place by an any_io_executor (whose own storage is three words),
// so that copying the executor around costs no allocation.
static_assert(sizeof(LaneExecutor) <= 3 * sizeof(void*) && std::is_nothrow_copy_constructible_v<LaneExecutor> &&
              std::is_nothrow_move_constructible_v<LaneExecutor>);

namespace {
// How long the calling thread runs an operation's steps before it leaves
// the rest to the runtime.
constexpr std::chrono::microseconds kDriveBudget{500};
// The lane that the calling thread drives, if any.
thread_local CallerLane* t_driving = nullptr;

// Asio recycles the memory of coroutine frames and queued handlers only on a
// thread that it knows to run its handlers: elsewhere each frame is a fresh
// allocation. The calling thread runs the operation's steps, so while it
// drives a lane it is made known to Asio with recycling memory of its own
// (kept for the thread's life, as a runner's is for its run). The key is no
// scheduler of any io_context, so Asio never takes the thread for one of its
// runners.
class RecyclingScope : asio::detail::thread_context {
public:
    RecyclingScope() : context_(this, memory()) {}

private:
    static asio::detail::thread_info_base& memory() {
        thread_local asio::detail::thread_info_base kept;
        return kept;
    }
    thread_call_stack::context context_;
};
}  // namespace

struct CallerLane::Spare {
    CallerLane* lane = nullptr;
    ~Spare() { delete lane; }
};

namespace {
thread_local CallerLane::Spare t_spare;
}  // namespace

CallerLane* CallerLane::open_on(asio::io_context& io) {
    CallerLane* lane = std::exchange(t_spare.lane, nullptr);
    if (lane == nullptr) return new CallerLane(io);
    // Closed with nothing queued or held, no strand, no executor left: what
    // a drive changes besides is reset here.
    lane->io_ = &io;
    lane->open_.store(true, std::memory_order_relaxed);
    lane->adopted_.store(false, std::memory_order_relaxed);
    lane->leaving_.store(false, std::memory_order_relaxed);
    lane->scope_ = {};
    lane->in_scope_ = false;
    return lane;
}

void CallerLane::keep_or_release(CallerLane* lane) noexcept {
    // One reference left, ours: no executor over the lane exists, and none
    // can be made from it.
    if (lane->refs_.load(std::memory_order_acquire) == 1 && !lane->strand_ready_.load(std::memory_order_acquire) &&
        t_spare.lane == nullptr) {
        t_spare.lane = lane;
        return;
    }
    lane->release();
}

bool CallerLane::driving_here() const noexcept { return t_driving == this; }

bool CallerLane::take_scope(StepScope scope) noexcept {
    if (!scope || scope_ || !driving_here() || !open_.load(std::memory_order_relaxed)) return false;
    scope_ = scope;
    return true;
}

bool CallerLane::leave_here_if_spent() noexcept {
    CallerLane* lane = t_driving;
    if (lane == nullptr || std::chrono::steady_clock::now() < lane->until_) return false;
    lane->leaving_.store(true, std::memory_order_relaxed);
    return true;
}

std::chrono::nanoseconds CallerLane::time_left_here() noexcept {
    CallerLane* lane = t_driving;
    if (lane == nullptr || !lane->open_.load(std::memory_order_acquire) || lane->leaving_.load(std::memory_order_relaxed)) {
        return {};
    }
    if (lane->queue_head_ != lane->queue_.size()) return {};
    {
        std::lock_guard lock(lane->mutex_);
        if (!lane->held_.empty()) return {};
    }
    return std::max(std::chrono::nanoseconds::zero(), lane->until_ - std::chrono::steady_clock::now());
}

void CallerLane::drive(asio::io_context& io, FunctionRef<void(const asio::any_io_executor&)> start,
                       FunctionRef<bool()> finished) {
    // The calling thread's reference; the executors over the lane hold theirs.
    struct Lane {
        CallerLane* lane;
        ~Lane() { keep_or_release(lane); }
    } held{open_on(io)};
    CallerLane& lane = *held.lane;
    RecyclingScope recycling;
    struct Leave {
        CallerLane& lane;
        CallerLane* saved;
        ~Leave() {
            t_driving = saved;
            lane.close();
        }
    } leave{lane, std::exchange(t_driving, &lane)};
    lane.until_ = std::chrono::steady_clock::now() + kDriveBudget;
    start(asio::any_io_executor(LaneExecutor(lane, asio::require(io.get_executor(), asio::execution::relationship.continuation))));
    lane.in_scope([&] { lane.run_queue(finished); });
}

const CallerLane::Strand& CallerLane::strand() {
    // A continuation strand: once the lane has closed, what one of the
    // operation's steps queues runs next on the same runtime thread, as on a
    // run's own strand. Once made, it is found with one load: every hand-over
    // of a closed lane asks for it, and std::call_once costs two thread-local
    // look-ups even when there is nothing left to do.
    if (strand_ready_.load(std::memory_order_acquire)) return *strand_;
    std::call_once(strand_made_, [this] {
        strand_.emplace(asio::make_strand(asio::require(io_->get_executor(), asio::execution::relationship.continuation)));
        strand_ready_.store(true, std::memory_order_release);
    });
    return *strand_;
}

void CallerLane::run_queue(FunctionRef<bool()> finished) {
    const auto until = until_;
    // Returns with the lane still open; drive closes it.
    for (;;) {
        if (finished() || leaving_.load(std::memory_order_relaxed) || std::chrono::steady_clock::now() >= until) {
            return;
        }
        if (queue_head_ == queue_.size()) return;
        UniqueFunction job = std::move(queue_[queue_head_++]);
        if (queue_head_ == queue_.size()) {
            queue_.clear();
            queue_head_ = 0;
        }
        job();
    }
}

void CallerLane::close() noexcept {
    // The strand runs the rest: what other threads handed in meanwhile, and
    // what the calling thread left when the operation finished or the budget
    // ran out (or a job threw). Handed over in order and before the lane
    // reads as closed, so that nothing a thread submits overtakes what it
    // submitted before; outside the lock, since handing over (or dropping,
    // on a runtime that has stopped) may submit more, which the next round
    // takes.
    for (;;) {
        std::vector<UniqueFunction> jobs;
        {
            std::lock_guard lock(mutex_);
            if (queue_head_ == queue_.size() && held_.empty()) {
                open_.store(false, std::memory_order_release);
                return;
            }
            jobs.reserve(queue_.size() - queue_head_ + held_.size());
            for (std::size_t i = queue_head_; i < queue_.size(); ++i) jobs.push_back(std::move(queue_[i]));
            for (auto& job : held_) jobs.push_back(std::move(job));
            queue_.clear();
            queue_head_ = 0;
            held_.clear();
        }
        const auto later = asio::require(strand(), asio::execution::blocking.never);
        if (const StepScope scope = scope_) {
            for (auto& job : jobs) later.execute([scope, job = std::move(job)]() mutable { scope.run(scope.state, job); });
        } else {
            for (auto& job : jobs) later.execute(std::move(job));
        }
    }
}

}  // namespace vantiro::async::detail

namespace vantiro::async {

bool scope_steps(const boost::asio::any_io_executor& executor, StepScope scope) noexcept {
    const auto* lane = executor.target<detail::LaneExecutor>();
    return lane != nullptr && lane->take_scope(scope);
}

}  // namespace vantiro::async
