#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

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

// Calls queued together run one after the other, but one that does not
// return soon holds up the others only briefly: they go on elsewhere (a few
// at first, then more and more, until all of them have).
class RunBesideBehindASlowCall : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RunBesideBehindASlowCall, TheCallsBehindItAllGoOn) {
    auto rt = make_runtime(4);
    const std::size_t queued = GetParam();
    std::atomic<std::size_t> others_done{0};
    auto calls = [&]() -> asio::awaitable<bool> {
        std::vector<asio::awaitable<bool>> legs;
        for (std::size_t i = 0; i < queued; ++i) {
            legs.push_back(va::run_beside([i, queued, &others_done] {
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
            }));
        }
        auto results = co_await va::join_all(std::move(legs));
        co_return results[0];
    };
    EXPECT_TRUE(va::block_on(*rt, calls()));
    EXPECT_EQ(others_done.load(), queued - 1);
}

INSTANTIATE_TEST_SUITE_P(RunBeside, RunBesideBehindASlowCall, ::testing::Values(2, 5, 40));
