#include "base/async/semaphore.hpp"

#include <atomic>
#include <list>
#include <mutex>
#include <utility>

#include <boost/asio/error.hpp>

#include "base/async/adaptive_mutex.hpp"

namespace vantiro::async {

struct Semaphore::State {
    struct Entry {
        std::uint64_t id;
        Waiter waiter;
    };
    // The free permits, shifted left by one, and in the low bit whether
    // anyone waits. While someone waits no permit is free: a permit given
    // back goes to the longest waiter under the mutex, and nobody takes one
    // without it, so the bit is set and cleared only under the mutex.
    static constexpr std::uint64_t kQueued = 1;
    static constexpr std::uint64_t kOne = 2;
    std::atomic<std::uint64_t> word;
    // Held for a few instructions by every wait and every give-back to a waiter.
    mutable AdaptiveMutex mutex;
    std::uint64_t next_id = 1;
    std::list<Entry> queue;

    explicit State(std::size_t n) : word(static_cast<std::uint64_t>(n) * kOne) {}

    // Takes a free permit if nobody waits.
    bool try_take() noexcept {
        std::uint64_t w = word.load(std::memory_order_relaxed);
        while ((w & kQueued) == 0 && w >= kOne) {
            if (word.compare_exchange_weak(w, w - kOne, std::memory_order_acquire, std::memory_order_relaxed)) return true;
        }
        return false;
    }

    // Gives a permit back: to the free count while nobody waits, else
    // (under the mutex) the longest waiter, which it returns.
    Waiter give() {
        std::uint64_t w = word.load(std::memory_order_relaxed);
        while ((w & kQueued) == 0) {
            if (word.compare_exchange_weak(w, w + kOne, std::memory_order_release, std::memory_order_relaxed)) return {};
        }
        std::lock_guard lock(mutex);
        if (queue.empty()) {  // the last waiter left meanwhile
            word.fetch_add(kOne, std::memory_order_release);
            return {};
        }
        // Handed straight to the longest waiter: nobody can overtake it.
        Waiter next = std::move(queue.front().waiter);
        queue.pop_front();
        if (queue.empty()) word.fetch_and(~kQueued, std::memory_order_relaxed);
        return next;
    }
};

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

void Semaphore::Permit::release() noexcept {
    if (state_) Semaphore::release(std::move(state_));
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>(permits)) {}

Semaphore::~Semaphore() {
    // Waiters still queued are destroyed with their handlers.
    std::list<State::Entry> queue;
    {
        std::lock_guard lock(state_->mutex);
        queue.swap(state_->queue);
        state_->word.fetch_and(~State::kQueued, std::memory_order_relaxed);
    }
}

std::uint64_t Semaphore::park(const std::shared_ptr<State>& state, Waiter waiter) {
    if (!state->try_take()) {
        std::lock_guard lock(state->mutex);
        // Queue unless a permit came back meanwhile; marking the queue
        // happens only while no permit is free, in one step with the check.
        std::uint64_t w = state->word.load(std::memory_order_relaxed);
        bool taken = false;
        while (!taken) {
            if ((w & State::kQueued) == 0 && w >= State::kOne) {
                taken = state->word.compare_exchange_weak(w, w - State::kOne, std::memory_order_acquire,
                                                          std::memory_order_relaxed);
            } else if (state->word.compare_exchange_weak(w, w | State::kQueued, std::memory_order_relaxed)) {
                const std::uint64_t id = state->next_id++;
                state->queue.push_back(State::Entry{id, std::move(waiter)});
                return id;
            }
        }
    }
    waiter.complete({}, Permit(state));
    return 0;
}

void Semaphore::cancel(const std::weak_ptr<State>& weak, std::uint64_t id) {
    auto state = weak.lock();
    if (!state) return;
    Waiter waiter;
    {
        std::lock_guard lock(state->mutex);
        for (auto it = state->queue.begin(); it != state->queue.end(); ++it) {
            if (it->id == id) {
                waiter = std::move(it->waiter);
                state->queue.erase(it);
                if (state->queue.empty()) state->word.fetch_and(~State::kQueued, std::memory_order_relaxed);
                break;
            }
        }
    }
    if (waiter) waiter.complete(boost::asio::error::operation_aborted, Permit());
}

void Semaphore::release(std::shared_ptr<State> state) {
    if (Waiter next = state->give()) next.complete({}, Permit(std::move(state)));
}

void Semaphore::add_permit() {
    if (Waiter next = state_->give()) next.complete({}, Permit(state_));
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
    if (!state_->try_take()) return std::nullopt;
    return Permit(state_);
}

bool Semaphore::try_take() noexcept { return state_->try_take(); }

std::size_t Semaphore::available_permits() const {
    return static_cast<std::size_t>(state_->word.load(std::memory_order_acquire) / State::kOne);
}

bool Semaphore::has_waiters() const noexcept {
    return (state_->word.load(std::memory_order_acquire) & State::kQueued) != 0;
}

std::size_t Semaphore::waiters() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
}

}  // namespace vantiro::async
