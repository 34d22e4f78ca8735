// The event-loop watchdog reports slips and freezes of the runtime it runs on.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/post.hpp>

#include "base/async/executor.hpp"
#include "base/async/runtime.hpp"
#include "base/async/shared_runtime.hpp"
#include "core/watchdog/event_loop_watchdog.hpp"
#include "events_support.hpp"

namespace {

using namespace vantiro;
using namespace std::chrono_literals;

struct WatchdogFixture : ::testing::Test {
    // One worker: blocking it delays the watchdog's wake-up.
    std::shared_ptr<async::Runtime> runtime = *async::Runtime::create({async::RuntimeFlavor::MultiThread, 1});
    // The capture is shared by the whole process, so events from earlier tests would still be in
    // it. The constructor clears it so that each test counts from zero.
    diag::CapturingConsumer& capture = vantiro::testing::global_capture();

    WatchdogFixture() { capture.clear(); }
    ~WatchdogFixture() override { runtime->shutdown(); }

    // Keeps `workers` workers of `rt` busy for `d`.
    static void block_workers(async::Runtime& rt, std::size_t workers, std::chrono::milliseconds d) {
        // Each posted task sleeps on the thread that runs it and so holds one worker. The watchdog
        // is late only if no worker is left to resume it, so the number of tasks must match the
        // worker count.
        for (std::size_t i = 0; i < workers; ++i)
            boost::asio::post(async::io_context(rt), [d] { std::this_thread::sleep_for(d); });
    }
    void block_worker(std::chrono::milliseconds d) { block_workers(*runtime, 1, d); }
    std::size_t count(std::string_view message) { return capture.events_with_message(message).size(); }
};

// A delay from 300ms up to 1500ms is expected as a slip, and anything from 1500ms as a freeze. The
// block times below are picked to land clearly on one side.
core::WatchdogConfig config(std::chrono::milliseconds grace) {
    return {.check_interval = 50ms, .warn_threshold = 300ms, .error_threshold = 1500ms, .startup_grace = grace};
}

// On the shared "infra" runtime (two workers), as the Python class runs it.
TEST_F(WatchdogFixture, ReportsASlipThenAFreezeOfABlockedInfraRuntime) {
    std::shared_ptr<async::Runtime> infra = *async::infra_shared_runtime();
    core::WatchdogHandle handle = core::spawn_watchdog(*infra, config(0ms));
    // Blocking before the watchdog is running would leave it no pending wake-up to be late for, so
    // the test waits for the start event first.
    ASSERT_TRUE(vantiro::testing::eventually([&] { return count("fabric.watchdog.started") == 1; }));
    auto started = capture.events_with_message("fabric.watchdog.started")[0];
    EXPECT_EQ(started.target, "vantiro_core::watchdog");
    EXPECT_EQ(started.value("check_interval_ms"), "50");
    EXPECT_EQ(started.value("startup_grace_ms"), "0");

    // A wake-up is due at most about 50ms into this block, so it comes at least about 550ms late,
    // which is above 300 and below 1500.
    block_workers(*infra, infra->worker_count(), 600ms);
    ASSERT_TRUE(vantiro::testing::eventually([&] { return count("fabric.watchdog.loop_slip") >= 1; }));
    auto slip = capture.events_with_message("fabric.watchdog.loop_slip")[0];
    EXPECT_EQ(slip.level, diag::Level::Warn);
    EXPECT_EQ(slip.value("expected_ms"), "50");
    const auto delta = std::stoull(*slip.value("delta_ms"));
    EXPECT_GE(delta, 300u);
    EXPECT_LT(delta, 1500u);
    // The delta is the lateness alone: a wake-up after 610ms with a 50ms interval gives a delta of
    // 560.
    EXPECT_EQ(std::stoull(*slip.value("actual_ms")), delta + 50);

    // Even with the wake-up due 50ms into the block, about 1650ms of delay remain, which is past
    // the freeze threshold.
    block_workers(*infra, infra->worker_count(), 1700ms);
    ASSERT_TRUE(vantiro::testing::eventually([&] { return count("fabric.watchdog.loop_freeze") == 1; }));
    auto freeze = capture.events_with_message("fabric.watchdog.loop_freeze")[0];
    EXPECT_EQ(freeze.level, diag::Level::Error);
    EXPECT_GE(std::stoull(*freeze.value("delta_ms")), 1500u);
    EXPECT_EQ(count("fabric.watchdog.loop_slip"), 1u);  // a freeze is not also a slip

    EXPECT_FALSE(handle.finished());
    handle.abort();
    // The task may end some time after abort returns, so its end is polled for.
    EXPECT_TRUE(vantiro::testing::eventually([&] { return handle.finished(); }));
}

TEST_F(WatchdogFixture, ReportsNothingDuringTheGrace) {
    core::WatchdogHandle handle = core::spawn_watchdog(*runtime, config(60s));
    ASSERT_TRUE(vantiro::testing::eventually([&] { return count("fabric.watchdog.started") == 1; }));
    block_worker(600ms);
    // This outlasts the 600ms block by 300ms, several check intervals, so the late wake-up has
    // happened before the counts are read.
    std::this_thread::sleep_for(900ms);
    EXPECT_EQ(count("fabric.watchdog.loop_slip") + count("fabric.watchdog.loop_freeze"), 0u);
    handle.abort();
}

}  // namespace
