#pragma once
// Semaphore: an asynchronous counting semaphore, first come first served.
//
// Waiters get permits strictly in the order in which they started waiting: a
// released permit goes straight to the longest waiter, and try_acquire never
// takes a permit while anyone waits. A wait can be cancelled through its
// cancellation slot (a cancelled coroutine, a lost race); it then leaves the
// queue and completes with boost::asio::error::operation_aborted. Permits are
// RAII objects that give themselves back when destroyed. A holder that
// accounts for a permit itself may forget the object and give the permit
// back later with add_permit.
//
// Taking a free permit and giving one back while nobody waits is one atomic
// operation; only waiting, and giving back to a waiter, take the lock.
//
// Thread-safe. Like every Asio I/O object, destroy it before the execution
// contexts of the coroutines that may still wait on it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/async/detail/parked_handler.hpp"

namespace vantiro::async {

class Semaphore {
    struct State;

public:
    class Permit {
    public:
        Permit() = default;  // holds nothing
        Permit(Permit&& other) noexcept = default;
        Permit& operator=(Permit&& other) noexcept;
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit() { release(); }
        // Gives the permit back now.
        void release() noexcept;
        // Keeps the permit taken with no object holding it (see add_permit).
        void forget() noexcept { state_.reset(); }
        explicit operator bool() const noexcept { return state_ != nullptr; }

    private:
        friend class Semaphore;
        explicit Permit(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    explicit Semaphore(std::size_t permits);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;
    ~Semaphore();

    // Completion signature void(boost::system::error_code, Permit).
    template <class CompletionToken>
    auto async_acquire(CompletionToken&& token) {
        return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code, Permit)>(
            [](auto handler, std::shared_ptr<State> state) {
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                const std::uint64_t id = park(state, Waiter(std::move(handler)));
                if (id != 0 && slot.is_connected()) {
                    slot.assign([weak = std::weak_ptr<State>(state), id](boost::asio::cancellation_type type) {
                        if (type != boost::asio::cancellation_type::none) cancel(weak, id);
                    });
                }
            },
            token, state_);
    }

    // Waits for a permit (throws operation_aborted when cancelled).
    boost::asio::awaitable<Permit> acquire() { return async_acquire(boost::asio::use_awaitable); }

    // A permit if one is free and nobody waits.
    std::optional<Permit> try_acquire();
    // The same for a holder that accounts for the permit itself: true when
    // it took one, which it gives back with add_permit (try_acquire and
    // forget in one step, without the Permit's share of the semaphore).
    bool try_take() noexcept;
    // Gives back one forgotten permit, to the longest waiter first.
    void add_permit();

    std::size_t available_permits() const;
    std::size_t waiters() const;
    // Whether anyone waits now: one load, no lock (the answer may change at
    // once, as the count's may).
    bool has_waiters() const noexcept;

private:
    using Waiter = detail::ParkedHandler<boost::system::error_code, Permit>;
    // Grants a permit to `waiter` at once or queues it; the queue id, or 0 when granted.
    static std::uint64_t park(const std::shared_ptr<State>& state, Waiter waiter);
    static void cancel(const std::weak_ptr<State>& state, std::uint64_t id);
    static void release(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
};

}  // namespace vantiro::async
