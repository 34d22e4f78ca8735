#pragma once
// WorkerCrew: a bounded crew of worker coroutines that runs batches of jobs,
// one batch after the other.
//
// A batch's jobs are taken in list order by at most as many workers as the
// batch may run at once (its job count, bounded by `max_workers`); a worker
// runs each job in place, so a job that never waits costs no operation of its
// own, and the workers live as long as the crew, so a series of one-job
// batches starts one worker, not one per job. All of them run on the crew's
// executor, interleaved at their waits. Each job holds a permit of the given
// semaphore from before it starts until its end has been recorded; a worker
// that goes on with another job keeps its permit when nobody waits for one.
//
// What a job does is the subclass's, as a series of steps: begin_job and
// resume_job run the synchronous parts and hand the worker what it awaits in
// between, which it awaits itself (a job costs no coroutine of its own).
// A wait is either one of the job's own operations or a call that is not to
// hold the crew up once the crew gives up on it: take_over_calls() (for
// example when the owner's cancellation fires) then takes every such job over:
// a fresh worker finishes it (finish_taken) and goes on with the batch, and
// the old worker is left behind with its call, cancelled best effort; it
// touches nothing of the crew's owner afterwards. When the batch's wait is
// cancelled, the calls are left behind the same way, every other busy worker
// is cancelled, and the wait ends once they all have.
//
// The first exception thrown by a job (in list order) is kept per batch and
// rethrown by rethrow_batch_error().
//
// Thread-safety: start_batch, wait_batch, take_over_calls and close run on the
// crew's executor; the crew's own state is guarded by its mutex.
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/async/semaphore.hpp"

namespace vantiro::async {

// What every crew shares, whatever its calls return; see WorkerCrew below.
class WorkerCrewBase : public std::enable_shared_from_this<WorkerCrewBase> {
public:
    // One worker of the crew; a subclass may carry per-worker state (see
    // make_worker). Shared by the crew and the worker's coroutine.
    class Worker {
    public:
        Worker() = default;
        Worker(const Worker&) = delete;
        Worker& operator=(const Worker&) = delete;
        virtual ~Worker() = default;

        // The call of `job` that the crew may take over starts now.
        void enter_call(std::size_t job) noexcept { call_.store(job, std::memory_order_release); }
        // The call has returned; false when the job was taken over meanwhile
        // (the call was left behind): the worker then ends at once, touching
        // nothing of the crew's owner.
        bool leave_call() noexcept {
            std::size_t job = call_.load(std::memory_order_acquire);
            return job != kTaken && call_.compare_exchange_strong(job, kNoCall, std::memory_order_acq_rel);
        }

    private:
        friend class WorkerCrewBase;
        static constexpr std::size_t kNoCall = static_cast<std::size_t>(-1);
        static constexpr std::size_t kTaken = kNoCall - 1;
        using Parked = typename boost::asio::async_result<boost::asio::use_awaitable_t<>, void(bool)>::handler_type;

        // The job of the call under way, now the crew's; nothing when there is
        // none. The worker and the crew settle who owns the job with one
        // exchange. Under the crew's lock.
        std::optional<std::size_t> take_call() noexcept;

        boost::asio::cancellation_signal signal_;
        // The job whose call is under way, kNoCall, or kTaken once the crew
        // has taken that job over.
        std::atomic<std::size_t> call_{kNoCall};
        // Under the crew's lock:
        bool busy_ = false;  // between taking a job and reporting it
        bool left_behind_ = false;
        std::optional<Parked> parked_;  // waiting for a job
    };

    WorkerCrewBase(boost::asio::any_io_executor ex, Semaphore& permits, std::size_t max_workers);
    WorkerCrewBase(const WorkerCrewBase&) = delete;
    WorkerCrewBase& operator=(const WorkerCrewBase&) = delete;
    virtual ~WorkerCrewBase() = default;

