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
// What a job does is the subclass's (run_job). A job may make a call that is
// not to hold the crew up once the crew gives up on it: the job brackets such
// a call with Worker::enter_call / leave_call. take_over_calls() (for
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
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/async/semaphore.hpp"

namespace vantiro::async {

class WorkerCrew : public std::enable_shared_from_this<WorkerCrew> {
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
        // (the call was left behind): the job then ends at once, touching
        // nothing of the crew's owner, and run_job returns false.
        bool leave_call() noexcept {
            std::size_t job = call_.load(std::memory_order_acquire);
            return job != kTaken && call_.compare_exchange_strong(job, kNoCall, std::memory_order_acq_rel);
        }

    private:
        friend class WorkerCrew;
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

    WorkerCrew(boost::asio::any_io_executor ex, Semaphore& permits, std::size_t max_workers);
    WorkerCrew(const WorkerCrew&) = delete;
    WorkerCrew& operator=(const WorkerCrew&) = delete;
    virtual ~WorkerCrew() = default;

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
    // Runs job `job` of the batch on `worker`, holding its permit. False when
    // the job's call was left behind (leave_call said so): the worker ends.
    virtual boost::asio::awaitable<bool> run_job(Worker& worker, std::size_t job) = 0;
    // Ends job `job`, whose call was taken over, on a fresh worker.
    virtual boost::asio::awaitable<void> finish_taken(std::size_t job) = 0;

private:
    using Parked = Worker::Parked;
    // The batch's waiter: no error when the batch ended, operation_aborted
    // when it was dropped.
    using BatchWaiter =
        typename boost::asio::async_result<boost::asio::use_awaitable_t<>, void(boost::system::error_code)>::handler_type;
    struct Next {
        bool stop = false;               // the batch was dropped: the worker ends
        std::optional<std::size_t> job;  // the worker's next job
    };

    static boost::asio::awaitable<void> work(std::shared_ptr<WorkerCrew> crew, std::shared_ptr<Worker> self,
                                             std::optional<std::size_t> takeover);
    void spawn_worker(std::optional<std::size_t> takeover);
    std::optional<std::size_t> take_job(Worker& self);
    // Records the end of `job`; `carry`, when given, receives the job's permit
    // instead of the semaphore, and the worker's next job is taken at once.
    Next job_done(Worker& self, std::size_t job, std::exception_ptr error, Semaphore::Permit* carry = nullptr);
    void worker_gone(const Worker& self);
    void drop();
    // With the lock held: the batch waiter when the batch (or its drop) is over.
    std::optional<BatchWaiter> finished_waiter_locked();
    void park(std::shared_ptr<Worker> self, Parked handler);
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
    std::size_t job_count_ = 0;
    std::size_t next_ = 0;
    std::size_t remaining_ = 0;
    bool dropping_ = false;
    bool closed_ = false;
    std::optional<BatchWaiter> batch_waiter_;
};

}  // namespace vantiro::async
