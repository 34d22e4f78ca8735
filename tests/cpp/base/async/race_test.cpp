/*
 * Checks how coroutines are combined and stopped: race against a token and a deadline, join_all
 * over several legs, and spawn and run_blocking. The helper coroutines leave traces in atomics or
 * a shared probe, which the tests read after the combined operation has returned. Together they
 * show which side won, that losers were cancelled, and on which thread that happened.
 */
#include "base/async/race.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/async/block_on.hpp"
#include "base/async/detail/parked_handler.hpp"
#include "base/async/join_all.hpp"
#include "base/async/sleep.hpp"
#include "base/async/spawn.hpp"
#include "test_support.hpp"

namespace asio = boost::asio;
namespace va = vantiro::async;
using va::testing::get_or_die;
using va::testing::make_runtime;
using va::sleep_for;
using namespace std::chrono_literals;

namespace {

// Sleeps, then returns `value`; records whether it was cut short.
asio::awaitable<int> slow_value(std::chrono::steady_clock::duration d, int value, std::atomic<bool>* aborted) {
    // A cancelled sleep throws system_error. The flag is set before rethrowing, so the test can
    // tell a leg that was cut short from one that was never interrupted.
    try {
        co_await sleep_for(d);
    } catch (const boost::system::system_error&) {
        aborted->store(true);
        throw;
    }
    co_return value;
}

asio::awaitable<int> square_after(int i) {
    // The delays run 3, 2, 1, 0, 3, 2, 1, 0 ms for i = 0 to 7, so later legs tend to finish before
    // earlier ones and results gathered by completion would come out in the wrong order.
    co_await sleep_for(std::chrono::milliseconds((7 - i) % 4));
    co_return i * i;
}

asio::awaitable<void> count_after(int i, std::atomic<int>* done) {
    co_await sleep_for(std::chrono::milliseconds(i));
    // Counted before the throw, so the failing leg is included in the total as well.
    done->fetch_add(1);
    if (i == 1) throw std::runtime_error("leg 1 failed");
}

}  // namespace

TEST(Race, FirstOfOperationCancellationAndDeadlineWins) {
    auto rt = make_runtime(2);
    enum class Expect { Value, Cancelled, Deadline };
    struct Case {
        const char* name;
        std::chrono::steady_clock::duration op_time;
        bool cancel_from_another_thread;
        std::optional<std::chrono::steady_clock::duration> deadline;
        Expect expect;
    };
    // Whatever should lose gets an hour or is left out, so each case has one possible winner
    // within the test's time: in the last one, 2ms of deadline stand against an hour of work.
    const Case cases[] = {
        {"operation wins", 0ms, false, 1h, Expect::Value},
        {"operation wins without deadline", 1ms, false, std::nullopt, Expect::Value},
        {"cancellation wins", 1h, true, 1h, Expect::Cancelled},
        {"deadline wins", 1h, false, 2ms, Expect::Deadline},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        va::CancellationToken token;
        std::atomic<bool> aborted{false};
        std::thread canceller;
        if (c.cancel_from_another_thread) {
            // The token is captured by value: copies share one cancellation state, so cancelling
            // this copy ends the race that was given the other.
            canceller = std::thread([token] {
                std::this_thread::sleep_for(5ms);
                token.cancel();
            });
        }
        const auto result = va::block_on(*rt, va::race(slow_value(c.op_time, 42, &aborted), token, c.deadline));
        // Joined before the checks, because a failing ASSERT returns from the test and destroying
        // a joinable thread would terminate the process.
        if (canceller.joinable()) canceller.join();
        switch (c.expect) {
            case Expect::Value:
                ASSERT_TRUE(result.has_value());
                EXPECT_EQ(*result, 42);
                EXPECT_FALSE(aborted.load());
                break;
            case Expect::Cancelled:
                ASSERT_FALSE(result.has_value());
                EXPECT_EQ(result.error(), va::RaceStop::Cancelled);
                EXPECT_TRUE(aborted.load());  // the loser was cancelled before race returned
                break;
            case Expect::Deadline:
                ASSERT_FALSE(result.has_value());
                EXPECT_EQ(result.error(), va::RaceStop::DeadlineExpired);
                EXPECT_TRUE(aborted.load());
                break;
        }
    }
}

TEST(Race, AlreadyCancelledTokenAndFailingOperation) {
    auto rt = make_runtime(1);
    va::CancellationToken cancelled;
    cancelled.cancel();
    std::atomic<bool> aborted{false};
    auto r = va::block_on(*rt, va::race(slow_value(1h, 1, &aborted), cancelled, std::nullopt));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), va::RaceStop::Cancelled);

    auto failing = []() -> asio::awaitable<void> {
        co_await sleep_for(1ms);
        throw std::runtime_error("op failed");
    };
    // The operation's own exception passes through race to the caller. It is not turned into a
    // RaceStop value, which is kept for cancellation and deadline.
    EXPECT_THROW((void)va::block_on(*rt, va::race(failing(), va::CancellationToken(), 1h)), std::runtime_error);
}

