#include "base/async/worker_crew.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

namespace vantiro::async {

namespace asio = boost::asio;

namespace {

// Resumes a parked coroutine later, never inside the caller.
template <class Handler, class... Args>
void resume_later(Handler handler, Args... args) {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, asio::append(std::move(handler), std::move(args)...));
}

}  // namespace

std::optional<std::size_t> WorkerCrewBase::Worker::take_call() noexcept {
    std::size_t job = call_.load(std::memory_order_acquire);
    if (job >= kTaken || !call_.compare_exchange_strong(job, kTaken, std::memory_order_acq_rel)) {
        return std::nullopt;
    }
    left_behind_ = true;
    return job;
}

WorkerCrewBase::WorkerCrewBase(asio::any_io_executor ex, Semaphore& permits, std::size_t max_workers)
    : ex_(std::move(ex)), permits_(permits), max_workers_(std::max<std::size_t>(max_workers, 1)) {}

void WorkerCrewBase::close() {
    std::vector<Parked> idle;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (auto& w : workers_) {
            if (w->parked_) {
                idle.push_back(std::move(*w->parked_));
                w->parked_.reset();
            }
        }
    }
    for (auto& h : idle) resume_later(std::move(h), false);
}

void WorkerCrewBase::spawn_worker(std::optional<std::size_t> takeover) {
    std::shared_ptr<Worker> w = make_worker();
    {
        std::lock_guard lock(mutex_);
        w->busy_ = takeover.has_value();
        workers_.push_back(w);
    }
    launch(std::move(w), takeover);
}

std::optional<std::size_t> WorkerCrewBase::take_job(Worker& self) {
    std::lock_guard lock(mutex_);
    if (closed_ || dropping_ || next_ >= job_count_) return std::nullopt;
    self.busy_ = true;
    return next_++;
}

std::optional<WorkerCrewBase::BatchWaiter> WorkerCrewBase::finished_waiter_locked() {
    if (!batch_waiter_) return std::nullopt;
    bool done = remaining_ == 0;
    if (!done && dropping_) {
        done = std::none_of(workers_.begin(), workers_.end(), [](const auto& w) { return w->busy_; });
    }
    if (!done) return std::nullopt;
    std::optional<BatchWaiter> waiter(std::move(batch_waiter_));
    batch_waiter_.reset();
    return waiter;
}

WorkerCrewBase::Next WorkerCrewBase::job_done(Worker& self, std::size_t job, std::exception_ptr error,
                                              Semaphore::Permit* carry) {
    // The permit leaves the job under the lock and is given back (or carried
    // on) before the batch's waiter is woken: the waiter's next batch then
    // finds it free.
    Semaphore::Permit permit;
    std::optional<BatchWaiter> waiter;
    bool dropped = false;
    Next next;
    {
        std::lock_guard lock(mutex_);
        permit = std::move(job_permits_[job]);
        if (error) batch_failed_.store(true, std::memory_order_relaxed);
        errors_[job] = std::move(error);
        self.busy_ = false;
        --remaining_;
        dropped = dropping_;
        if (!dropped) {
            if (auto w = finished_waiter_locked()) waiter.emplace(std::move(*w));
            if (carry != nullptr && !closed_ && next_ < job_count_) {
                self.busy_ = true;
                next.job = next_++;
            }
        }
        next.stop = dropped;
    }
    if (carry != nullptr && !dropped && next.job) {
        *carry = std::move(permit);
    } else {
        permit.release();
    }
    if (!waiter) return next;  // a dropped batch is accounted for once the worker has ended
    // The batch is over. Its waiter goes on in place when this worker runs
    // on the waiter's executor (the usual case: the crew's strand), with no
    // round trip through the scheduler: a waiter that starts the next batch
    // at once (the next level of a run) finds this worker still at hand, and
    // the worker takes that batch's first job itself below. The waiter may
    // also end whatever owns the crew meanwhile; the worker touches only the
    // crew (which it keeps alive) afterwards.
    asio::dispatch(asio::append(std::move(*waiter), boost::system::error_code()));
    if (carry != nullptr && !next.job) {
        std::lock_guard lock(mutex_);
        if (!closed_ && !dropping_ && next_ < job_count_) {
            self.busy_ = true;
            next.job = next_++;
        }
    }
    return next;
}

void WorkerCrewBase::worker_gone(const Worker& self) {
    std::optional<BatchWaiter> waiter;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(workers_.begin(), workers_.end(), [&](const auto& w) { return w.get() == &self; });
        if (it != workers_.end()) workers_.erase(it);
        if (dropping_) {
            if (auto w = finished_waiter_locked()) waiter.emplace(std::move(*w));
        }
    }
    if (waiter) resume_later(std::move(*waiter), boost::system::error_code(asio::error::operation_aborted));
}

