#include "base/async/detail/blocking_pool.hpp"

#include <utility>

namespace vantiro::async::detail {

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
    for (auto it = workers_.begin(); it != workers_.end();) {
        auto next = std::next(it);
        if (it->done) finished.splice(finished.end(), workers_, it);
        it = next;
    }
    auto& queue = urgent ? urgent_ : jobs_;
    queue.push_back(std::move(job));
    if (idle_ > 0) {
        --idle_;
        ++wakeups_;
        cv_.notify_one();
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
        cv_.wait_for(lock, keep_alive_, [this] { return wakeups_ > 0 || stopping_; });
        if (wakeups_ > 0) {
            --wakeups_;
            continue;
        }
        --idle_;
        if (stopping_) break;
        if (urgent_.empty() && jobs_.empty()) break;  // idle for the whole keep-alive
    }
    self->done = true;
    --live_;
}

void BlockingPool::stop_and_join() {
    std::list<Worker> all;
    std::deque<UniqueFunction> dropped_urgent;
    std::deque<UniqueFunction> dropped_jobs;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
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
