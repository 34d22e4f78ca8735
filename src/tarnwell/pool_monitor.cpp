/*
 * Turns raw pool counters into a utilisation snapshot and writes one log event for it, keeping no
 * state between calls.
 */
#include "tarnwell/pool_monitor.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/diag/event.hpp"

namespace vantiro::tarnwell {

PoolMetrics sample_pool_metrics(std::uint64_t open, std::uint64_t idle, std::uint32_t max_connections,
                                std::uint32_t min_connections) {
    PoolMetrics m;
    // Both counters are unsigned, so a plain subtraction would wrap to a huge number when idle is
    // ahead of open.
    m.active = static_cast<std::uint32_t>(open > idle ? open - idle : 0);
    m.idle = static_cast<std::uint32_t>(idle);
    m.max_connections = max_connections;
    m.min_connections = min_connections;
    // The zero test keeps the division from producing infinity or NaN. 19 active of 20 gives 95.0,
    // and 12 of 10 is capped at 100.
    m.utilization_pct = max_connections == 0 ? 0.0 : std::min(100.0, static_cast<double>(m.active) / max_connections * 100.0);
    return m;
}

void log_pool_metrics(const PoolMetrics& m) {
    constexpr std::string_view target = "vantiro_tarnwell::pool_monitor";
    const std::string pct = fmt::format("{:.1f}", m.utilization_pct);
    // The levels compare the unrounded value, so 94.96 is printed as "95.0" but still logged as a
    // warning.
    if (m.utilization_pct >= 95.0) {
        VANTIRO_ERROR(target, "Pool utilization CRITICAL (>= 95%): near exhaustion", diag::uint("active", m.active),
                      diag::uint("idle", m.idle), diag::uint("max", m.max_connections), diag::str("utilization_pct", pct));
    } else if (m.utilization_pct >= 80.0) {
        VANTIRO_WARN(target, "Pool utilization HIGH (>= 80%): consider increasing pool size", diag::uint("active", m.active),
                     diag::uint("idle", m.idle), diag::uint("max", m.max_connections), diag::str("utilization_pct", pct));
    } else {
        VANTIRO_DEBUG(target, "Pool metrics snapshot", diag::uint("active", m.active), diag::uint("idle", m.idle),
                      diag::uint("max", m.max_connections), diag::str("utilization_pct", pct));
    }
}

}  // namespace vantiro::tarnwell
