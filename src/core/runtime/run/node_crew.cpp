// The workers that run a run's node executions.
//
// A level's jobs are taken in list order by at most as many workers as the
// level may run at once (its job count, bounded by the node permits); a
// worker runs each job in place, so a node call that never waits costs no
// operation of its own, and the workers live for the whole run, so a chain
// of levels spawns one worker, not one per node. All of them run on the
// run's executor, interleaved at their waits.
//
// A node call without a time limit runs on its worker's own operation. When
// the run's token fires while such a call waits, the crew takes the job over
// (a fresh worker does its cancellation bookkeeping and goes on with the
// level) and the old worker is left behind with the call, cancelled best
// effort: a call that ignores cancellation (a Python callable busy on another
// thread) never holds the run up. When the level loop itself is dropped, the
// calls are left behind the same way and every other worker is cancelled and
// awaited, so nothing that may touch the run outlives it.
#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/runtime/run/node_execution.hpp"

// GCC 12 misreads the paired operator new/delete of Asio's coroutine frames
// in some coroutines of this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vantiro::core {

namespace asio = boost::asio;

namespace {

// The handler of a coroutine parked in one of the crew's waits.
template <class... Args>
using Parked = typename asio::async_result<asio::use_awaitable_t<>, void(Args...)>::handler_type;

// Resumes a parked coroutine later, never inside the caller.
template <class Handler, class... Args>
void resume_later(Handler handler, Args... args) {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, asio::append(std::move(handler), std::move(args)...));
}

}  // namespace

class NodeCrew : public std::enable_shared_from_this<NodeCrew> {
public:
    NodeCrew(RunContext& run, asio::any_io_executor ex) : run_(run), ex_(std::move(ex)) {}
    NodeCrew(const NodeCrew&) = delete;
    NodeCrew& operator=(const NodeCrew&) = delete;

    // Takes over the calls in flight whenever the run's token fires.
    void watch_token();
    // The level loop has ended: idle workers end, the token is let go.
    void close();
    bool start_level(std::vector<NodeJob>& jobs);
    asio::awaitable<void> wait_level();
    std::optional<RuntimeFailure> level_failure();

private:
    static constexpr std::size_t kNoCall = static_cast<std::size_t>(-1);
    static constexpr std::size_t kTaken = kNoCall - 1;

    struct Worker {
        asio::cancellation_signal signal;
        // The job whose node call is under way, kNoCall, or kTaken once the
        // crew has taken that job over; the worker and the crew settle who
        // owns the job with one exchange.
        std::atomic<std::size_t> call{kNoCall};
        bool busy = false;  // between taking a job and reporting it
        bool left_behind = false;
        std::optional<Parked<bool>> parked;  // waiting for a job
        // What the worker's nodes see of their run; borrowed by one call at a
        // time, and kept by a call that is left behind.
        ExecutionContext context;

        // The node call of `job` starts now, on this worker's operation.
        void enter_call(std::size_t job) noexcept { call.store(job, std::memory_order_release); }
        // The call has returned; false when the job was taken over meanwhile
        // (the call was left behind): the worker then touches nothing of the run.
        bool leave_call() noexcept {
            std::size_t job = call.load(std::memory_order_acquire);
            return job != kTaken && call.compare_exchange_strong(job, kNoCall, std::memory_order_acq_rel);
        }
        // The job of the call under way, now the crew's; nothing when there is none.
        std::optional<std::size_t> take_call() noexcept {
            std::size_t job = call.load(std::memory_order_acquire);
            if (job >= kTaken || !call.compare_exchange_strong(job, kTaken, std::memory_order_acq_rel)) {
                return std::nullopt;
            }
            left_behind = true;
            return job;
        }
    };

    static asio::awaitable<void> work(std::shared_ptr<NodeCrew> crew, std::shared_ptr<Worker> self,
                                      std::shared_ptr<const Workflow> keep, std::optional<std::size_t> takeover);
    void spawn_worker(std::optional<std::size_t> takeover);
    std::optional<std::size_t> take_job(Worker& self);
    struct Next {
        bool stop = false;               // the level was dropped: the worker ends
        std::optional<std::size_t> job;  // the worker's next job
    };
    // Records the end of `job`; `carry`, when given, receives the job's permit
    // instead of the semaphore, and the worker's next job is taken at once.
    Next job_done(Worker& self, std::size_t job, std::optional<RuntimeFailure> failure, std::exception_ptr error,
                  async::Semaphore::Permit* carry = nullptr);
    void worker_gone(const Worker& self);
    void take_over_calls();
    void drop();
    // With the lock held: the level waiter when the level (or its drop) is over.
    std::optional<Parked<bool>> finished_waiter_locked();

