#pragma once
// Channel<T>: a bounded multi-producer, multi-consumer queue for coroutines.
//
// At most `capacity` values wait in the channel (capacity 0: every send waits
// for a receiver). `send` waits while the channel is full (backpressure) and
// senders are served first come first served; receivers likewise. `close`
// ends the channel: values already buffered are still received, after which
// `receive` yields nothing; waiting receivers wake with nothing; sends fail
// with ChannelError::Closed, waiting ones included (their values are
// dropped). A cancelled wait (cancellation slot) leaves its queue and throws
// boost::asio::error::operation_aborted; a cancelled send sends nothing.
//
// Thread-safe. Destroy it before the execution contexts of coroutines that
// may still wait on it.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/async/detail/parked_handler.hpp"
#include "base/result.hpp"

namespace vantiro::async {

enum class ChannelError {
    Closed,  // the channel was closed
    Full,    // try_send only: no room and no waiting receiver
};

template <class T>
class Channel {
    using Status = detail::WaitStatus;
    using SendWaiter = detail::ParkedHandler<Status>;
    using ReceiveWaiter = detail::ParkedHandler<Status, std::optional<T>>;

    struct State {
        struct Sender {
            std::uint64_t id;
            T value;
            SendWaiter waiter;
        };
        struct Receiver {
            std::uint64_t id;
            ReceiveWaiter waiter;
        };
        mutable std::mutex mutex;
        std::size_t capacity;
        bool closed = false;
        std::uint64_t next_id = 1;
        std::deque<T> buffer;
        std::list<Sender> senders;
        std::list<Receiver> receivers;

        explicit State(std::size_t c) : capacity(c) {}
    };

public:
    explicit Channel(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ~Channel() { close(); }

    // Waits for room, then sends `value`.
    boost::asio::awaitable<base::Result<base::Unit, ChannelError>> send(T value) {
        Status status = co_await async_send(std::move(value), boost::asio::use_awaitable);
        if (status == Status::Cancelled) throw boost::system::system_error(boost::asio::error::operation_aborted);
        if (status == Status::Closed) co_return base::unexpected(ChannelError::Closed);
        co_return base::Unit{};
    }

    // The next value; nothing once the channel is closed and drained.
    boost::asio::awaitable<std::optional<T>> receive() {
        auto [status, value] = co_await async_receive(boost::asio::use_awaitable);
        if (status == Status::Cancelled) throw boost::system::system_error(boost::asio::error::operation_aborted);
        co_return std::move(value);
    }

    // How a receiver woken by try_send resumes: later on its executor (as
    // any completion), or as a continuation of the sending handler
    // (ParkedHandler::complete_as_continuation says when that is safe).
    enum class Wake { later, as_continuation };

    base::Result<base::Unit, ChannelError> try_send(T value, Wake wake = Wake::later) {
        ReceiveWaiter receiver;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->closed) return base::unexpected(ChannelError::Closed);
            if (!state_->receivers.empty()) {
                receiver = take_front_receiver(*state_);
            } else if (state_->buffer.size() < state_->capacity) {
                state_->buffer.push_back(std::move(value));
                return base::Unit{};
            } else {
                return base::unexpected(ChannelError::Full);
            }
        }
        if (wake == Wake::as_continuation) {
            receiver.complete_as_continuation(Status::Done, std::optional<T>(std::move(value)));
        } else {
            receiver.complete(Status::Done, std::optional<T>(std::move(value)));
        }
        return base::Unit{};
    }

    std::optional<T> try_receive() {
        std::optional<T> value;
        SendWaiter sender;
        {
            std::lock_guard lock(state_->mutex);
            value = pop_locked(*state_, sender);
        }
        if (sender) sender.complete(Status::Done);
        return value;
    }

