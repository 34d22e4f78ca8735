#include "base/async/detail/blocking_pool.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <utility>

#include "base/time/deadline.hpp"

namespace vantiro::async::detail {

namespace {

// How long a thread that ran out of work watches for more before it sleeps:
// about what a job's result takes to reach its waiter and the next job to
// come back, far below what the keep-alive is.
constexpr std::chrono::microseconds kSpinBeforeSleep{50};

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// Until when (steady-clock nanoseconds) spins are skipped: set by a spin
// that found itself descheduled, process-wide.
std::atomic<std::int64_t> g_no_spin_until{0};

}  // namespace

bool spin_until(FunctionRef<bool()> done, std::chrono::nanoseconds limit) noexcept {
    // Spinning pays off only while the CPUs have room: a thread spinning on
    // an overcommitted machine is preempted and then waits in the run queue
    // for up to a time slice (where a thread that slept would be woken at
    // once), and it takes CPU from the very thread it waits for. So a spin
    // never yields, and one that finds itself descheduled (far more time
    // passed between two readings of the clock than the checks between them
    // take) ends at once and turns spinning off in the whole process for a
    // while: the waits then sleep and are woken.
    //
    // The clock is read every few microseconds of checks, however long one
    // check takes: a check may be a system call of a microsecond, and 64 of
    // those would already take as long as a preemption. Reads start after
    // every check and space out (up to every 64) while the checks are cheap.
    constexpr auto kPreempted = std::chrono::microseconds(50);
    constexpr auto kNoSpinPeriod = std::chrono::milliseconds(20);
    constexpr auto kClockEvery = std::chrono::microseconds(4);
    constexpr unsigned kMaxStride = 64;
    if (done()) return true;
    const auto start = std::chrono::steady_clock::now();
    if (start.time_since_epoch().count() < g_no_spin_until.load(std::memory_order_relaxed)) return done();
    const auto deadline = base::saturating_deadline(start, limit);
    auto last = start;
    unsigned stride = 1;  // checks between two readings of the clock
    for (unsigned i = 1;; ++i) {
        if (done()) return true;
        cpu_relax();
        if (i < stride) continue;
        i = 0;
        const auto now = std::chrono::steady_clock::now();
        const auto gap = now - last;
        if (gap > kPreempted) {
            g_no_spin_until.store((now + kNoSpinPeriod).time_since_epoch().count(), std::memory_order_relaxed);
            return done();
        }
        if (now >= deadline) return done();
        last = now;
        if (gap * 2 <= kClockEvery) {
            stride = std::min(stride * 2, kMaxStride);
        } else if (gap > kClockEvery * 2 && stride > 1) {
            stride /= 2;
        }
    }
}

BlockingPool::BlockingPool(std::string thread_name, std::size_t max_threads, std::chrono::milliseconds keep_alive,
                           std::function<void()> on_thread_start)
    : thread_name_(std::move(thread_name)),
      max_threads_(max_threads == 0 ? 1 : max_threads),
      keep_alive_(keep_alive),
      on_thread_start_(std::move(on_thread_start)) {}

BlockingPool::~BlockingPool() { stop_and_join(); }

bool BlockingPool::submit(UniqueFunction job, bool urgent) {
    // Declared before the lock: destroyed (joined, dropped) after it is released.
    std::list<Worker> finished;
    UniqueFunction refused;
    std::unique_lock lock(mutex_);
    if (stopping_) {
        refused = std::move(job);
        return false;
    }
    if (ended_ > 0) {
        for (auto it = workers_.begin(); it != workers_.end();) {
            auto next = std::next(it);
            if (it->done) finished.splice(finished.end(), workers_, it);
            it = next;
        }
        ended_ = 0;
    }
    auto& queue = urgent ? urgent_ : jobs_;
    queue.push_back(std::move(job));
    bool wake_sleeper = false;
    if (idle_ > 0) {
        --idle_;
        const std::size_t claims = wakeups_.load(std::memory_order_relaxed) + 1;
        wakeups_.store(claims, std::memory_order_release);
        wake_sleeper = claims > spinning_;
    } else if ((urgent || live_ < max_threads_) && !start_thread_locked(lock)) {
        if (urgent || live_ == 0) {
            refused = std::move(queue.back());
            queue.pop_back();
            lock.unlock();
            for (auto& w : finished) w.thread.join();
            return false;
        }
    }
    lock.unlock();
    // Outside the lock: the woken thread does not run into it still held.
    if (wake_sleeper) cv_.notify_one();
    for (auto& w : finished) w.thread.join();
    return true;
}

bool BlockingPool::start_thread_locked(std::unique_lock<std::mutex>&) {
    workers_.emplace_back();
    auto self = std::prev(workers_.end());
    auto started = Thread::start(thread_name_, [this, self] { thread_main(self); });
    if (!started) {
        workers_.erase(self);
        return false;
    }
    self->thread = std::move(*started);
    ++live_;
    return true;
}

void BlockingPool::thread_main(std::list<Worker>::iterator self) {
    if (on_thread_start_) on_thread_start_();
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!urgent_.empty() || !jobs_.empty()) {
            auto& queue = !urgent_.empty() ? urgent_ : jobs_;
            UniqueFunction job = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            try {
                job();
            } catch (...) {
                // Jobs report their own failures; nothing may unwind the pool thread.
            }
            job = UniqueFunction();
            lock.lock();
            continue;
        }
        if (stopping_) break;
        ++idle_;
        ++spinning_;
        lock.unlock();
        spin_until([this] { return wakeups_.load(std::memory_order_acquire) > 0 || stopping_.load(); },
                   kSpinBeforeSleep);
        lock.lock();
        --spinning_;
        auto claimed = [this] { return wakeups_.load(std::memory_order_relaxed) > 0 || stopping_; };
        if (!claimed()) cv_.wait_for(lock, keep_alive_, claimed);
        if (const std::size_t claims = wakeups_.load(std::memory_order_relaxed); claims > 0) {
            wakeups_.store(claims - 1, std::memory_order_relaxed);
            continue;
        }
        --idle_;
        if (stopping_) break;
        if (urgent_.empty() && jobs_.empty()) break;  // idle for the whole keep-alive
    }
    self->done = true;
    ++ended_;
    --live_;
}

void BlockingPool::stop_and_join() {
    std::list<Worker> all;
    std::deque<UniqueFunction> dropped_urgent;
    std::deque<UniqueFunction> dropped_jobs;
    {
        std::lock_guard lock(mutex_);
        stopping_.store(true, std::memory_order_relaxed);
        dropped_urgent.swap(urgent_);
        dropped_jobs.swap(jobs_);
        // Splicing keeps the nodes (which the threads still mark done) valid.
        all.splice(all.end(), workers_);
        cv_.notify_all();
    }
    dropped_urgent.clear();
    dropped_jobs.clear();
    for (auto& w : all) w.thread.join();
}

}  // namespace vantiro::async::detail
