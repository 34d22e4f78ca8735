/*
 * Checks that the semaphore serves waiters in arrival order, never lets more holders in than it
 * has permits, and loses or invents no permit through cancellation, forgetting or adding back.
 * Coroutines queue with acquire, while try_acquire and try_take succeed or fail on the spot. A
 * permit object gives its permit back when it is destroyed, so the scope of that object is the
 * critical section. Most scenarios end by comparing the free count and the queue length with their
 * starting values, which would show a leaked permit or a stale waiter.
 */
#include "base/async/semaphore.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/block_on.hpp"
#include "base/async/executor.hpp"
#include "base/async/join_all.hpp"
#include "base/async/race.hpp"
#include "base/async/spawn.hpp"
#include "test_support.hpp"

namespace asio = boost::asio;
namespace va = vantiro::async;
using va::testing::make_runtime;
using namespace std::chrono_literals;

namespace {

// The permit goes back when the coroutine ends, which lets the next waiter in. `order` needs no
// lock because all the legs run on one strand.
asio::awaitable<void> take_in_turn(va::Semaphore& sem, int id, std::vector<int>& order) {
    auto permit = co_await sem.acquire();
    order.push_back(id);
}

asio::awaitable<void> release_and_try_to_barge(std::optional<va::Semaphore::Permit>& held, va::Semaphore& sem,
                                               bool& barging_refused) {
    // The waiter has not run yet at this point, since this leg still occupies the strand. The
    // refusal below therefore shows that the permit was assigned during the release itself and was
    // never free in between.
    held->release();
    // The released permit went to the first waiter, not to a newcomer.
    barging_refused = !sem.try_acquire().has_value();
    co_return;
}

asio::awaitable<std::vector<int>> fifo_scenario(va::Semaphore& sem, int waiters, bool& barging_refused) {
    // Expects a semaphore of one permit: with that one taken, every leg has to queue, and the
    // arrival order becomes visible.
    auto held = sem.try_acquire();
    std::vector<int> order;
    std::vector<asio::awaitable<void>> tasks;
    for (int i = 0; i < waiters; ++i) tasks.push_back(take_in_turn(sem, i, order));
    // join_all starts its legs in order on this strand: every waiter has
    // queued before the permit is released.
    tasks.push_back(release_and_try_to_barge(held, sem, barging_refused));
    co_await va::join_all(std::move(tasks));
    co_return order;
}

// Raises `peak` to `now` if that is higher.
void note_peak(std::atomic<int>& peak, int now) {
    int seen = peak.load();
    // A failed exchange reloads `seen`, so the loop ends once the value is stored or another
    // thread has gone higher. With peak 1 and now 2, a rival storing 3 makes the exchange fail,
    // and 2 > 3 then ends the loop.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
}

asio::awaitable<void> bounded_worker(va::Semaphore& sem, std::atomic<int>& in_flight, std::atomic<int>& peak) {
    auto permit = co_await sem.acquire();
    // fetch_add returns the count before this worker, hence the + 1: with two already inside, the
    // third notes 3.
    note_peak(peak, in_flight.fetch_add(1) + 1);
    // Holding the permit across a suspension gives the other workers time to pile up against the
    // bound.
    asio::steady_timer timer(co_await asio::this_coro::executor, 100us);
    co_await timer.async_wait(asio::use_awaitable);
    // Lowered while the permit is still held; the other way round, a successor could be counted
    // before this worker had left, and the peak would pass the bound.
    in_flight.fetch_sub(1);
}

}  // namespace

TEST(Semaphore, WaitersAreServedInArrivalOrder) {
    auto rt = make_runtime(2);
    va::Semaphore sem(1);
    bool barging_refused = false;
    const auto order = va::block_on(*rt, fifo_scenario(sem, 20, barging_refused));
    std::vector<int> expected(20);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order, expected);
    EXPECT_TRUE(barging_refused);
    // The last waiter has nobody to pass its permit to, so it returns to the count.
    EXPECT_EQ(sem.available_permits(), 1u);
    EXPECT_EQ(sem.waiters(), 0u);
}

TEST(Semaphore, BoundHoldsUnderConcurrency) {
    auto rt = make_runtime(4);
    va::Semaphore sem(3);
    std::atomic<int> in_flight{0};
    std::atomic<int> peak{0};
    // Each worker on its own strand: the acquisitions truly race across threads.
    std::vector<asio::awaitable<void>> spawned;
    for (int i = 0; i < 200; ++i) {
        spawned.push_back(asio::co_spawn(va::make_task_executor(*rt), bounded_worker(sem, in_flight, peak),
                                         asio::use_awaitable));
    }
    va::block_on(*rt, va::join_all(std::move(spawned)));
    EXPECT_LE(peak.load(), 3);
    EXPECT_GE(peak.load(), 1);
    EXPECT_EQ(in_flight.load(), 0);
    EXPECT_EQ(sem.available_permits(), 3u);
}