namespace {

// Waits until its cancellation slot fires and records on which thread the
// cancellation arrived.
struct CancelProbe {
    // Guards the handler and the thread id, which are written by the initiation and by the
    // cancellation callback and read by the test.
    std::mutex mutex;
    va::detail::ParkedHandler<boost::system::error_code> handler;
    std::thread::id cancelled_on;
};

template <class CompletionToken>
auto wait_for_cancellation(std::shared_ptr<CancelProbe> probe, CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        [](auto handler, std::shared_ptr<CancelProbe> p) {
            // Fetched before the handler is moved away, since the slot is looked up through the
            // handler.
            auto slot = asio::get_associated_cancellation_slot(handler);
            std::lock_guard lock(p->mutex);
            p->handler = va::detail::ParkedHandler<boost::system::error_code>(std::move(handler));
            // The callback holds its own reference to the probe, so the probe lives as long as the
            // slot keeps the callback. Nothing else completes the handler, so without a
            // cancellation the wait would never end.
            slot.assign([p](asio::cancellation_type) {
                std::lock_guard lock(p->mutex);
                p->cancelled_on = std::this_thread::get_id();
                // With use_awaitable this error code is thrown as a system_error inside the
                // waiting leg, which ends it.
                if (p->handler) p->handler.complete(asio::error::operation_aborted);
            });
        },
        token, std::move(probe));
}

}  // namespace

// A cancelled token ends the race on the race's own executor: the losing leg
// is cancelled on the thread that runs it, never on a foreign one.
TEST(Race, TokenEndsTheRaceOnTheRacesOwnExecutor) {
    auto rt = make_runtime(1);  // one worker: every strand runs on it
    // Repeated because the cancelling thread's timing against the race differs from round to
    // round.
    for (int i = 0; i < 20; ++i) {
        va::CancellationToken token;
        auto probe = std::make_shared<CancelProbe>();
        std::thread canceller([token] {
            std::this_thread::sleep_for(1ms);
            token.cancel();
        });
        auto leg_thread = std::make_shared<std::thread::id>();
        // State comes in as parameters, which are copied into the coroutine frame, whereas
        // captures would stay in the lambda object.
        auto op = [](std::shared_ptr<CancelProbe> p, std::shared_ptr<std::thread::id> out) -> asio::awaitable<void> {
            *out = std::this_thread::get_id();
            co_await wait_for_cancellation(p, asio::use_awaitable);
        };
        const auto result =
            va::testing::run_as_task(*rt, va::race(op(probe, leg_thread), token, std::nullopt), "a cancelled race");
        canceller.join();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), va::RaceStop::Cancelled);
        std::lock_guard lock(probe->mutex);
        // The leg notes its thread before it parks. With a single worker, a cancellation delivered
        // directly by the cancelling thread would show a different id.
        ASSERT_EQ(probe->cancelled_on, *leg_thread) << "the losing leg was cancelled off the race's executor";
    }
}

TEST(JoinAll, CollectsEveryResultInInputOrder) {
    auto rt = make_runtime(2);
    std::vector<asio::awaitable<int>> ops;
    for (int i = 0; i < 8; ++i) ops.push_back(square_after(i));
    EXPECT_EQ(va::block_on(*rt, va::join_all(std::move(ops))), (std::vector<int>{0, 1, 4, 9, 16, 25, 36, 49}));
    // An empty list completes at once with an empty result; there is no leg whose end could
    // complete it.
    EXPECT_TRUE(va::block_on(*rt, va::join_all(std::vector<asio::awaitable<int>>{})).empty());

    // A failure is rethrown only after every leg has finished.
    std::atomic<int> done{0};
    std::vector<asio::awaitable<void>> legs;
    for (int i = 0; i < 4; ++i) legs.push_back(count_after(i, &done));
    // Leg 1 throws after about 1ms while legs 2 and 3 still sleep. A count of 4 right after the
    // throw shows that join_all waited for them, which also keeps `done` alive for as long as they
    // use it.
    EXPECT_THROW(va::block_on(*rt, va::join_all(std::move(legs))), std::runtime_error);
    EXPECT_EQ(done.load(), 4);
}

TEST(Spawn, TokenCancelsTheTasksWaitAndRunBlockingLeavesTheWorker) {
    auto rt = make_runtime(1);
    va::CancellationToken token;
    std::promise<bool> aborted;
    auto f = aborted.get_future();
    va::spawn(*rt, [](std::promise<bool>* out) -> asio::awaitable<void> {
        try {
            co_await sleep_for(1h);
            out->set_value(false);
        } catch (const boost::system::system_error& e) {
            // Reports true only for an aborted wait, so another error from the sleep fails the
            // check too.
            out->set_value(e.code() == asio::error::operation_aborted);
        }
    }(&aborted), token);
    token.cancel();
    EXPECT_TRUE(get_or_die(f, "cancelled task"));

    auto on_pool = va::block_on(*rt, va::run_blocking([] { return va::current_runtime() != nullptr; }));
    EXPECT_TRUE(on_pool);
    // An exception thrown on the pool thread is carried back and rethrown to the coroutine that
    // awaits the call, and from there out of block_on.
    EXPECT_THROW(va::block_on(*rt, va::run_blocking([]() -> int { throw std::runtime_error("blocking failed"); })),
                 std::runtime_error);
}
