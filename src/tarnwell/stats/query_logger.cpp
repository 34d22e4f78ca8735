/*
 * Times one data-fabric operation and reports it to three places: the statistics store, the query
 * metrics and, when slow, the log. record_query only turns a start time into a duration;
 * record_elapsed does all the reporting.
 */
#include "tarnwell/stats/query_logger.hpp"

#include <fmt/format.h>

#include "base/diag/event.hpp"
#include "tarnwell/metrics.hpp"

namespace vantiro::tarnwell {

namespace {

std::uint64_t whole_ms(std::chrono::nanoseconds d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

void QueryLogger::record_query(std::string_view op, std::string_view model,
                               std::chrono::steady_clock::time_point start, bool ok) const {
    const auto now = std::chrono::steady_clock::now();
    const auto elapsed = now > start ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - start)
                                     : std::chrono::nanoseconds(0);
    record_elapsed(op, model, elapsed, ok);
}

void QueryLogger::record_elapsed(std::string_view op, std::string_view model, std::chrono::nanoseconds elapsed,
                                 bool ok) const {
    // Repeated for callers that pass their own duration, so the metrics and the cast to unsigned
    // milliseconds get no negative value.
    elapsed = std::max(elapsed, std::chrono::nanoseconds(0));
    try {
        engine_->record(fmt::format("{}.{}", op, bounded_model_label(model)), elapsed);
    } catch (...) {
        // Statistics never fail the operation they describe.
    }
    record_query_metrics(op, model, elapsed, ok);
    const auto threshold = engine_->slow_threshold();
    // Compared in nanoseconds but logged in whole milliseconds: with a 500 ms threshold, 500.4 ms
    // warns and shows 500 for both.
    if (elapsed > threshold) {
        VANTIRO_WARN("vantiro_tarnwell::fabric", "tarnwell.slow_query", diag::str("op", op), diag::str("model", model),
                     diag::uint("elapsed_ms", whole_ms(elapsed)), diag::uint("threshold_ms", whole_ms(threshold)),
                     diag::boolean("ok", ok));
    }
}

}  // namespace vantiro::tarnwell
