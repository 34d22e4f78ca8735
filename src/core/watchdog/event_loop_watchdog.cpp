// The event-loop watchdog task.
#include "core/watchdog/event_loop_watchdog.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/async/spawn.hpp"
#include "base/diag/event.hpp"

namespace vantiro::core {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "vantiro_core::watchdog";
using Clock = asio::steady_timer::clock_type;

std::uint64_t whole_ms(std::chrono::nanoseconds d) {
    // Tested before the cast, since a negative count would wrap to a huge one. Fractions are
    // dropped: 1,999,999 ns is 1 ms.
    return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count()) / 1'000'000u;
}

// Marks the task ended however its frame goes.
struct FinishedMark {
    std::shared_ptr<std::atomic<bool>> finished;
    // The release store pairs with the acquire load in WatchdogHandle::finished.
    ~FinishedMark() { finished->store(true, std::memory_order_release); }
};

// Parameters are taken by value because the coroutine goes on after spawn_watchdog has returned.
asio::awaitable<void> run_loop(WatchdogConfig config, std::shared_ptr<std::atomic<bool>> finished) {
    FinishedMark mark{std::move(finished)};
    const Clock::time_point started_at = Clock::now();
    VANTIRO_INFO(kTarget, "fabric.watchdog.started", diag::uint("check_interval_ms", whole_ms(config.check_interval)),
                 diag::uint("warn_threshold_ms", whole_ms(config.warn_threshold)),
                 diag::uint("error_threshold_ms", whole_ms(config.error_threshold)),
                 diag::uint("startup_grace_ms", whole_ms(config.startup_grace)));
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        // Taken afresh each round, so one late wake-up does not add to the next measurement.
        const Clock::time_point last_tick = Clock::now();
        timer.expires_after(std::chrono::duration_cast<Clock::duration>(config.check_interval));
        // The loop has no exit of its own: it ends when this wait throws or the suspended frame is
        // destroyed.
        co_await timer.async_wait(asio::use_awaitable);
        const Clock::time_point now = Clock::now();
        const auto actual = std::max(Clock::duration::zero(), now - last_tick);
        // With the default settings, waking after 700 ms is 600 ms late, a slip; waking after
        // 2,150 ms is 2,050 ms late, a freeze.
        const auto delta = std::max(Clock::duration::zero(), actual - config.check_interval);
        const auto uptime = std::max(Clock::duration::zero(), now - started_at);
        // Uptime is measured after the wake-up, so a stall that begins within the grace period but
        // outlasts it is still reported.
        if (uptime < config.startup_grace) continue;
        if (delta >= config.error_threshold) {
            VANTIRO_ERROR(kTarget, "fabric.watchdog.loop_freeze", diag::uint("delta_ms", whole_ms(delta)),
                          diag::uint("expected_ms", whole_ms(config.check_interval)),
                          diag::uint("actual_ms", whole_ms(actual)));
        } else if (delta >= config.warn_threshold) {
            VANTIRO_WARN(kTarget, "fabric.watchdog.loop_slip", diag::uint("delta_ms", whole_ms(delta)),
                         diag::uint("expected_ms", whole_ms(config.check_interval)),
                         diag::uint("actual_ms", whole_ms(actual)));
        }
    }
}

}  // namespace

WatchdogHandle spawn_watchdog(async::Runtime& runtime, WatchdogConfig config) {
    WatchdogHandle handle;
    // The task gets its own reference to the flag, so the flag outlives whichever of task and
    // handle goes first.
    async::spawn(runtime, run_loop(config, handle.finished_), handle.stop_);
    return handle;
}

}  // namespace vantiro::core
