/*
 * Checks an event that stays set until reset: a waiter is woken from another thread, later waits
 * pass at once, and a reset makes them block again. Waits that might not end are run through race,
 * which bounds them by a token or a deadline.
 */
#include "base/async/event.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/async/block_on.hpp"
#include "base/async/race.hpp"
#include "test_support.hpp"

namespace asio = boost::asio;
namespace va = vantiro::async;
using va::testing::make_runtime;
using namespace std::chrono_literals;

TEST(Event, WaitsUntilSetAndPassesWhileSet) {
    auto rt = make_runtime(2);
    va::Event event;
    EXPECT_FALSE(event.is_set());
    // Set from another thread while the wait is parked.
    std::thread setter([&] {
        std::this_thread::sleep_for(20ms);
        event.set();
    });
    va::block_on(*rt, event.wait());
    setter.join();
    EXPECT_TRUE(event.is_set());
    va::block_on(*rt, event.wait());  // set: at once

    event.reset();
    EXPECT_FALSE(event.is_set());
    va::CancellationToken never;
    // Nobody sets the event or cancels the token here, so only the 10ms deadline can end the race.
    auto timed_out = va::block_on(*rt, va::race(event.wait(), never, 10ms));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error(), va::RaceStop::DeadlineExpired);
}

TEST(Event, CancelledWaitEndsAndALaterSetStillWakesTheOthers) {
    auto rt = make_runtime(2);
    va::Event event;
    va::CancellationToken token;
    token.cancel();
    auto cancelled = va::block_on(*rt, va::race(event.wait(), token, std::nullopt));
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), va::RaceStop::Cancelled);

    std::thread setter([&] {
        std::this_thread::sleep_for(10ms);
        event.set();
    });
    va::CancellationToken never;
    // The 60s limit turns a lost wake-up into a failed check instead of a hang.
    EXPECT_TRUE(va::block_on(*rt, va::race(event.wait(), never, 60s)));
    setter.join();
}
