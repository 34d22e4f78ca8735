#pragma once
// The pool monitor's snapshot and its sampling rule. The monitor task (see
// TarnWell) samples the primary pool every period, records a snapshot,
// and logs ERROR at >= 95 % utilisation, WARN at >= 80 %, else DEBUG.
#include <cstdint>

namespace vantiro::tarnwell {

struct PoolMetrics {
    std::uint32_t active = 0;
    std::uint32_t idle = 0;
    std::uint32_t max_connections = 0;
    std::uint32_t min_connections = 0;
    double utilization_pct = 0.0;  // active / max x 100, capped at 100; 0 when max is 0
};

// active = open - idle (0 when idle exceeds open).
PoolMetrics sample_pool_metrics(std::uint64_t open, std::uint64_t idle, std::uint32_t max_connections,
                                std::uint32_t min_connections);
// Logs the event of one sample (the level chosen by utilisation).
void log_pool_metrics(const PoolMetrics& metrics);

}  // namespace vantiro::tarnwell