    template <class Token>
    auto async_park(std::shared_ptr<Worker> self, Token&& token) {
        return asio::async_initiate<Token, void(bool)>(
            [this](auto handler, std::shared_ptr<Worker> w) {
                std::unique_lock lock(mutex_);
                if (closed_ || (!dropping_ && next_ < jobs_.size())) {
                    const bool go = !closed_;
                    lock.unlock();
                    resume_later(std::move(handler), go);
                    return;
                }
                w->parked.emplace(std::move(handler));
            },
            token, std::move(self));
    }

    template <class Token>
    auto async_wait_level(Token&& token) {
        return asio::async_initiate<Token, void(bool)>(
            [this](auto handler) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                std::unique_lock lock(mutex_);
                if (remaining_ == 0) {
                    lock.unlock();
                    resume_later(std::move(handler), true);
                    return;
                }
                level_waiter_.emplace(std::move(handler));
                if (slot.is_connected()) {
                    slot.assign([weak = weak_from_this()](asio::cancellation_type type) {
                        if (type == asio::cancellation_type::none) return;
                        if (auto crew = weak.lock()) crew->drop();
                    });
                }
            },
            token);
    }

    RunContext& run_;  // touched only by workers that were not left behind
    asio::any_io_executor ex_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Worker>> workers_;  // neither left behind nor ended
    std::vector<NodeJob> jobs_;
    std::vector<JobSlot> slots_;
    std::vector<std::optional<RuntimeFailure>> results_;
    std::vector<std::exception_ptr> errors_;
    std::size_t next_ = 0;
    std::size_t remaining_ = 0;
    bool dropping_ = false;
    bool closed_ = false;
    std::optional<Parked<bool>> level_waiter_;  // true: the level ended; false: it was dropped
    async::CancellationToken::Registration registration_;
};

void NodeCrew::watch_token() {
    registration_ = run_.token.on_cancel([weak = weak_from_this()] {
        auto crew = weak.lock();
        if (!crew) return;
        // Fired on any thread: the takeover runs on the run's executor.
        auto ex = crew->ex_;
        asio::post(ex, [crew = std::move(crew)] { crew->take_over_calls(); });
    });
}

void NodeCrew::close() {
    std::vector<Parked<bool>> idle;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (auto& w : workers_) {
            if (w->parked) {
                idle.push_back(std::move(*w->parked));
                w->parked.reset();
            }
        }
    }
    registration_.reset();
    for (auto& h : idle) resume_later(std::move(h), false);
}

void NodeCrew::spawn_worker(std::optional<std::size_t> takeover) {
    auto w = std::make_shared<Worker>();
    fill_run_context(w->context, run_);
    w->busy = takeover.has_value();
    {
        std::lock_guard lock(mutex_);
        workers_.push_back(w);
    }
    auto slot = w->signal.slot();
    // Starts at once: the worker runs inline until its first wait.
    asio::co_spawn(ex_, work(shared_from_this(), w, run_.workflow, takeover),
                   asio::bind_cancellation_slot(slot, [w](std::exception_ptr) {}));
}

std::optional<std::size_t> NodeCrew::take_job(Worker& self) {
    std::lock_guard lock(mutex_);
    if (closed_ || dropping_ || next_ >= jobs_.size()) return std::nullopt;
    self.busy = true;
    return next_++;
}

std::optional<Parked<bool>> NodeCrew::finished_waiter_locked() {
    if (!level_waiter_) return std::nullopt;
    bool done = remaining_ == 0;
    if (!done && dropping_) {
        done = std::none_of(workers_.begin(), workers_.end(), [](const auto& w) { return w->busy; });
    }
    if (!done) return std::nullopt;
    std::optional<Parked<bool>> waiter(std::move(level_waiter_));
    level_waiter_.reset();
    return waiter;
}

NodeCrew::Next NodeCrew::job_done(Worker& self, std::size_t job, std::optional<RuntimeFailure> failure,
                                  std::exception_ptr error, async::Semaphore::Permit* carry) {
    async::Semaphore::Permit permit;
    std::optional<Parked<bool>> waiter;
    bool dropped = false;
    Next next;
    {
        std::lock_guard lock(mutex_);
        permit = std::move(slots_[job].permit);
        results_[job] = std::move(failure);
        errors_[job] = std::move(error);
        self.busy = false;
        --remaining_;
        dropped = dropping_;
        if (!dropped) {
            if (auto w = finished_waiter_locked()) waiter.emplace(std::move(*w));
            if (carry != nullptr && !closed_ && next_ < jobs_.size()) {
                self.busy = true;
                next.job = next_++;
            }
        }
        next.stop = dropped;
    }
    if (carry != nullptr && !dropped) {
        *carry = std::move(permit);
    } else {
        permit.release();
    }
    if (waiter) resume_later(std::move(*waiter), true);
    // A dropped level is accounted for once the worker has ended.
    return next;
}

