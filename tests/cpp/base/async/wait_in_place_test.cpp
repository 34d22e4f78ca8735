#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <optional>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "base/async/block_on.hpp"
#include "base/async/detail/blocking_pool.hpp"
#include "base/async/spawn.hpp"
#include "test_support.hpp"

namespace asio = boost::asio;
namespace va = vantiro::async;
using va::testing::make_runtime;
using namespace std::chrono_literals;
using Limit = std::optional<std::chrono::nanoseconds>;

namespace {

// The time a wait was given to block, if it was called at all.
Limit limit_given(std::chrono::nanoseconds patience) {
    Limit given;
    const bool waited = va::wait_in_place(patience, [&](std::chrono::nanoseconds limit) {
        given = limit;
        return true;
    });
    EXPECT_EQ(waited, given.has_value());
    return given;
}

asio::awaitable<Limit> limit_in_task(std::chrono::nanoseconds patience) { co_return limit_given(patience); }

}  // namespace

// A thread blocks in place only where that holds up nothing else: a caller
// running the first steps of its own block_on (for the rest of its budget),
// or a runner while another runner stays free (for the patience asked).
TEST(WaitInPlace, OnlyWhereBlockingHoldsUpNothingElse) {
    EXPECT_EQ(limit_given(1ms), std::nullopt) << "a thread of no runtime";

    auto rt = make_runtime(2);
    EXPECT_EQ(va::testing::run_as_task(*rt, limit_in_task(1ms), "a runner"), Limit(1ms));
    EXPECT_EQ(va::testing::run_as_task(*rt, limit_in_task(0ms), "no patience"), std::nullopt);

    // While one runner blocks in place, the last free one may not.
    auto nested = [&]() -> asio::awaitable<Limit> {
        Limit inner;
        va::wait_in_place(1ms, [&](std::chrono::nanoseconds) {
            inner = va::testing::run_as_task(*rt, limit_in_task(1ms), "the other runner");
            return true;
        });
        co_return inner;
    };
    EXPECT_EQ(va::testing::run_as_task(*rt, nested(), "a runner blocking in place"), std::nullopt);

    auto single = make_runtime(1);
    EXPECT_EQ(va::testing::run_as_task(*single, limit_in_task(1ms), "the only runner"), std::nullopt);

    // A caller's own block_on: what is left of its budget, or without limit
    // for a wait that asks for no limit.
    const Limit caller = va::block_on(*rt, limit_in_task(1h));
    ASSERT_TRUE(caller.has_value());
    EXPECT_GT(*caller, 0ns);
    EXPECT_LT(*caller, 100ms);
    EXPECT_EQ(va::block_on(*rt, limit_in_task(std::chrono::nanoseconds::max())), Limit(std::chrono::nanoseconds::max()));
}

// A spin sees what another thread sets, gives up once its limit has passed
// (whether or not it was descheduled meanwhile), and never outlasts a limit
// by more than a time slice.
TEST(SpinUntil, SeesTheFlagOrGivesUpAtItsLimit) {
    std::atomic<bool> flag{false};
    std::thread setter([&] {
        std::this_thread::sleep_for(200us);
        flag.store(true);
    });
    // Spins may have been turned off by a descheduled spin elsewhere: the
    // flag is then seen by a later call.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < deadline) {
        seen = va::detail::spin_until([&] { return flag.load(); }, 5ms);
    }
    setter.join();
    EXPECT_TRUE(seen);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(va::detail::spin_until([] { return false; }, 2ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(va::detail::spin_until([] { return true; }, 0ns));
}

// A check that is itself slow (a system call of a microsecond or two) is no
// sign of being descheduled: spinning on such checks must not switch spinning
// off for the rest of the process. A real preemption may still do so, so the
// pair is tried a few times, each after any switch-off period has lapsed.
TEST(SpinUntil, SlowChecksDoNotSwitchSpinningOff) {
    const auto slow_check = [] {
        const auto until = std::chrono::steady_clock::now() + 1500ns;
        while (std::chrono::steady_clock::now() < until) {
        }
        return false;
    };
    bool still_spinning = false;
    for (int attempt = 0; attempt < 8 && !still_spinning; ++attempt) {
        std::this_thread::sleep_for(30ms);
        EXPECT_FALSE(va::detail::spin_until(slow_check, 300us));
        int checks = 0;
        EXPECT_FALSE(va::detail::spin_until([&] { return ++checks < 0; }, 100us));
        still_spinning = checks > 10;
    }
    EXPECT_TRUE(still_spinning) << "spinning was switched off after slow checks";
}
