#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/block_on.hpp"
#include "base/async/join_all.hpp"
#include "base/async/spawn.hpp"
#include "test_support.hpp"

namespace asio = boost::asio;
namespace va = vantiro::async;
using va::testing::make_runtime;
using namespace std::chrono_literals;

namespace {

// Where the coroutine ran and where its call ran.
asio::awaitable<std::pair<std::thread::id, std::thread::id>> threads_of_a_call() {
    const auto here = std::this_thread::get_id();
    const auto there = co_await va::run_beside([] { return std::this_thread::get_id(); });
    co_return std::pair{here, there};
}

}  // namespace

TEST(RunBeside, RunsOnTheCoroutinesThreadWhileAnotherRunnerStaysFree) {
    auto rt = make_runtime(4);
    const auto [here, there] = va::testing::run_as_task(*rt, threads_of_a_call(), "run_beside on a runner");
    EXPECT_EQ(here, there);
    EXPECT_EQ(va::block_on(*rt, va::run_beside([] { return 7; })), 7);
    EXPECT_THROW(va::block_on(*rt, va::run_beside([]() -> int { throw std::runtime_error("call failed"); })),
                 std::runtime_error);

    // The only runner is never taken: the call goes to the blocking pool.
    auto single = make_runtime(1);
    const auto [runner, pool] = va::testing::run_as_task(*single, threads_of_a_call(), "run_beside on the only runner");
    EXPECT_NE(runner, pool);
}

namespace {

// A hold that counts its takings and says whether it is taken now; one test
// at a time uses it.
std::atomic<int> g_takes{0};
std::atomic<bool> g_taken{false};
const va::BesideHold kCountingHold{
    []() noexcept {
        g_takes.fetch_add(1);
        g_taken.store(true);
        return true;
    },
    [] () noexcept { g_taken.store(false); },
};

}  // namespace

// Calls queued together run one after the other, but one that does not
// return soon holds up the others only briefly: they go on elsewhere (a few
// at first, then more and more, until all of them have), whether or not the
// runner holds their lock for the series.
class RunBesideBehindASlowCall : public ::testing::TestWithParam<std::tuple<std::size_t, bool>> {};

TEST_P(RunBesideBehindASlowCall, TheCallsBehindItAllGoOn) {
    auto rt = make_runtime(4);
    const auto [queued, held] = GetParam();
    const va::BesideHold* hold = held ? &kCountingHold : nullptr;
    std::atomic<std::size_t> others_done{0};
    auto calls = [&]() -> asio::awaitable<bool> {
        std::vector<asio::awaitable<bool>> legs;
        for (std::size_t i = 0; i < queued; ++i) {
            legs.push_back(va::run_beside([i, queued = queued, &others_done] {
                if (i > 0) {
                    others_done.fetch_add(1);
                    return true;
                }
                // The first call waits for every later one (or gives up).
                const auto give_up = std::chrono::steady_clock::now() + 20s;
                while (others_done.load() < queued - 1) {
                    if (std::chrono::steady_clock::now() > give_up) return false;
                    std::this_thread::sleep_for(1ms);
                }
                return true;
            }, 0us, hold));
        }
        auto results = co_await va::join_all(std::move(legs));
        co_return results[0];
    };
    EXPECT_TRUE(va::block_on(*rt, calls()));
    EXPECT_EQ(others_done.load(), queued - 1);
    // Queued by a task on a runner, where the runner makes them.
    others_done.store(0);
    EXPECT_TRUE(va::testing::run_as_task(*rt, calls(), "calls behind a slow one"));
    EXPECT_EQ(others_done.load(), queued - 1);
    EXPECT_FALSE(g_taken.load());
}

INSTANTIATE_TEST_SUITE_P(RunBeside, RunBesideBehindASlowCall,
                         ::testing::Combine(::testing::Values(2, 5, 40), ::testing::Bool()));

// Calls queued together that name one hold share its takings (a lone call
// takes none), each call returns its own result, and no caller goes on while
// the hold is taken: it is given back first.
TEST(RunBeside, CallsInARowShareOneTakingOfTheirHoldAndResumeAfterIt) {
    auto rt = make_runtime(4);
    constexpr int kCalls = 16;
    g_takes.store(0);
    std::atomic<int> under_hold{0};
    auto calls = [&]() -> asio::awaitable<std::vector<int>> {
        std::vector<asio::awaitable<int>> legs;
        for (int i = 0; i < kCalls; ++i) {
            legs.push_back([](int i, std::atomic<int>& under_hold) -> asio::awaitable<int> {
                const int got = co_await va::run_beside(
                    [i, &under_hold] {
                        if (g_taken.load()) under_hold.fetch_add(1);
                        return i * 10;
                    },
                    0us, &kCountingHold);
                // The caller goes on with the hold given back.
                if (g_taken.load()) co_return -1;
                co_return got;
            }(i, under_hold));
        }
        co_return co_await va::join_all(std::move(legs));
    };
    const std::vector<int> results = va::testing::run_as_task(*rt, calls(), "calls in a row under a hold");
    ASSERT_EQ(results.size(), static_cast<std::size_t>(kCalls));
    for (int i = 0; i < kCalls; ++i) EXPECT_EQ(results[i], i * 10) << "call " << i;
    // The hold is taken only for a call that another one follows (however
    // soon a loaded machine cuts a series short), and each taking covers one
    // call at least.
    EXPECT_GE(g_takes.load(), 1);
    EXPECT_LT(g_takes.load(), kCalls);
    EXPECT_GE(under_hold.load(), g_takes.load());
    EXPECT_FALSE(g_taken.load());

    // A lone call takes its lock itself.
    g_takes.store(0);
    auto lone = []() -> asio::awaitable<bool> {
        co_return co_await va::run_beside([] { return g_taken.load(); }, 0us, &kCountingHold);
    };
    EXPECT_FALSE(va::testing::run_as_task(*rt, lone(), "a lone call under a hold"));
    EXPECT_EQ(g_takes.load(), 0);
}

