#include "base/async/semaphore.hpp"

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
    // Held for a few instructions by every acquisition and release.
    mutable AdaptiveMutex mutex;
    std::size_t permits;
    std::uint64_t next_id = 1;
    std::list<Entry> queue;

    explicit State(std::size_t n) : permits(n) {}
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
    }
}

std::uint64_t Semaphore::park(const std::shared_ptr<State>& state, Waiter waiter) {
    {
        std::lock_guard lock(state->mutex);
        if (state->permits == 0 || !state->queue.empty()) {
            const std::uint64_t id = state->next_id++;
            state->queue.push_back(State::Entry{id, std::move(waiter)});
            return id;
        }
        --state->permits;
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
                break;
            }
        }
    }
    if (waiter) waiter.complete(boost::asio::error::operation_aborted, Permit());
}

void Semaphore::release(std::shared_ptr<State> state) {
    Waiter next;
    {
        std::lock_guard lock(state->mutex);
        if (state->queue.empty()) {
            ++state->permits;
            return;
        }
        // Handed straight to the longest waiter: nobody can overtake it.
        next = std::move(state->queue.front().waiter);
        state->queue.pop_front();
    }
    next.complete({}, Permit(std::move(state)));
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
    std::lock_guard lock(state_->mutex);
    if (state_->permits == 0 || !state_->queue.empty()) return std::nullopt;
    --state_->permits;
    return Permit(state_);
}

std::size_t Semaphore::available_permits() const {
    std::lock_guard lock(state_->mutex);
    return state_->permits;
}

std::size_t Semaphore::waiters() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
}

}  // namespace vantiro::async
