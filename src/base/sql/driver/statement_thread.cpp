/*
 * Runs jobs one at a time on a dedicated thread that spins briefly for the next job, then sleeps.
 * submit fills a single slot under the mutex and raises pending; main empties the slot under the
 * same mutex and calls the job unlocked. There is no queue, so a second submit before the slot is
 * emptied would overwrite the waiting job.
 */
#include "base/sql/driver/statement_thread.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace vantiro::sql::driver {

struct StatementThread::State {
    std::mutex mutex;
    std::condition_variable cv;
    async::detail::UniqueFunction job;
    bool sleeping = false;
    std::atomic<bool> pending{false};
    std::atomic<bool> stopping{false};
    std::chrono::microseconds watch{0};

    void main() {
        auto ready = [this] {
            return pending.load(std::memory_order_acquire) || stopping.load(std::memory_order_acquire);
        };
        while (true) {
            // The spin holds no lock, so its outcome is ignored and ready is tested again under
            // the mutex.
            if (watch.count() > 0) async::detail::spin_until(ready, watch);
            std::unique_lock lock(mutex);
            if (!ready()) {
                sleeping = true;
                cv.wait(lock, ready);
                sleeping = false;
            }
            // Testing pending rather than stopping lets a job submitted before destruction still
            // run.
            if (!pending.load(std::memory_order_relaxed)) return;  // stopping, nothing left
            // Emptied before the unlock, so the running job can overlap a new submit without
            // sharing the slot.
            async::detail::UniqueFunction next = std::move(job);
            pending.store(false, std::memory_order_relaxed);
            lock.unlock();
            try {
                next();
            } catch (...) {
                // Jobs report their own failures; nothing may unwind the thread.
            }
        }
    }
};

base::Result<std::unique_ptr<StatementThread>, SqlError> StatementThread::start(const char* name,
                                                                               std::chrono::microseconds watch) {
    auto state = std::make_shared<State>();
    state->watch = watch;
    auto thread = async::Thread::start(name, [state] { state->main(); });
    if (!thread) {
        return base::unexpected(SqlError(SqlErrorKind::Io, "could not start the connection's thread: " + thread.error()));
    }
    return std::unique_ptr<StatementThread>(new StatementThread(std::move(state), std::move(*thread)));
}

StatementThread::StatementThread(std::shared_ptr<State> state, async::Thread thread)
    : state_(std::move(state)), thread_(std::move(thread)) {}

StatementThread::~StatementThread() {
    {
        std::lock_guard lock(state_->mutex);
        // Set under the mutex: otherwise it could land between main's test and its wait, the
        // notify would be lost and join would hang.
        state_->stopping.store(true, std::memory_order_release);
    }
    state_->cv.notify_one();
    // Results go back through the callers' executors, so the owner is never
    // destroyed on the thread itself; if it were, the shared state outlives
    // the detached thread.
    if (thread_.is_current()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void StatementThread::submit(async::detail::UniqueFunction job) {
    bool wake = false;
    {
        std::lock_guard lock(state_->mutex);
        state_->job = std::move(job);
        state_->pending.store(true, std::memory_order_release);
        // If false, main has yet to test ready under the mutex and will see pending there, so no
        // notify is needed.
        wake = state_->sleeping;
    }
    if (wake) state_->cv.notify_one();
}

}  // namespace vantiro::sql::driver
