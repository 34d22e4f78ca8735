/*
 * Runs one node call as a coroutine of its own and reports which came first: the call's return,
 * the token's cancellation or the deadline. The contenders meet in finish() on one shared
 * RaceState, whose mutex admits the first end and turns later ones away. race_node_call arms the
 * token and the timer before it spawns the call, then parks in async_wait_end until finish() wakes
 * it. A call that loses is asked to stop but not waited for, so it owns what it uses and may
 * outlast the race.
 */
#include "core/runtime/run/node_race.hpp"

#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/async/detail/parked_handler.hpp"

namespace vantiro::core {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// kDropped marks a cancellation of the waiting coroutine itself, as opposed to the token's
// kCancelled; it ends in a throw, not in an outcome.
enum : int { kPending = -1, kCompleted = 0, kCancelled = 1, kTimedOut = 2, kDropped = 3 };

struct RaceState {
    std::mutex mutex;
    int end = kPending;
    std::optional<NodeResult> result;
    std::exception_ptr error;
    Clock::time_point finished_at;
    async::detail::ParkedHandler<int> waiter;
    async::CancellationToken::Registration registration;
    asio::cancellation_signal call_cancel;
    std::optional<asio::steady_timer> timer;

    // The first end wins; a later one (a late result) is dropped.
    void finish(int how, std::optional<NodeResult> r = std::nullopt, std::exception_ptr e = nullptr) {
        // Both locals live outside the locked block, so the handler is completed and the
        // registration destroyed with the mutex free.
        async::detail::ParkedHandler<int> w;
        async::CancellationToken::Registration reg;
        {
            std::lock_guard lock(mutex);
            if (end != kPending) return;
            end = how;
            if (how == kCompleted) {
                // Taken here, not when the waiter resumes, so the deadline check judges the call's
                // own end: with a deadline at 100 ms, a call that blocks the thread until 150 ms
                // and still gets here before the timer's handler is reported as TimedOut.
                finished_at = Clock::now();
                result = std::move(r);
                error = std::move(e);
            }
            w = std::move(waiter);
            reg = std::move(registration);
        }
        if (w) w.complete(how);
    }
};

template <class CompletionToken>
auto async_wait_end(std::shared_ptr<RaceState> state, CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(int)>(
        [](auto handler, std::shared_ptr<RaceState> s) {
            // Read before the handler is moved from.
            auto slot = asio::get_associated_cancellation_slot(handler);
            std::unique_lock lock(s->mutex);
            // The end is checked again under the lock that also guards parking: an end that
            // arrived since the caller's own check found no waiter to wake, and parking now would
            // wait forever.
            if (s->end != kPending) {
                const int end = s->end;
                lock.unlock();
                async::detail::ParkedHandler<int>(std::move(handler)).complete(end);
                return;
            }
            if (slot.is_connected()) {
                slot.assign([weak = std::weak_ptr<RaceState>(s)](asio::cancellation_type type) {
                    if (type == asio::cancellation_type::none) return;
                    if (auto st = weak.lock()) st->finish(kDropped);
                });
            }
            s->waiter = async::detail::ParkedHandler<int>(std::move(handler));
        },
        token, std::move(state));
}

asio::awaitable<NodeResult> call_node(std::shared_ptr<const Workflow> /*keeps the node alive*/, const Node& node, ValueMap inputs,
                                      std::shared_ptr<ExecutionContext> ctx) {
    co_return co_await node.execute(std::move(inputs), *ctx);
}

}  // namespace

asio::awaitable<NodeRaceOutcome> race_node_call(std::shared_ptr<const Workflow> keep, const Node& node,
                                                ValueMap inputs, std::shared_ptr<ExecutionContext> ctx,
                                                async::CancellationToken token,
                                                std::optional<Clock::time_point> deadline) {
    auto ex = co_await asio::this_coro::executor;
    auto state = std::make_shared<RaceState>();
    std::weak_ptr<RaceState> weak = state;
    auto registration = token.on_cancel([weak] {
        if (auto s = weak.lock()) s->finish(kCancelled);
    });
    {
        std::lock_guard lock(state->mutex);
        // Once an end is in, finish() will not come back to release a registration, so none is
        // stored.
        if (state->end == kPending) state->registration = std::move(registration);
    }
    if (deadline && state->end == kPending) {
        state->timer.emplace(ex, *deadline);
        state->timer->async_wait([weak](boost::system::error_code ec) {
            if (ec) return;
            if (auto s = weak.lock()) s->finish(kTimedOut);
        });
    }
    if (state->end == kPending) {
        // The completion handler holds the state strongly: a call left behind still uses the
        // cancellation slot of the signal in it, and its late finish() needs the mutex.
        asio::co_spawn(ex, call_node(std::move(keep), node, std::move(inputs), std::move(ctx)),
                       asio::bind_cancellation_slot(state->call_cancel.slot(),
                                                    [state](std::exception_ptr e, NodeResult r) {
                                                        state->finish(kCompleted, std::move(r), std::move(e));
                                                    }));
    }
    int end = kPending;
    {
        std::lock_guard lock(state->mutex);
        end = state->end;
    }
    // A call that finished without yielding needs no wait.
    if (end == kPending) end = co_await async_wait_end(state, asio::use_awaitable);
    // A call left behind keeps the state alive, and with it a timer that would otherwise stay
    // armed until the deadline.
    if (state->timer) state->timer->cancel();
    if (end != kCompleted) {
        // Best effort: a cooperative call stops at its current wait.
        state->call_cancel.emit(asio::cancellation_type::terminal);
    }
    switch (end) {
    case kCompleted:
        break;
    case kCancelled:
        co_return NodeRaceOutcome{NodeRaceOutcome::End::Cancelled, std::nullopt};
    case kTimedOut:
        co_return NodeRaceOutcome{NodeRaceOutcome::End::TimedOut, std::nullopt};
    default:
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    // Checked before the result, which is only a default value when the call threw; a call that
    // throws after its deadline therefore surfaces its exception, not TimedOut.
    if (state->error) std::rethrow_exception(state->error);
    // The deadline holds even for a call that never yielded to the timer.
    if (deadline && state->finished_at >= *deadline) co_return NodeRaceOutcome{NodeRaceOutcome::End::TimedOut, std::nullopt};
    co_return NodeRaceOutcome{NodeRaceOutcome::End::Completed, std::move(state->result)};
}

}  // namespace vantiro::core
