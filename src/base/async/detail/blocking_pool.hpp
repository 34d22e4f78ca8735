#pragma once
// BlockingPool: threads for work that must not run on a runtime worker.
//
// Threads start on demand and end after a keep-alive period without work.
// Ordinary jobs share at most `max_threads` threads and queue beyond that;
// urgent jobs (a replacement runner lent to a runtime whose worker blocks in
// place) always get a thread at once, whatever the bound, because they must
// not wait behind work that may itself be blocked.
//
// A thread that runs out of work watches for new work for a few tens of
// microseconds before it sleeps: work that comes in steps (each job submitted
// once the previous one's result was taken up) then finds a thread already
// awake, where waking a sleeping thread would cost far more than the job.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>

#include "base/async/detail/function_ref.hpp"
#include "base/async/detail/unique_function.hpp"
#include "base/async/thread.hpp"

namespace vantiro::async::detail {

// Spins until `done()` is true or `limit` has passed, or sooner when the
// thread finds itself descheduled meanwhile (an overcommitted machine);
// returns the last `done()`. For waits expected to end within microseconds,
// where sleeping and being woken would cost more.
bool spin_until(FunctionRef<bool()> done, std::chrono::nanoseconds limit) noexcept;

class BlockingPool {
public:
    BlockingPool(std::string thread_name, std::size_t max_threads, std::chrono::milliseconds keep_alive,
                 std::function<void()> on_thread_start);
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;
    ~BlockingPool();

    // Queues `job`. Returns false (and drops the job unrun) once the pool has
    // stopped or when no thread could be started for an urgent job.
    bool submit(UniqueFunction job, bool urgent = false);

    // Stops taking jobs, drops queued ones, waits for running ones and joins
    // every thread. Idempotent; never call it from a pool thread.
    void stop_and_join();

private:
    struct Worker {
        Thread thread;
        bool done = false;
    };
    bool start_thread_locked(std::unique_lock<std::mutex>& lock);
    void thread_main(std::list<Worker>::iterator self);
    void reap_locked(std::unique_lock<std::mutex>& lock);

    const std::string thread_name_;
    const std::size_t max_threads_;
    const std::chrono::milliseconds keep_alive_;
    const std::function<void()> on_thread_start_;

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<UniqueFunction> urgent_;
    std::deque<UniqueFunction> jobs_;
    std::list<Worker> workers_;
    std::size_t live_ = 0;      // threads not yet ended
    std::size_t ended_ = 0;     // ended threads not yet reaped
    // Waiting threads (spinning or asleep) are each either unclaimed (idle_)
    // or hold one of the claims handed out by submit (wakeups_). A claim is
    // taken up by any waiting thread; a sleeping one is woken only for claims
    // beyond the threads spinning, which take theirs up by themselves.
    std::size_t idle_ = 0;                   // threads waiting and not yet claimed
    std::atomic<std::size_t> wakeups_{0};    // claims handed to waiting threads (written under the lock)
    std::size_t spinning_ = 0;               // waiting threads still spinning
    std::atomic<bool> stopping_{false};      // written under the lock
};

}  // namespace vantiro::async::detail