void WorkerCrewBase::take_over_calls() {
    std::vector<std::pair<std::shared_ptr<Worker>, std::size_t>> taken;
    {
        std::lock_guard lock(mutex_);
        if (closed_ || dropping_) return;
        for (auto& w : workers_) {
            if (auto job = w->take_call()) taken.emplace_back(w, *job);
        }
        std::erase_if(workers_, [](const auto& w) { return w->left_behind_; });
    }
    for (auto& [w, job] : taken) {
        // Best effort: a cooperative call stops at its current wait.
        w->signal_.emit(asio::cancellation_type::terminal);
        spawn_worker(job);
    }
}

void WorkerCrewBase::drop() {
    std::vector<std::shared_ptr<Worker>> cancelled;
    std::vector<Semaphore::Permit> permits;
    std::optional<BatchWaiter> waiter;
    {
        std::lock_guard lock(mutex_);
        if (dropping_ || closed_) return;
        dropping_ = true;
        for (auto& w : workers_) {
            if (auto job = w->take_call()) {
                // Left behind with its call; its job ends here, permit and all.
                w->busy_ = false;
                permits.push_back(std::move(job_permits_[*job]));
                cancelled.push_back(w);
            } else if (w->busy_) {
                cancelled.push_back(w);
            }
        }
        std::erase_if(workers_, [](const auto& w) { return w->left_behind_; });
        if (auto w = finished_waiter_locked()) waiter.emplace(std::move(*w));
    }
    permits.clear();
    for (auto& w : cancelled) w->signal_.emit(asio::cancellation_type::terminal);
    if (waiter) resume_later(std::move(*waiter), boost::system::error_code(asio::error::operation_aborted));
}

asio::awaitable<bool> WorkerCrewBase::park(std::shared_ptr<Worker> self) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        [this, self = std::move(self)](Parked handler) mutable { park_initiate(std::move(self), std::move(handler)); },
        asio::use_awaitable);
}

void WorkerCrewBase::park_initiate(std::shared_ptr<Worker> self, Parked handler) {
    std::unique_lock lock(mutex_);
    if (closed_ || (!dropping_ && next_ < job_count_)) {
        const bool go = !closed_;
        lock.unlock();
        resume_later(std::move(handler), go);
        return;
    }
    self->parked_.emplace(std::move(handler));
}

void WorkerCrewBase::wait_batch_initiate(BatchWaiter handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(mutex_);
    if (remaining_ == 0) {
        lock.unlock();
        resume_later(std::move(handler), boost::system::error_code());
        return;
    }
    batch_waiter_.emplace(std::move(handler));
    if (slot.is_connected()) {
        slot.assign([weak = weak_from_this()](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            if (auto crew = weak.lock()) crew->drop();
        });
    }
}

bool WorkerCrewBase::start_batch(std::size_t count) {
    std::unique_lock lock(mutex_);
    job_permits_.clear();
    job_permits_.resize(count);
    errors_.assign(count, nullptr);
    batch_failed_.store(false, std::memory_order_relaxed);
    job_count_ = count;
    next_ = 0;
    remaining_ = count;
    // As many workers as the batch may run at once; each one woken (or
    // started) runs inline until it waits, so none is added while the ones
    // at work still find jobs.
    const std::size_t wanted = std::min(count, max_workers_);
    for (;;) {
        if (next_ >= job_count_ || dropping_) break;
        std::optional<Parked> idle;
        for (auto& w : workers_) {
            if (w->parked_) {
                idle.emplace(std::move(*w->parked_));
                w->parked_.reset();
                break;
            }
        }
        if (!idle && workers_.size() >= wanted) break;
        lock.unlock();
        if (idle) {
            // The worker's executor is the one running this code: resumed
            // in place, without a round trip through the scheduler.
            std::move(*idle)(true);
        } else {
            spawn_worker(std::nullopt);
        }
        lock.lock();
    }
    return remaining_ == 0;
}

asio::awaitable<void> WorkerCrewBase::wait_batch() {
    // No coroutine of its own: a dropped batch completes the wait with
    // operation_aborted, which the awaitable throws.
    return asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
        [this](BatchWaiter handler) { wait_batch_initiate(std::move(handler)); }, asio::use_awaitable);
}

void WorkerCrewBase::rethrow_batch_error() {
    // The batch has ended, so every job's end happened before this (the
    // waiter was woken after it): a batch that recorded no error needs no
    // look at the list, nor the lock.
    if (!batch_failed_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mutex_);
    for (auto& e : errors_) {
        if (e) std::rethrow_exception(e);
    }
}

}  // namespace vantiro::async