void NodeCrew::worker_gone(const Worker& self) {
    std::optional<Parked<bool>> waiter;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(workers_.begin(), workers_.end(), [&](const auto& w) { return w.get() == &self; });
        if (it != workers_.end()) workers_.erase(it);
        if (dropping_) {
            if (auto w = finished_waiter_locked()) waiter.emplace(std::move(*w));
        }
    }
    if (waiter) resume_later(std::move(*waiter), false);
}

void NodeCrew::take_over_calls() {
    std::vector<std::pair<std::shared_ptr<Worker>, std::size_t>> taken;
    {
        std::lock_guard lock(mutex_);
        if (closed_ || dropping_) return;
        for (auto& w : workers_) {
            if (auto job = w->take_call()) taken.emplace_back(w, *job);
        }
        std::erase_if(workers_, [](const auto& w) { return w->left_behind; });
    }
    for (auto& [w, job] : taken) {
        // Best effort: a cooperative call stops at its current wait.
        w->signal.emit(asio::cancellation_type::terminal);
        spawn_worker(job);
    }
}

void NodeCrew::drop() {
    std::vector<std::shared_ptr<Worker>> cancelled;
    std::vector<async::Semaphore::Permit> permits;
    std::optional<Parked<bool>> waiter;
    {
        std::lock_guard lock(mutex_);
        if (dropping_ || closed_) return;
        dropping_ = true;
        for (auto& w : workers_) {
            if (auto job = w->take_call()) {
                // Left behind with its call; its job ends here, permit and all.
                w->busy = false;
                permits.push_back(std::move(slots_[*job].permit));
                cancelled.push_back(w);
            } else if (w->busy) {
                cancelled.push_back(w);
            }
        }
        std::erase_if(workers_, [](const auto& w) { return w->left_behind; });
        if (auto w = finished_waiter_locked()) waiter.emplace(std::move(*w));
    }
    permits.clear();
    for (auto& w : cancelled) w->signal.emit(asio::cancellation_type::terminal);
    if (waiter) resume_later(std::move(*waiter), false);
}