// The callers of the calls made under one taking of a hold are resumed
// together, once it is given back: each one still on its own task's strand,
// with its own result, when the calls of two tasks (two strands) share the
// series.
TEST(RunBeside, CallersOfASeriesResumeOnTheirOwnStrands) {
    auto rt = make_runtime(4);
    constexpr int kCalls = 12;
    using Strand = asio::strand<asio::io_context::executor_type>;
    auto calls = [](int task) -> asio::awaitable<std::vector<int>> {
        std::vector<asio::awaitable<int>> legs;
        for (int i = 0; i < kCalls; ++i) {
            legs.push_back([](int task, int i) -> asio::awaitable<int> {
                const int got = co_await va::run_beside([task, i] { return task * 100 + i; }, 0us, &kCountingHold);
                const auto ex = co_await asio::this_coro::executor;
                const Strand* strand = ex.target<Strand>();
                if (strand == nullptr || !strand->running_in_this_thread() || g_taken.load()) co_return -1;
                co_return got;
            }(task, i));
        }
        co_return co_await va::join_all(std::move(legs));
    };
    for (int round = 0; round < 20; ++round) {
        std::promise<std::vector<int>> first_done;
        std::promise<std::vector<int>> second_done;
        auto first = first_done.get_future();
        auto second = second_done.get_future();
        auto task = [](asio::awaitable<std::vector<int>> op,
                       std::promise<std::vector<int>>& done) -> asio::awaitable<void> {
            done.set_value(co_await std::move(op));
        };
        // Both tasks are started from one handler of a runner, so that
        // their calls queue on the runner's lane together.
        auto both = [](va::Runtime& rt, asio::awaitable<void> one, asio::awaitable<void> two) -> asio::awaitable<void> {
            va::spawn(rt, std::move(one));
            va::spawn(rt, std::move(two));
            co_return;
        };
        va::spawn(*rt, both(*rt, task(calls(1), first_done), task(calls(2), second_done)));
        const std::vector<int> a = va::testing::get_or_die(first, "the first task's calls");
        const std::vector<int> b = va::testing::get_or_die(second, "the second task's calls");
        ASSERT_EQ(a.size(), static_cast<std::size_t>(kCalls));
        ASSERT_EQ(b.size(), static_cast<std::size_t>(kCalls));
        for (int i = 0; i < kCalls; ++i) {
            EXPECT_EQ(a[i], 100 + i) << "round " << round << " call " << i;
            EXPECT_EQ(b[i], 200 + i) << "round " << round << " call " << i;
        }
    }
    EXPECT_FALSE(g_taken.load());
}

namespace {

// The outcomes of a series of calls made on a runner, the odd ones throwing:
// the call's result, or -1 for a call whose exception reached its caller.
asio::awaitable<std::vector<int>> calls_some_throwing(int count, const va::BesideHold* hold) {
    std::vector<asio::awaitable<int>> legs;
    for (int i = 0; i < count; ++i) {
        legs.push_back([](int i, const va::BesideHold* hold) -> asio::awaitable<int> {
            try {
                co_return co_await va::run_beside(
                    [i]() -> int {
                        if (i % 2 == 1) throw std::runtime_error("call failed");
                        return i * 10;
                    },
                    0us, hold);
            } catch (const std::runtime_error&) {
                co_return -1;
            }
        }(i, hold));
    }
    co_return co_await va::join_all(std::move(legs));
}

}  // namespace

// A call's exception reaches its own caller, whether the call runs alone or
// in a series under a hold (its caller then resumed with the others), and
// the calls beside it keep their results; a call that returns nothing
// resumes its caller too.
TEST(RunBeside, ACallsExceptionReachesItsOwnCaller) {
    auto rt = make_runtime(4);
    struct Case {
        const char* name;
        int calls;
        const va::BesideHold* hold;
    };
    for (const Case& c : {Case{"a lone call", 1, nullptr}, Case{"two calls", 2, nullptr},
                          Case{"a series under a hold", 12, &kCountingHold}}) {
        const std::vector<int> got = va::testing::run_as_task(*rt, calls_some_throwing(c.calls, c.hold), c.name);
        ASSERT_EQ(got.size(), static_cast<std::size_t>(c.calls)) << c.name;
        for (int i = 0; i < c.calls; ++i) EXPECT_EQ(got[i], i % 2 == 1 ? -1 : i * 10) << c.name << " call " << i;
    }
    EXPECT_FALSE(g_taken.load());
    std::atomic<int> ran{0};
    auto nothing = [&ran]() -> asio::awaitable<int> {
        co_await va::run_beside([&ran] { ran.fetch_add(1); }, 0us, &kCountingHold);
        co_return ran.load();
    };
    EXPECT_EQ(va::testing::run_as_task(*rt, nothing(), "a call that returns nothing"), 1);
}
