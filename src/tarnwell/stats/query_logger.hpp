#pragma once
// The query logger of the data fabric: after every record operation it
// files the elapsed time into the fabric's statistics store (keyed
// "{operation}.{model label}") and the query metrics, and warns about a
// statement slower than the store's threshold. Only diagnostics: it changes
// no data and never fails. Thread-safe; any number of threads may record.
#include <chrono>
#include <memory>
#include <string_view>

#include "tarnwell/stats/query_stats.hpp"

namespace vantiro::tarnwell {

class QueryLogger {
public:
    // Records into `engine`, whose slow threshold is the warning's.
    explicit QueryLogger(std::shared_ptr<QueryEngine> engine) : engine_(std::move(engine)) {}

    // `op` is the fabric operation's name ("create", "read", ...); `model`
    // the name the caller gave; `start` taken when the operation began.
    void record_query(std::string_view op, std::string_view model, std::chrono::steady_clock::time_point start,
                      bool ok) const;
    // The same with the elapsed time measured by the caller (zero when
    // negative). A time strictly above the threshold warns
    // "tarnwell.slow_query" with the model's own name, not its label.
    void record_elapsed(std::string_view op, std::string_view model, std::chrono::nanoseconds elapsed, bool ok) const;

    const std::shared_ptr<QueryEngine>& engine() const noexcept { return engine_; }

private:
    std::shared_ptr<QueryEngine> engine_;
};

}  // namespace vantiro::tarnwell
