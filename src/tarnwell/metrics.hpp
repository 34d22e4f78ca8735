#pragma once
// The database framework's Prometheus metrics on the process-wide registry.
// Nothing is recorded until metrics::observability_init_global() has
// installed the registry; the first recording then registers the help texts
// of every framework metric, once.
#include <chrono>
#include <cstdint>

namespace vantiro::tarnwell {

// One attempt to take a connection of the primary pool: the wait goes to
// `vantiro_pool_acquire_wait_seconds`; a failed attempt also counts in
// `vantiro_pool_acquire_timeouts_total`. A negative wait counts as zero.
void record_pool_acquire(std::chrono::steady_clock::duration waited, bool acquired) noexcept;

// One pool-monitor sample: `vantiro_pool_connections` by `state` ("active",
// "idle") and `vantiro_pool_utilization_ratio` (percent / 100, held to 0..1).
void record_pool_gauges(std::uint32_t active, std::uint32_t idle, double utilization_pct) noexcept;

}  // namespace vantiro::tarnwell
