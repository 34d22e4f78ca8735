#include "base/async/block_on.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/event.hpp"
#include "base/async/executor.hpp"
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

asio::awaitable<int> value_after(std::chrono::milliseconds d, int value) {
    co_await sleep_for(d);
    co_return value;
}

asio::awaitable<int> failing() {
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
}

// An operation that itself makes a synchronous call on `rt`, as a Python
// callback running inside an engine operation does.
asio::awaitable<int> nested_sync_call(va::Runtime& rt, int depth) {
    co_await sleep_for(1ms);
    if (depth == 0) co_return 1;
    co_return 1 + va::block_on(rt, nested_sync_call(rt, depth - 1));
}

enum class Caller { PlainThread, Worker, BlockingPoolThread, CurrentThreadDriver };

const char* caller_name(Caller c) {
    switch (c) {
        case Caller::PlainThread: return "plain thread";
        case Caller::Worker: return "worker";
        case Caller::BlockingPoolThread: return "blocking-pool thread";
        case Caller::CurrentThreadDriver: return "current-thread driver";
    }
    return "?";
}

asio::awaitable<void> call_in_coroutine(std::function<void()> body) {
    body();
    co_return;
}

// Runs `body` on a thread of the given kind; `host` is the runtime that the
// thread belongs to (a CurrentThread runtime for the driver case).
void run_as(Caller caller, va::Runtime& host, std::function<void()> body) {
    std::promise<void> done;
    auto finished = done.get_future();
    auto wrapped = [&] {
        body();
        done.set_value();
    };
    switch (caller) {
        case Caller::PlainThread: {
            std::thread t(wrapped);
            get_or_die(finished, caller_name(caller));
            t.join();
            return;
        }
        case Caller::Worker:
            asio::post(va::io_context(host), wrapped);
            break;
        case Caller::BlockingPoolThread:
            va::spawn(host, [](std::function<void()> w) -> asio::awaitable<void> {
                co_await va::run_blocking(w);
            }(wrapped));
            break;
        case Caller::CurrentThreadDriver:
            va::block_on(host, call_in_coroutine(wrapped));
            break;
    }
    get_or_die(finished, caller_name(caller));
}

}  // namespace

