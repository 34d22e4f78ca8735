#pragma once
// Waiting on a CancellationToken from a coroutine, and racing an operation
// against cancellation and a deadline.
//
// Use these from a coroutine whose executor is a strand (every task that this
// layer starts runs on one): the legs of a race run, complete and are
// cancelled on the caller's executor, never on a thread of their own.
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "base/async/cancellation_token.hpp"
#include "base/async/detail/parked_handler.hpp"
#include "base/result.hpp"

namespace vantiro::async {

namespace detail {

struct TokenWait {
    std::mutex mutex;
    ParkedHandler<boost::system::error_code> handler;
    CancellationToken::Registration registration;

    // First completion wins. May run inside the token's callback, which then
    // destroys its own registration (allowed: the callback runs on this thread).
    void complete(boost::system::error_code ec) {
        ParkedHandler<boost::system::error_code> h;
        CancellationToken::Registration r;
        {
            std::lock_guard lock(mutex);
            h = std::move(handler);
            r = std::move(registration);
        }
        if (h) h.complete(ec);
    }
};

}  // namespace detail

// Completes (with no error) once `token` is cancelled, at once if it already
// is; completes with boost::asio::error::operation_aborted when the wait
// itself is cancelled through its cancellation slot. The handler runs on its
// associated executor: a handler without one runs on the system executor,
// so bind it to the caller's strand where that matters.
template <class CompletionToken>
auto async_wait_cancelled(const CancellationToken& token, CompletionToken&& completion) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        [](auto handler, CancellationToken token) {
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            auto state = std::make_shared<detail::TokenWait>();
            state->handler = detail::ParkedHandler<boost::system::error_code>(std::move(handler));
            if (slot.is_connected()) {
                slot.assign([weak = std::weak_ptr<detail::TokenWait>(state)](boost::asio::cancellation_type type) {
                    if (type == boost::asio::cancellation_type::none) return;
                    if (auto s = weak.lock()) s->complete(boost::asio::error::operation_aborted);
                });
            }
            // The registration keeps the wait alive until the token fires or
            // the wait completes otherwise (which drops the registration).
            auto registration = token.on_cancel([state] {
                auto keep = state;
                keep->complete({});
            });
            std::lock_guard lock(state->mutex);
            if (state->handler) state->registration = std::move(registration);
        },
        completion, token);
}

// Returns once `token` is cancelled.
inline boost::asio::awaitable<void> cancelled(CancellationToken token) {
    co_await async_wait_cancelled(token, boost::asio::use_awaitable);
}

// Why a race ended without the operation's value.
enum class RaceStop { Cancelled, DeadlineExpired };

template <class T>
using RaceResult = base::Result<std::conditional_t<std::is_void_v<T>, base::Unit, T>, RaceStop>;

namespace detail {
template <class T, class Value>
boost::asio::awaitable<void> race_leg(boost::asio::awaitable<T> op, std::optional<Value>& out) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(op);
        out.emplace();
    } else {
        out.emplace(co_await std::move(op));
    }
}
}  // namespace detail

// Runs `op` until it completes, `token` is cancelled or `deadline` (from now;
// none: no deadline) passes, whichever comes first. The losers are cancelled
// and awaited before race returns, so nothing of `op` runs afterwards. The
// operation's own exception is rethrown; a cancellation of the race itself
// throws boost::asio::error::operation_aborted as any cancelled wait does.
template <class T>
boost::asio::awaitable<RaceResult<T>> race(boost::asio::awaitable<T> op, CancellationToken token,
                                           std::optional<std::chrono::steady_clock::duration> deadline) {
    namespace asio = boost::asio;
    using Value = std::conditional_t<std::is_void_v<T>, base::Unit, T>;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    if (deadline) {
        timer.expires_after(*deadline);
    } else {
        timer.expires_at(std::chrono::steady_clock::time_point::max());
    }
    std::optional<Value> value;
    // Every leg completes through `ex`: the token's wait would otherwise
    // complete on the system executor, and the group would then cancel the
    // other legs from that thread while they run on the strand.
    auto on_ex = [&ex] { return asio::bind_executor(ex, asio::deferred); };
    auto [order, op_error, cancel_ec, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, detail::race_leg<T, Value>(std::move(op), value), on_ex()),
            async_wait_cancelled(token, on_ex()), timer.async_wait(on_ex()))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    switch (order[0]) {
        case 0:
            if (op_error) std::rethrow_exception(op_error);
            co_return std::move(*value);
        case 1:
            if (cancel_ec) throw boost::system::system_error(cancel_ec);
            co_return base::unexpected(RaceStop::Cancelled);
        default:
            if (timer_ec) throw boost::system::system_error(timer_ec);
            co_return base::unexpected(RaceStop::DeadlineExpired);
    }
}

}  // namespace vantiro::async
