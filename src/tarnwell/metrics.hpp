#pragma once
// The database framework's Prometheus metrics on the process-wide registry.
// Nothing is recorded until metrics::observability_init_global() has
// installed the registry; the first recording then registers the help texts
// of every framework metric, once.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vantiro::tarnwell {

// Registers the help texts of the seven framework metrics with the
// installed registry, once per process; before installation it does nothing.
// Every recording below calls it first.
void describe_tarnwell_metrics();

// How many distinct model names the query metrics label by name; later
// names share "__over_cardinality__".
inline constexpr std::size_t kMaxModelLabels = 128;

// The `operation` label of a fabric operation: "insert" for "create" and
// "create_opt", "update" for "update" and "update_opt", "delete" for
// "delete", "select" for every other name.
std::string_view query_operation_label(std::string_view operation) noexcept;

// The model's own name once it has been admitted, and admitted while fewer
// than 128 names are; "__over_cardinality__" after that. Admitted names stay
// for the life of the process, so the view stays valid. Thread-safe.
std::string_view bounded_model_label(std::string_view model);
// How many model names have been admitted so far (at most 128).
std::size_t admitted_model_label_count();

// One fabric statement: its elapsed time goes to
// `vantiro_tarnwell_query_duration_seconds`, one to
// `vantiro_tarnwell_query_total` and, when it failed, one to
// `vantiro_tarnwell_query_errors_total`, labelled `operation` and `model`
// (the bounded label, then the registry's own cardinality guard). A negative
// duration counts as zero.
void record_query_metrics(std::string_view operation, std::string_view model, std::chrono::nanoseconds elapsed,
                          bool succeeded) noexcept;

// One attempt to take a connection of the primary pool: the wait goes to
// `vantiro_pool_acquire_wait_seconds`; a failed attempt also counts in
// `vantiro_pool_acquire_timeouts_total`. A negative wait counts as zero.
void record_pool_acquire(std::chrono::steady_clock::duration waited, bool acquired) noexcept;

// One pool-monitor sample: `vantiro_pool_connections` by `state` ("active",
// "idle") and `vantiro_pool_utilization_ratio` (percent / 100, held to 0..1).
void record_pool_gauges(std::uint32_t active, std::uint32_t idle, double utilization_pct) noexcept;

}  // namespace vantiro::tarnwell