TEST(BlockOn, EveryRoadReturnsValuesAndRethrowsErrors) {
    auto target = make_runtime(2);
    auto one_worker = make_runtime(1);
    auto current = make_runtime(0, va::RuntimeFlavor::CurrentThread);
    struct Case {
        Caller caller;
        va::Runtime* host;
        va::Runtime* target;  // may be the host itself
    };
    const Case cases[] = {
        {Caller::PlainThread, one_worker.get(), target.get()},
        {Caller::Worker, one_worker.get(), target.get()},
        {Caller::Worker, one_worker.get(), one_worker.get()},  // needs the lent runner
        {Caller::BlockingPoolThread, one_worker.get(), one_worker.get()},
        {Caller::CurrentThreadDriver, current.get(), target.get()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(caller_name(c.caller));
        std::shared_ptr<va::Runtime> seen_current;
        int value = 0;
        std::string error;
        run_as(c.caller, *c.host, [&] {
            seen_current = va::current_runtime();
            value = va::block_on(*c.target, value_after(1ms, 42));
            try {
                (void)va::block_on(*c.target, failing());
            } catch (const std::runtime_error& e) {
                error = e.what();
            }
            // The calling thread's runtime is the same after the call.
            EXPECT_EQ(va::current_runtime(), seen_current);
        });
        EXPECT_EQ(value, 42);
        EXPECT_EQ(error, "boom");
        if (c.caller == Caller::PlainThread) {
            EXPECT_EQ(seen_current, nullptr);
        } else {
            EXPECT_EQ(seen_current.get(), c.host);
        }
    }
    EXPECT_EQ(va::current_runtime(), nullptr);
    EXPECT_FALSE(va::inside_runtime());
}

TEST(BlockOn, NestedCallsCompleteWhenEveryWorkerIsBlockedInPlace) {
    auto rt = make_runtime(2);
    std::mutex mutex;
    std::condition_variable cv;
    int arrived = 0;
    std::atomic<int> finished{0};
    std::promise<void> all_done;
    auto done = all_done.get_future();
    int results[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        asio::post(va::io_context(*rt), [&, i] {
            {
                // Hold both workers here until each has one of these handlers,
                // so that both are inside a synchronous call at the same time.
                std::unique_lock lock(mutex);
                ++arrived;
                cv.notify_all();
                cv.wait(lock, [&] { return arrived == 2; });
            }
            results[i] = va::block_on(*rt, nested_sync_call(*rt, 3));
            if (finished.fetch_add(1) + 1 == 2) all_done.set_value();
        });
    }
    get_or_die(done, "nested synchronous calls on a fully blocked runtime");
    EXPECT_EQ(results[0], 4);
    EXPECT_EQ(results[1], 4);
    // The runtime is still whole afterwards.
    EXPECT_EQ(va::block_on(*rt, value_after(1ms, 5)), 5);
}

TEST(BlockOn, OutsideRuntimeFormFromAWorkerUsesAnotherThread) {
    auto host = make_runtime(1);
    auto target = make_runtime(1);
    std::promise<int> result;
    auto f = result.get_future();
    asio::post(va::io_context(*host), [&] { result.set_value(va::block_on_outside_runtime(*target, value_after(1ms, 9))); });
    EXPECT_EQ(get_or_die(f, "block_on_outside_runtime"), 9);
}

TEST(BlockOn, RuntimeShutDownFailsPendingAndLaterCalls) {
    auto rt = make_runtime(1);
    std::promise<std::string> outcome;
    auto f = outcome.get_future();
    std::thread waiter([&] {
        try {
            (void)va::block_on(*rt, value_after(std::chrono::hours(1), 1));
            outcome.set_value("returned");
        } catch (const va::RuntimeStopped&) {
            outcome.set_value("stopped");
        }
    });
    // Give the call time to start; either order ends in RuntimeStopped.
    std::this_thread::sleep_for(20ms);
    rt->shutdown();
    EXPECT_EQ(get_or_die(f, "block_on across shutdown"), "stopped");
    waiter.join();
    EXPECT_TRUE(rt->is_shut_down());
    EXPECT_THROW((void)va::block_on(*rt, value_after(1ms, 1)), va::RuntimeStopped);
}

namespace {

struct Steps {
    std::thread::id start, after_yield, after_sleep;
    std::shared_ptr<va::Runtime> runtime_at_start;
};

asio::awaitable<int> yield_then_sleep(Steps& steps) {
    steps.start = std::this_thread::get_id();
    steps.runtime_at_start = va::current_runtime();
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    steps.after_yield = std::this_thread::get_id();
    co_await sleep_for(2ms);
    steps.after_sleep = std::this_thread::get_id();
    co_return 7;
}

// Tasks that share one executor and check that none of them ever runs while
// another does: some yield (their next step queues behind the others), some
// sleep (their next step arrives from a runner).
asio::awaitable<void> exclusive_steps(std::atomic<bool>& inside, std::atomic<int>& overlaps, bool sleeps,
                                      std::atomic<int>& left, std::promise<void>& all_done) {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 40; ++i) {
        if (inside.exchange(true)) overlaps.fetch_add(1);
        std::this_thread::sleep_for(20us);
        inside.store(false);
        if (sleeps) {
            co_await sleep_for(100us);
        } else {
            co_await asio::post(ex, asio::use_awaitable);
        }
    }
    if (left.fetch_sub(1) == 1) all_done.set_value();
}

asio::awaitable<int> start_exclusive_tasks(std::atomic<bool>& inside, std::atomic<int>& overlaps,
                                           std::atomic<int>& left, std::promise<void>& all_done) {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 4; ++i) {
        asio::co_spawn(ex, exclusive_steps(inside, overlaps, i % 2 == 0, left, all_done), asio::detached);
    }
    co_return 1;
}

asio::awaitable<int> sync_call_before_any_wait(va::Runtime& rt) {
    co_return va::block_on(rt, value_after(1ms, 3)) + va::block_on_outside_runtime(rt, value_after(1ms, 4));
}

asio::awaitable<int> throws_at_once() {
    throw std::runtime_error("at once");
    co_return 0;
}

}  // namespace

TEST(BlockOn, PlainThreadRunsTheOperationItselfUntilItWaits) {
    auto rt = make_runtime(2);
    const auto me = std::this_thread::get_id();
    Steps steps;
    // The caller goes on with the steps after the yield only within its time
    // budget, which a caller descheduled on a loaded machine can spend at
    // once: some attempt must show it, every attempt the rest.
    bool ran_on_after_yield = false;
    for (int attempt = 0; attempt < 20 && !ran_on_after_yield; ++attempt) {
        steps = Steps{};
        EXPECT_EQ(va::block_on(*rt, yield_then_sleep(steps)), 7);
        EXPECT_EQ(steps.start, me);
        EXPECT_NE(steps.after_sleep, me);  // resumed by a runner once the caller waits
        ran_on_after_yield = steps.after_yield == me;
    }
    EXPECT_TRUE(ran_on_after_yield);
    // Inside, the operation sees its runtime; the caller is outside again.
    EXPECT_EQ(steps.runtime_at_start.get(), rt.get());
    EXPECT_FALSE(va::inside_runtime());
    EXPECT_THROW((void)va::block_on(*rt, throws_at_once()), std::runtime_error);
    EXPECT_FALSE(va::inside_runtime());
}

