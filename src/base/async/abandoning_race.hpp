#pragma once
// race_abandoning: one operation raced against a cancellation token and a
// deadline, left behind when it loses.
//
// The operation runs as its own operation on the caller's executor, so the
// race can end without waiting for it: an operation that ignores
// cancellation (a call busy on another thread) is cancelled best effort and
// left behind, and whatever it yields later is discarded. It must therefore
// own what it uses, as it may outlive the race and its caller. An operation
// that completes after the deadline counts as timed out even when it never
// yielded, so the deadline does not depend on the operation's cooperation.
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/async/cancellation_token.hpp"
#include "base/async/detail/parked_handler.hpp"

namespace vantiro::async {

template <class T>
struct AbandoningOutcome {
    enum class End { Completed, Cancelled, TimedOut };
    End end = End::Completed;
    std::optional<T> value;  // Completed only
};

namespace detail {

enum : int { kRacePending = -1, kRaceCompleted = 0, kRaceCancelled = 1, kRaceTimedOut = 2, kRaceDropped = 3 };

template <class T>
struct RaceState {
    std::mutex mutex;
    int end = kRacePending;
    std::optional<T> result;
    std::exception_ptr error;
    std::chrono::steady_clock::time_point finished_at;
    ParkedHandler<int> waiter;
    CancellationToken::Registration registration;
    boost::asio::cancellation_signal call_cancel;
    std::optional<boost::asio::steady_timer> timer;

    // The first end wins; a later one (a late result) is dropped.
    void finish(int how, std::optional<T> r = std::nullopt, std::exception_ptr e = nullptr) {
        ParkedHandler<int> w;
        CancellationToken::Registration reg;
        {
            std::lock_guard lock(mutex);
            if (end != kRacePending) return;
            end = how;
            if (how == kRaceCompleted) {
                finished_at = std::chrono::steady_clock::now();
                result = std::move(r);
                error = std::move(e);
            }
            w = std::move(waiter);
            reg = std::move(registration);
        }
        if (w) w.complete(how);
    }
};

template <class T, class CompletionToken>
auto async_wait_end(std::shared_ptr<RaceState<T>> state, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(int)>(
        [](auto handler, std::shared_ptr<RaceState<T>> s) {
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            std::unique_lock lock(s->mutex);
            if (s->end != kRacePending) {
                const int end = s->end;
                lock.unlock();
                ParkedHandler<int>(std::move(handler)).complete(end);
                return;
            }
            if (slot.is_connected()) {
                slot.assign([weak = std::weak_ptr<RaceState<T>>(s)](boost::asio::cancellation_type type) {
                    if (type == boost::asio::cancellation_type::none) return;
                    if (auto st = weak.lock()) st->finish(kRaceDropped);
                });
            }
            s->waiter = ParkedHandler<int>(std::move(handler));
        },
        token, std::move(state));
}

}  // namespace detail

// Throws boost::asio::error::operation_aborted when the race itself is
// cancelled; the operation is then cancelled and left behind as well.
template <class T>
boost::asio::awaitable<AbandoningOutcome<T>> race_abandoning(
    boost::asio::awaitable<T> op, CancellationToken token,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
    namespace asio = boost::asio;
    using Outcome = AbandoningOutcome<T>;
    using detail::kRaceCancelled;
    using detail::kRaceCompleted;
    using detail::kRacePending;
    using detail::kRaceTimedOut;
    auto ex = co_await asio::this_coro::executor;
    auto state = std::make_shared<detail::RaceState<T>>();
    std::weak_ptr<detail::RaceState<T>> weak = state;
    auto registration = token.on_cancel([weak] {
        if (auto s = weak.lock()) s->finish(kRaceCancelled);
    });
    {
        std::lock_guard lock(state->mutex);
        if (state->end == kRacePending) state->registration = std::move(registration);
    }
    if (deadline && state->end == kRacePending) {
        state->timer.emplace(ex, *deadline);
        state->timer->async_wait([weak](boost::system::error_code ec) {
            if (ec) return;
            if (auto s = weak.lock()) s->finish(kRaceTimedOut);
        });
    }
    if (state->end == kRacePending) {
        asio::co_spawn(ex, std::move(op),
                       asio::bind_cancellation_slot(state->call_cancel.slot(),
                                                    [state](std::exception_ptr e, T r) {
                                                        state->finish(kRaceCompleted, std::move(r), std::move(e));
                                                    }));
    }
    int end = kRacePending;
    {
        std::lock_guard lock(state->mutex);
        end = state->end;
    }
    // An operation that finished without yielding needs no wait.
    if (end == kRacePending) end = co_await detail::async_wait_end<T>(state, asio::use_awaitable);
    if (state->timer) state->timer->cancel();
    if (end != kRaceCompleted) {
        // Best effort: a cooperative operation stops at its current wait.
        state->call_cancel.emit(asio::cancellation_type::terminal);
    }
    switch (end) {
    case kRaceCompleted:
        break;
    case kRaceCancelled:
        co_return Outcome{Outcome::End::Cancelled, std::nullopt};
    case kRaceTimedOut:
        co_return Outcome{Outcome::End::TimedOut, std::nullopt};
    default:
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (state->error) std::rethrow_exception(state->error);
    // The deadline holds even for an operation that never yielded to the timer.
    if (deadline && state->finished_at >= *deadline) co_return Outcome{Outcome::End::TimedOut, std::nullopt};
    co_return Outcome{Outcome::End::Completed, std::move(state->result)};
}

}  // namespace vantiro::async
