/*
 * Keeps a flag and a list of parked coroutines behind one mutex. A wait either finds the flag set
 * and is completed at once, or parks its handler under a fresh id. Setting the flag or cancelling
 * takes handlers off the list under the mutex and completes them after releasing it, so whichever
 * removes a handler first decides its result.
 */
#include "base/async/event.hpp"

#include <cstdint>
#include <list>
#include <mutex>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/async/detail/parked_handler.hpp"

namespace vantiro::async {

namespace asio = boost::asio;

struct Event::State {
    using Waiter = detail::ParkedHandler<boost::system::error_code>;

    std::mutex mutex;
    bool set = false;
    std::uint64_t next_id = 0;
    std::list<std::pair<std::uint64_t, Waiter>> waiters;

    // An id that set() has already taken is no longer found, so a late cancellation does nothing.
    void cancel(std::uint64_t id) {
        Waiter cancelled;
        {
            std::lock_guard lock(mutex);
            for (auto it = waiters.begin(); it != waiters.end(); ++it) {
                if (it->first == id) {
                    cancelled = std::move(it->second);
                    waiters.erase(it);
                    break;
                }
            }
        }
        if (cancelled) cancelled.complete(asio::error::operation_aborted);
    }
};

Event::Event() : state_(std::make_shared<State>()) {}

Event::~Event() = default;

void Event::set() {
    std::list<std::pair<std::uint64_t, State::Waiter>> woken;
    {
        std::lock_guard lock(state_->mutex);
        state_->set = true;
        // Waiters taken here still finish successfully if reset() clears the flag before they
        // resume.
        woken.swap(state_->waiters);
    }
    for (auto& [id, waiter] : woken) waiter.complete(boost::system::error_code());
}

void Event::reset() {
    std::lock_guard lock(state_->mutex);
    state_->set = false;
}

bool Event::is_set() const {
    std::lock_guard lock(state_->mutex);
    return state_->set;
}

asio::awaitable<void> Event::wait() {
    auto state = state_;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
        [&state](auto handler) {
            // Fetched first, because the handler is moved from below.
            auto slot = asio::get_associated_cancellation_slot(handler);
            // Held until the slot is assigned: set() can neither slip between check and parking,
            // nor resume the coroutine before its cancellation is installed.
            std::unique_lock lock(state->mutex);
            if (state->set) {
                lock.unlock();
                State::Waiter(std::move(handler)).complete(boost::system::error_code());
                return;
            }
            const std::uint64_t id = ++state->next_id;
            state->waiters.emplace_back(id, State::Waiter(std::move(handler)));
            if (slot.is_connected()) {
                slot.assign([weak = std::weak_ptr<State>(state), id](asio::cancellation_type type) {
                    if (type == asio::cancellation_type::none) return;
                    if (auto s = weak.lock()) s->cancel(id);
                });
            }
        },
        asio::use_awaitable);
}

}  // namespace vantiro::async