namespace {

bool signal_held(int signo) {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, signo) == 1;
}

struct MaskSeen {
    std::thread::id thread;
    bool interrupt_held = false;
    bool fault_held = true;
};

asio::awaitable<int> note_mask_then_sleep(MaskSeen& seen) {
    seen.thread = std::this_thread::get_id();
    seen.interrupt_held = signal_held(SIGINT) && signal_held(SIGTERM);
    seen.fault_held = signal_held(SIGSEGV);
    co_await va::sleep_for(std::chrono::milliseconds(40));
    co_return 7;
}

}  // namespace

TEST(BlockOn, TickingWaitRunsTheFirstStepsHereWithSignalsHeldBack) {
    auto rt = make_runtime(2);
    ASSERT_FALSE(signal_held(SIGINT));
    int ticks = 0;
    auto count = [&ticks] { ++ticks; };
    const va::WaitTick tick{count, std::chrono::milliseconds(1)};
    MaskSeen seen;
    EXPECT_EQ(va::block_on_ticking(*rt, note_mask_then_sleep(seen), tick), 7);
    // The caller ran the operation until it waited, with the asynchronous
    // signals held back (a fault's signal stays deliverable); its mask is
    // whole again afterwards, and the wait still ticked.
    EXPECT_EQ(seen.thread, std::this_thread::get_id());
    EXPECT_TRUE(seen.interrupt_held);
    EXPECT_FALSE(seen.fault_held);
    EXPECT_FALSE(signal_held(SIGINT));
    EXPECT_FALSE(signal_held(SIGTERM));
    EXPECT_GT(ticks, 0);
}

TEST(BlockOn, TasksOnTheCallersExecutorNeverOverlap) {
    auto rt = make_runtime(4);
    std::atomic<bool> inside{false};
    std::atomic<int> overlaps{0};
    std::atomic<int> left{4};
    std::promise<void> all_done;
    auto done = all_done.get_future();
    EXPECT_EQ(va::block_on(*rt, start_exclusive_tasks(inside, overlaps, left, all_done)), 1);
    get_or_die(done, "tasks sharing the caller's executor");
    EXPECT_EQ(overlaps.load(), 0);
}

TEST(BlockOn, SynchronousCallsBeforeTheFirstWaitComplete) {
    for (std::size_t workers : {1, 2}) {
        auto rt = make_runtime(workers);
        std::promise<int> result;
        auto f = result.get_future();
        std::thread caller([&] { result.set_value(va::block_on(*rt, sync_call_before_any_wait(*rt))); });
        EXPECT_EQ(get_or_die(f, "a synchronous call inside a call the caller started"), 7);
        caller.join();
    }
}

// Two threads block on one current-thread runtime. The first drives it and
// its operation waits for what the second's operation does; the second,
// finding the runtime driven, queues its operation for the driver instead of
// waiting to drive it itself, so both complete. Each operation that never
// waits runs on its own caller's thread.
TEST(BlockOn, ACurrentThreadDriverRunsTheOperationItsOwnWaitsFor) {
    auto rt = make_runtime(0, va::RuntimeFlavor::CurrentThread);
    va::Event done;
    std::atomic<bool> first_waiting{false};
    std::thread::id first_ran_on, second_ran_on;
    auto first = std::async(std::launch::async, [&] {
        return va::block_on(*rt, [&]() -> asio::awaitable<int> {
            first_ran_on = std::this_thread::get_id();
            first_waiting = true;
            co_await done.wait();
            co_return 1;
        }());
    });
    while (!first_waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The first caller holds the driver until its operation ends.
    const int second = va::block_on(*rt, [&]() -> asio::awaitable<int> {
        second_ran_on = std::this_thread::get_id();
        done.set();
        co_return 2;
    }());
    ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(first.get(), 1);
    EXPECT_EQ(second, 2);
    EXPECT_NE(first_ran_on, std::thread::id());
    EXPECT_NE(second_ran_on, std::thread::id());
    // A lone caller's operation that never waits runs on the caller.
    std::thread::id lone;
    EXPECT_EQ(va::block_on(*rt, [&]() -> asio::awaitable<int> {
        lone = std::this_thread::get_id();
        co_return 3;
    }()), 3);
    EXPECT_EQ(lone, std::this_thread::get_id());
}