asio::awaitable<void> NodeCrew::work(std::shared_ptr<NodeCrew> crew, std::shared_ptr<Worker> self,
                                     std::shared_ptr<const Workflow> keep, std::optional<std::size_t> takeover) {
    (void)keep;  // keeps the nodes alive for a call that is left behind
    struct Gone {
        NodeCrew& crew;
        const Worker& self;
        ~Gone() { crew.worker_gone(self); }
    } gone{*crew, *self};
    RunContext& run = crew->run_;
    if (takeover) {
        const std::size_t job = *takeover;
        const NodeJob& taken = crew->jobs_[job];
        std::optional<RuntimeFailure> failure = node_cancellation_failure(run, run.workflow->node(taken.index).node_id);
        std::exception_ptr error;
        try {
            auto finish = NodeExecution::finish_left_behind(run, taken, crew->slots_[job], *failure);
            co_await std::move(finish);
        } catch (...) {
            error = std::current_exception();
        }
        if (crew->job_done(*self, job, std::move(failure), std::move(error)).stop) co_return;
    }
    // The permit of the job just ended while this worker takes the next one:
    // kept when nobody waits for a permit, which is what giving it back and
    // taking one again would come to.
    async::Semaphore::Permit carry;
    async::Semaphore& permits = run.env.node_semaphore();
    std::optional<std::size_t> job = crew->take_job(*self);
    for (;;) {
        if (!job) {
            carry.release();
            bool go = false;
            try {
                auto park = crew->async_park(self, asio::use_awaitable);
                go = co_await std::move(park);
            } catch (...) {
                go = false;
            }
            if (!go) co_return;
            job = crew->take_job(*self);
            continue;
        }
        std::optional<RuntimeFailure> failure;
        std::exception_ptr error;
        try {
            // The permit is held through all of the job's bookkeeping, on every
            // path; it lives in the slot so that a job taken over during its
            // call still gives it back.
            JobSlot& slot = crew->slots_[*job];
            if (carry && permits.waiters() == 0) {
                slot.permit = std::move(carry);
            } else if (carry.release(); auto free = permits.try_acquire()) {
                slot.permit = std::move(*free);
            } else {
                auto acquire = permits.acquire();
                slot.permit = co_await std::move(acquire);
            }
            NodeExecution execution(run, crew->jobs_[*job], slot, self->context);
            if (execution.admit()) {
                if (execution.records_start()) {
                    auto start = execution.record_start();
                    co_await std::move(start);
                }
                execution.prepare();
                bool cached = false;
                if (execution.looks_up()) {
                    auto lookup = execution.answer_from_cache();
                    cached = co_await std::move(lookup);
                }
                if (!cached && execution.check_inputs()) {
                    // (A node whose token fired before its call ends with
                    // nothing to call: start_call() gives no call.)
                    if (execution.timed()) {
                        auto timed = execution.call_timed();
                        co_await std::move(timed);
                    } else if (auto call = execution.start_call()) {
                        // In place, on this worker's operation: should the run
                        // be cancelled (or the level dropped) while the call
                        // waits, the crew takes the job over and leaves this
                        // worker behind with the call.
                        std::optional<NodeResult> result;
                        std::exception_ptr call_error;
                        self->enter_call(*job);
                        try {
                            result.emplace(co_await std::move(*call));
                        } catch (...) {
                            call_error = std::current_exception();
                        }
                        if (!self->leave_call()) co_return;  // the job is someone else's now; so is the run
                        execution.settle(std::move(result), call_error);
                    }
                    if (execution.completion_waits()) {
                        auto complete = execution.complete_recorded();
                        co_await std::move(complete);
                    } else {
                        execution.complete();
                    }
                }
            }
            failure = execution.take_failure();
        } catch (...) {
            error = std::current_exception();
            carry.release();
        }
        const Next next = crew->job_done(*self, *job, std::move(failure), std::move(error), &carry);
        if (next.stop) co_return;
        job = next.job;
    }
}

bool NodeCrew::start_level(std::vector<NodeJob>& jobs) {
    const std::size_t count = jobs.size();
    {
        std::lock_guard lock(mutex_);
        jobs_.swap(jobs);
        jobs.clear();
        slots_.clear();
        slots_.resize(count);
        results_.assign(count, std::nullopt);
        errors_.assign(count, nullptr);
        next_ = 0;
        remaining_ = count;
    }
    // As many workers as the level may run at once; each one woken (or
    // started) runs inline until it waits, so none is added while the ones
    // at work still find jobs.
    const std::size_t wanted = std::min(count, run_.env.node_permits());
    for (;;) {
        std::optional<Parked<bool>> idle;
        {
            std::lock_guard lock(mutex_);
            if (next_ >= jobs_.size() || dropping_) break;
            for (auto& w : workers_) {
                if (w->parked) {
                    idle.emplace(std::move(*w->parked));
                    w->parked.reset();
                    break;
                }
            }
            if (!idle && workers_.size() >= wanted) break;
        }
        if (idle) {
            // The worker's executor is the one running this code: resumed
            // in place, without a round trip through the scheduler.
            std::move(*idle)(true);
        } else {
            spawn_worker(std::nullopt);
        }
    }
    std::lock_guard lock(mutex_);
    return remaining_ == 0;
}

asio::awaitable<void> NodeCrew::wait_level() {
    auto wait = async_wait_level(asio::use_awaitable);
    const bool ended = co_await std::move(wait);
    if (!ended) throw boost::system::system_error(asio::error::operation_aborted);
}

std::optional<RuntimeFailure> NodeCrew::level_failure() {
    std::lock_guard lock(mutex_);
    for (auto& e : errors_) {
        if (e) std::rethrow_exception(e);
    }
    for (auto& r : results_) {
        if (r) return std::move(r);
    }
    return std::nullopt;
}

bool start_level_jobs(RunContext& run, std::vector<NodeJob>& jobs, const asio::any_io_executor& ex) {
    if (!run.crew) {
        run.crew = std::make_shared<NodeCrew>(run, ex);
        run.crew->watch_token();
    }
    return run.crew->start_level(jobs);
}

asio::awaitable<void> wait_level_jobs(RunContext& run) { return run.crew->wait_level(); }

std::optional<RuntimeFailure> level_failure(RunContext& run) { return run.crew->level_failure(); }

void close_node_crew(RunContext& run) {
    if (!run.crew) return;
    run.crew->close();
    run.crew.reset();
}

}  // namespace vantiro::core