    // Starts a batch of `count` jobs (the previous one has ended), whose
    // workers run them inline until each one waits. True when every job has
    // already ended.
    bool start_batch(std::size_t count);
    // Waits until every job of the batch has ended. When the wait is
    // cancelled, the calls under way are left behind, the other jobs are
    // cancelled and awaited, and operation_aborted is thrown.
    boost::asio::awaitable<void> wait_batch();
    // Once the batch has ended: rethrows the first exception of a job, in list order.
    void rethrow_batch_error();
    // Takes every call under way over (see above); nothing once the batch's
    // wait was cancelled or the crew closed.
    void take_over_calls();
    // No more batches: idle workers end at once, the others after their job.
    void close();

protected:
    // A new worker (a subclass's, with its own state).
    virtual std::shared_ptr<Worker> make_worker() { return std::make_shared<Worker>(); }
    // Ends job `job`, whose call was taken over, on a fresh worker.
    virtual boost::asio::awaitable<void> finish_taken(std::size_t job) = 0;
    // Starts the coroutine of worker `w` (see WorkerCrew::work).
    virtual void launch(std::shared_ptr<Worker> w, std::optional<std::size_t> takeover) = 0;

    using Parked = Worker::Parked;
    // The batch's waiter: no error when the batch ended, operation_aborted
    // when it was dropped.
    using BatchWaiter =
        typename boost::asio::async_result<boost::asio::use_awaitable_t<>, void(boost::system::error_code)>::handler_type;
    struct Next {
        bool stop = false;               // the batch was dropped: the worker ends
        std::optional<std::size_t> job;  // the worker's next job
    };

    // For the worker coroutines:
    const boost::asio::any_io_executor& executor() const noexcept { return ex_; }
    static boost::asio::cancellation_slot slot_of(Worker& w) noexcept { return w.signal_.slot(); }
    Semaphore& permits() noexcept { return permits_; }
    // The permit slot of job `job`, the job's alone until job_done.
    Semaphore::Permit& job_permit(std::size_t job) noexcept { return job_permits_[job]; }
    // Parks the worker until there is a job (true) or the crew closed (false).
    boost::asio::awaitable<bool> park(std::shared_ptr<Worker> self);
    std::optional<std::size_t> take_job(Worker& self);
    // Records the end of `job`; `carry`, when given, receives the job's permit
    // instead of the semaphore, and the worker's next job is taken at once.
    Next job_done(Worker& self, std::size_t job, std::exception_ptr error, Semaphore::Permit* carry = nullptr);
    void worker_gone(const Worker& self);

private:
    void spawn_worker(std::optional<std::size_t> takeover);
    void drop();
    // With the lock held: the batch waiter when the batch (or its drop) is over.
    std::optional<BatchWaiter> finished_waiter_locked();
    void park_initiate(std::shared_ptr<Worker> self, Parked handler);
    void wait_batch_initiate(BatchWaiter handler);

    boost::asio::any_io_executor ex_;
    Semaphore& permits_;
    const std::size_t max_workers_;
    std::mutex mutex_;
    // Guarded by mutex_:
    std::vector<std::shared_ptr<Worker>> workers_;  // neither left behind nor ended
    // Per job: its permit, kept here so that a job taken over during its call
    // still gives it back.
    std::vector<Semaphore::Permit> job_permits_;
    std::vector<std::exception_ptr> errors_;
    // Some job of the batch recorded an error (written under the mutex).
    std::atomic<bool> batch_failed_{false};
    std::size_t job_count_ = 0;
    std::size_t next_ = 0;
    std::size_t remaining_ = 0;
    bool dropping_ = false;
    bool closed_ = false;
    std::optional<BatchWaiter> batch_waiter_;
};

// A crew whose jobs' calls yield `CallResult`.
template <class CallResult>
class WorkerCrew : public WorkerCrewBase {
public:
    using WorkerCrewBase::WorkerCrewBase;