TEST(Semaphore, CancelledWaitLeavesTheQueue) {
    auto rt = make_runtime(1);
    va::Semaphore sem(1);
    auto held = sem.try_acquire();
    ASSERT_TRUE(held.has_value());
    // The token is never cancelled and the only permit is held, so the 5 ms deadline alone can end
    // this wait.
    auto outcome = va::block_on(*rt, va::race(sem.acquire(), va::CancellationToken(), 5ms));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), va::RaceStop::DeadlineExpired);
    EXPECT_EQ(sem.waiters(), 0u);
    held->release();
    // The permit was not handed to the abandoned waiter.
    EXPECT_EQ(sem.available_permits(), 1u);
}

TEST(Semaphore, AForgottenPermitStaysTakenUntilItIsAddedBack) {
    auto rt = make_runtime(1);
    va::Semaphore sem(1);
    // The temporary permit dies at the end of this line, yet forget() has detached it, so nothing
    // is given back.
    sem.try_acquire()->forget();
    EXPECT_EQ(sem.available_permits(), 0u);
    EXPECT_FALSE(sem.try_acquire().has_value());
    // Added back while someone waits, it goes to that waiter, not to the count.
    auto waited = va::block_on(*rt, [](va::Semaphore& sem) -> asio::awaitable<bool> {
        auto waiter = asio::co_spawn(co_await asio::this_coro::executor, sem.acquire(), asio::use_awaitable);
        asio::post(co_await asio::this_coro::executor, [&sem] { sem.add_permit(); });
        auto permit = co_await std::move(waiter);
        co_return static_cast<bool>(permit);
    }(sem));
    EXPECT_TRUE(waited);
    // The waiter's permit object died with its coroutine, which returned the permit that
    // add_permit had supplied.
    EXPECT_EQ(sem.available_permits(), 1u);
    EXPECT_EQ(sem.waiters(), 0u);
    // The same again with nobody waiting: now the added permit goes to the count.
    sem.try_acquire()->forget();
    sem.add_permit();
    EXPECT_EQ(sem.available_permits(), 1u);
}

// try_take takes a permit with no object holding it: only a free one, never
// past a waiter, and add_permit gives it back (to the waiter first).
TEST(Semaphore, TakenWithoutAPermitObjectUntilAddedBack) {
    auto rt = make_runtime(1);
    va::Semaphore sem(1);
    EXPECT_TRUE(sem.try_take());
    EXPECT_EQ(sem.available_permits(), 0u);
    EXPECT_FALSE(sem.try_take());
    auto waited = va::block_on(*rt, [](va::Semaphore& sem) -> asio::awaitable<bool> {
        auto waiter = asio::co_spawn(co_await asio::this_coro::executor, sem.acquire(), asio::use_awaitable);
        bool barged = false;
        asio::post(co_await asio::this_coro::executor, [&sem, &barged] {
            // The permit given back is the waiter's: not taken past it.
            sem.add_permit();
            barged = sem.try_take();
            // Without giving a wrongly taken permit back, the waiter would never resume and the
            // test would hang instead of failing on `barged`.
            if (barged) sem.add_permit();
        });
        auto permit = co_await std::move(waiter);
        co_return static_cast<bool>(permit) && !barged;
    }(sem));
    EXPECT_TRUE(waited);
    EXPECT_EQ(sem.available_permits(), 1u);
    EXPECT_TRUE(sem.try_take());
    sem.add_permit();
    EXPECT_EQ(sem.available_permits(), 1u);
}

TEST(Semaphore, ThreadsTakingAtOnceAndQueuedWaitersShareTheBound) {
    auto rt = make_runtime(4);
    va::Semaphore sem(2);
    std::atomic<int> in_flight{0};
    std::atomic<int> peak{0};
    // Called with a permit held, by threads and coroutines alike, so `in_flight` can never be
    // higher than the number of permits out.
    auto hold = [&] {
        note_peak(peak, in_flight.fetch_add(1) + 1);
        in_flight.fetch_sub(1);
    };
    // Plain threads only ever try; the coroutines queue whenever no permit is free.
    std::atomic<bool> stop{false};
    std::vector<std::thread> takers;
    for (int t = 0; t < 4; ++t) {
        takers.emplace_back([&] {
            while (!stop.load()) {
                // The permit lives until the end of the if statement and so covers the call to
                // hold().
                if (auto permit = sem.try_acquire()) hold();
            }
        });
    }
    std::vector<asio::awaitable<void>> spawned;
    for (int i = 0; i < 300; ++i) {
        // `sem` and `hold` are passed as parameters, which the coroutine frame keeps. Captures
        // would sit in the lambda object, which is gone at the end of this statement, while the
        // coroutine is still to be awaited.
        spawned.push_back(asio::co_spawn(
            va::make_task_executor(*rt),
            [](va::Semaphore& sem, decltype(hold)& hold) -> asio::awaitable<void> {
                auto permit = co_await sem.acquire();
                hold();
            }(sem, hold),
            asio::use_awaitable));
    }
    va::block_on(*rt, va::join_all(std::move(spawned)));
    // The takers compete until the last coroutine is done. They are joined before the counts are
    // read, as a running taker might still hold a permit.
    stop.store(true);
    for (auto& t : takers) t.join();
    EXPECT_LE(peak.load(), 2);
    EXPECT_EQ(in_flight.load(), 0);
    EXPECT_EQ(sem.available_permits(), 2u);
    EXPECT_EQ(sem.waiters(), 0u);
}