    // Closes the channel (idempotent).
    void close() {
        std::list<typename State::Sender> senders;
        std::list<typename State::Receiver> receivers;
        {
            std::lock_guard lock(state_->mutex);
            state_->closed = true;
            senders.swap(state_->senders);
            receivers.swap(state_->receivers);
        }
        for (auto& s : senders) s.waiter.complete(Status::Closed);
        for (auto& r : receivers) r.waiter.complete(Status::Closed, std::nullopt);
    }

    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }
    // Values buffered now (never more than the capacity).
    std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->buffer.size();
    }
    std::size_t capacity() const noexcept { return state_->capacity; }

    // Completion signature void(detail::WaitStatus).
    template <class CompletionToken>
    auto async_send(T value, CompletionToken&& token) {
        return boost::asio::async_initiate<CompletionToken, void(Status)>(
            [](auto handler, std::shared_ptr<State> state, T value) {
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                SendWaiter waiter(std::move(handler));
                ReceiveWaiter receiver;
                std::uint64_t parked = 0;
                bool closed = false;
                {
                    std::lock_guard lock(state->mutex);
                    if (state->closed) {
                        closed = true;
                    } else if (!state->receivers.empty()) {
                        receiver = take_front_receiver(*state);
                    } else if (state->buffer.size() < state->capacity && state->senders.empty()) {
                        state->buffer.push_back(std::move(value));
                    } else {
                        parked = state->next_id++;
                        state->senders.push_back(typename State::Sender{parked, std::move(value), std::move(waiter)});
                    }
                }
                if (parked != 0) {
                    if (slot.is_connected()) {
                        slot.assign([weak = std::weak_ptr<State>(state), parked](boost::asio::cancellation_type t) {
                            if (t != boost::asio::cancellation_type::none) cancel_sender(weak, parked);
                        });
                    }
                    return;
                }
                if (receiver) receiver.complete(Status::Done, std::optional<T>(std::move(value)));
                waiter.complete(closed ? Status::Closed : Status::Done);
            },
            token, state_, std::move(value));
    }

    // Completion signature void(detail::WaitStatus, std::optional<T>).
    template <class CompletionToken>
    auto async_receive(CompletionToken&& token) {
        return boost::asio::async_initiate<CompletionToken, void(Status, std::optional<T>)>(
            [](auto handler, std::shared_ptr<State> state) {
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                ReceiveWaiter waiter(std::move(handler));
                std::optional<T> value;
                SendWaiter sender;
                std::uint64_t parked = 0;
                bool closed = false;
                {
                    std::lock_guard lock(state->mutex);
                    value = pop_locked(*state, sender);
                    if (!value) {
                        if (state->closed) {
                            closed = true;
                        } else {
                            parked = state->next_id++;
                            state->receivers.push_back(typename State::Receiver{parked, std::move(waiter)});
                        }
                    }
                }
                if (sender) sender.complete(Status::Done);
                if (parked != 0) {
                    if (slot.is_connected()) {
                        slot.assign([weak = std::weak_ptr<State>(state), parked](boost::asio::cancellation_type t) {
                            if (t != boost::asio::cancellation_type::none) cancel_receiver(weak, parked);
                        });
                    }
                    return;
                }
                waiter.complete(closed ? Status::Closed : Status::Done, std::move(value));
            },
            token, state_);
    }

private:
    static ReceiveWaiter take_front_receiver(State& s) {
        ReceiveWaiter r = std::move(s.receivers.front().waiter);
        s.receivers.pop_front();
        return r;
    }

    // Takes the next value (buffer first, then the longest-waiting sender),
    // refilling the buffer from the sender queue; `sender` gets the sender to
    // complete once the lock is released.
    static std::optional<T> pop_locked(State& s, SendWaiter& sender) {
        std::optional<T> value;
        if (!s.buffer.empty()) {
            value.emplace(std::move(s.buffer.front()));
            s.buffer.pop_front();
            if (!s.senders.empty()) {
                auto& front = s.senders.front();
                s.buffer.push_back(std::move(front.value));
                sender = std::move(front.waiter);
                s.senders.pop_front();
            }
        } else if (!s.senders.empty()) {
            auto& front = s.senders.front();
            value.emplace(std::move(front.value));
            sender = std::move(front.waiter);
            s.senders.pop_front();
        }
        return value;
    }

    static void cancel_sender(const std::weak_ptr<State>& weak, std::uint64_t id) {
        auto state = weak.lock();
        if (!state) return;
        SendWaiter waiter;
        {
            std::lock_guard lock(state->mutex);
            for (auto it = state->senders.begin(); it != state->senders.end(); ++it) {
                if (it->id == id) {
                    waiter = std::move(it->waiter);
                    state->senders.erase(it);
                    break;
                }
            }
        }
        if (waiter) waiter.complete(Status::Cancelled);
    }

    static void cancel_receiver(const std::weak_ptr<State>& weak, std::uint64_t id) {
        auto state = weak.lock();
        if (!state) return;
        ReceiveWaiter waiter;
        {
            std::lock_guard lock(state->mutex);
            for (auto it = state->receivers.begin(); it != state->receivers.end(); ++it) {
                if (it->id == id) {
                    waiter = std::move(it->waiter);
                    state->receivers.erase(it);
                    break;
                }
            }
        }
        if (waiter) waiter.complete(Status::Cancelled, std::nullopt);
    }

    std::shared_ptr<State> state_;
};

}  // namespace vantiro::async