    // What the worker awaits next for its job: one of the job's own
    // operations, or a call that the crew may take over.
    struct Wait {
        std::optional<boost::asio::awaitable<void>> step;
        std::optional<boost::asio::awaitable<CallResult>> call;
    };

protected:
    // Starts job `job` of the batch on `worker`, holding its permit: the
    // first wait, or nothing when the job has ended already.
    virtual std::optional<Wait> begin_job(Worker& worker, std::size_t job) = 0;
    // Goes on with job `job` once its last wait is over, with the call's value
    // or the wait's exception: the next wait, or nothing when the job has
    // ended. An exception thrown by either fails the job.
    virtual std::optional<Wait> resume_job(Worker& worker, std::size_t job, std::optional<CallResult>&& value,
                                           std::exception_ptr error) = 0;

private:
    // The completion of a worker's coroutine: it keeps the worker, whose
    // signal cancels the coroutine's current wait, while the coroutine runs.
    // It names the signal's slot itself and has no executor of its own, so
    // co_spawn passes a cancellation on to the coroutine at once. (With an
    // executor, co_spawn would dispatch the passing-on to it, holding a bare
    // pointer into the slot; when that runs after the worker has ended, as
    // it does when the crew cancels from outside the executor's own turn,
    // the slot is gone.) The crew emits the signal on its executor only,
    // which is where the coroutine's waits expect it.
    struct Ended {
        std::shared_ptr<Worker> worker;
        boost::asio::cancellation_slot slot;
        using cancellation_slot_type = boost::asio::cancellation_slot;
        cancellation_slot_type get_cancellation_slot() const noexcept { return slot; }
        void operator()(std::exception_ptr) const noexcept {}
    };

    void launch(std::shared_ptr<Worker> w, std::optional<std::size_t> takeover) final {
        auto crew = std::static_pointer_cast<WorkerCrew>(shared_from_this());
        auto slot = slot_of(*w);
        // Starts at once: the worker runs inline until its first wait.
        boost::asio::co_spawn(executor(), work(std::move(crew), w, takeover), Ended{w, slot});
    }

    static boost::asio::awaitable<void> work(std::shared_ptr<WorkerCrew> crew, std::shared_ptr<Worker> self,
                                             std::optional<std::size_t> takeover);
};

template <class CallResult>
boost::asio::awaitable<void> WorkerCrew<CallResult>::work(std::shared_ptr<WorkerCrew> crew,
                                                          std::shared_ptr<Worker> self,
                                                          std::optional<std::size_t> takeover) {
    struct Gone {
        WorkerCrew& crew;
        const Worker& self;
        ~Gone() { crew.worker_gone(self); }
    } gone{*crew, *self};
    if (takeover) {
        const std::size_t job = *takeover;
        std::exception_ptr error;
        try {
            auto finish = crew->finish_taken(job);
            co_await std::move(finish);
        } catch (...) {
            error = std::current_exception();
        }
        if (crew->job_done(*self, job, std::move(error)).stop) co_return;
    }
    // The permit of the job just ended while this worker takes the next one:
    // kept when nobody waits for a permit, which is what giving it back and
    // taking one again would come to.
    Semaphore::Permit carry;
    Semaphore& permits = crew->permits();
    std::optional<std::size_t> job = crew->take_job(*self);
    for (;;) {
        if (!job) {
            carry.release();
            bool go = false;
            try {
                auto park = crew->park(self);
                go = co_await std::move(park);
            } catch (...) {
                go = false;
            }
            if (!go) co_return;
            job = crew->take_job(*self);
            continue;
        }
        std::exception_ptr error;
        try {
            // The permit is held through all of the job's bookkeeping, on
            // every path.
            Semaphore::Permit& slot = crew->job_permit(*job);
            if (carry && !permits.has_waiters()) {
                slot = std::move(carry);
            } else if (carry.release(); auto free = permits.try_acquire()) {
                slot = std::move(*free);
            } else {
                auto acquire = permits.acquire();
                slot = co_await std::move(acquire);
            }
            std::optional<Wait> wait = crew->begin_job(*self, *job);
            while (wait) {
                std::optional<CallResult> value;
                std::exception_ptr failed;
                if (wait->call) {
                    // In place, on this worker's operation: should the crew
                    // take the job over while the call waits, this worker is
                    // left behind with the call.
                    self->enter_call(*job);
                    try {
                        value.emplace(co_await std::move(*wait->call));
                    } catch (...) {
                        failed = std::current_exception();
                    }
                    if (!self->leave_call()) co_return;  // the job is someone else's now
                } else {
                    try {
                        co_await std::move(*wait->step);
                    } catch (...) {
                        failed = std::current_exception();
                    }
                }
                wait = crew->resume_job(*self, *job, std::move(value), std::move(failed));
            }
        } catch (...) {
            error = std::current_exception();
            carry.release();
        }
        const Next next = crew->job_done(*self, *job, std::move(error), &carry);
        if (next.stop) co_return;
        job = next.job;
    }
}

}  // namespace vantiro::async
