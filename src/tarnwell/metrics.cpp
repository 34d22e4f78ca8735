#include "tarnwell/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "base/metrics/registry.hpp"

namespace vantiro::tarnwell {

namespace {

// The registry when installed, with every framework metric described.
std::shared_ptr<metrics::Registry> described_registry() {
    auto registry = metrics::global_registry();
    if (!registry) return nullptr;
    static std::once_flag once;
    std::call_once(once, [&] {
        registry->describe("vantiro_tarnwell_query_duration_seconds",
                           "TarnWell fabric CRUD query wall-clock duration in seconds, by operation and model.");
        registry->describe("vantiro_tarnwell_query_total", "TarnWell fabric CRUD query count, by operation and model.");
        registry->describe("vantiro_tarnwell_query_errors_total", "TarnWell fabric CRUD query errors, by operation and model.");
        registry->describe("vantiro_pool_connections", "TarnWell connection-pool connections by state (active/idle).");
        registry->describe("vantiro_pool_utilization_ratio", "TarnWell connection-pool utilization as a ratio in [0.0, 1.0].");
        registry->describe("vantiro_pool_acquire_wait_seconds", "TarnWell connection-pool acquire-wait latency in seconds.");
        registry->describe("vantiro_pool_acquire_timeouts_total", "TarnWell connection-pool acquire failures/timeouts.");
    });
    return registry;
}

}  // namespace

void record_pool_acquire(std::chrono::steady_clock::duration waited, bool acquired) noexcept {
    try {
        auto registry = described_registry();
        if (!registry) return;
        const double seconds = std::max(0.0, std::chrono::duration<double>(waited).count());
        registry->record_histogram("vantiro_pool_acquire_wait_seconds", {}, seconds);
        if (!acquired) registry->increment_counter("vantiro_pool_acquire_timeouts_total", {});
    } catch (...) {
        // Metrics never fail the operation they describe.
    }
}

void record_pool_gauges(std::uint32_t active, std::uint32_t idle, double utilization_pct) noexcept {
    try {
        auto registry = described_registry();
        if (!registry) return;
        registry->set_gauge("vantiro_pool_connections", {{"state", "active"}}, active);
        registry->set_gauge("vantiro_pool_connections", {{"state", "idle"}}, idle);
        const double ratio = std::isnan(utilization_pct) ? 0.0 : std::clamp(utilization_pct / 100.0, 0.0, 1.0);
        registry->set_gauge("vantiro_pool_utilization_ratio", {}, ratio);
    } catch (...) {
    }
}

}  // namespace vantiro::tarnwell
