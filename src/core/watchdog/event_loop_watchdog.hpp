#pragma once
// The event-loop watchdog: one task that sleeps for a fixed interval again
// and again on the runtime it was started on and reports how late each
// wake-up comes: a lateness of at least the warning threshold as the WARN
// event "fabric.watchdog.loop_slip", of at least the error threshold as the
// ERROR event "fabric.watchdog.loop_freeze" (target
// "vantiro_core::watchdog"), nothing during the startup grace. It only
// observes; it ends only when its handle aborts it or its runtime goes.
#include <atomic>
#include <chrono>
#include <memory>

#include "base/async/cancellation_token.hpp"

namespace vantiro::async {
class Runtime;
}

namespace vantiro::core {

struct WatchdogConfig {
    // Length of each sleep.
    std::chrono::nanoseconds check_interval{std::chrono::milliseconds(100)};
    // Lateness from which a slip is reported.
    std::chrono::nanoseconds warn_threshold{std::chrono::milliseconds(500)};
    // Lateness from which a freeze is reported (checked first).
    std::chrono::nanoseconds error_threshold{std::chrono::milliseconds(2000)};
    // Time after the task's start during which nothing is reported.
    std::chrono::nanoseconds startup_grace{std::chrono::milliseconds(30000)};
};

// The handle of a running watchdog task.
class WatchdogHandle {
public:
    // Requests the task's end; it stops at its current sleep. Never waits.
    void abort() { stop_.cancel(); }
    // Whether the task has ended (aborted, or its runtime gone).
    bool finished() const noexcept { return finished_->load(std::memory_order_acquire); }

private:
    friend WatchdogHandle spawn_watchdog(async::Runtime& runtime, WatchdogConfig config);
    async::CancellationToken stop_;
    std::shared_ptr<std::atomic<bool>> finished_ = std::make_shared<std::atomic<bool>>(false);
};

// Starts the watchdog task on `runtime`.
WatchdogHandle spawn_watchdog(async::Runtime& runtime, WatchdogConfig config);

}  // namespace vantiro::core
