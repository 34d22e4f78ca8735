// Raw SQL for synchronous callers on any thread.
#include "tarnwell/run/blocking_bridge.hpp"

#include "base/diag/event.hpp"
#include "tarnwell/tarnwell.hpp"

namespace vantiro::tarnwell {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

using RowsResult = base::Result<Rows, TarnWellError>;

// Owns everything the work needs, so the pool outlives the call even if the
// engine goes meanwhile.
asio::awaitable<RowsResult> run_raw_query_future(std::string sql, std::vector<core::Value> params,
                                                 std::shared_ptr<sql::Pool> pool, Dialect dialect) {
    co_return co_await execute_raw_with_pg_fallback(*pool, std::move(sql), std::move(params), dialect);
}

// Whole microseconds, rounded down: 1999 ns gives 1. A negative difference gives 0 instead of
// wrapping to a huge unsigned value.
std::uint64_t micros_since(Clock::time_point start) {
    const auto d = Clock::now() - start;
    return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

}  // namespace

// Differs from the lightweight variant only in the preferred pool and the event names; both go
// through blocking.
base::Result<Rows, TarnWellError> TarnWell::execute_raw_blocking(std::string_view sql, std::vector<core::Value> params) const {
    return blocking(false, sql, std::move(params));
}

base::Result<Rows, TarnWellError> TarnWell::execute_lightweight_blocking(std::string_view sql,
                                                                         std::vector<core::Value> params) const {
    return blocking(true, sql, std::move(params));
}

// Translates the placeholders, picks a pool, runs the query through run_bridged and logs the
// outcome. The calling thread waits until the query has finished.
base::Result<Rows, TarnWellError> TarnWell::blocking(bool lightweight, std::string_view sql,
                                                     std::vector<core::Value> params) const {
    const auto start = Clock::now();
    // The events identify the statement by this fingerprint and a parameter count; the SQL text
    // and the parameter values are not passed to them as fields.
    const std::string fingerprint = sql_fingerprint(sql);
    // Counted now because params is moved into the work before the closing events are logged.
    const std::uint64_t param_count = params.size();
    if (lightweight) {
        VANTIRO_DEBUG("vantiro_tarnwell::connection", "tarnwell.execute_lightweight_blocking.start",
                      diag::str("sql_fingerprint", fingerprint), diag::uint("param_count", param_count));
    } else {
        VANTIRO_DEBUG("vantiro_tarnwell::connection", "tarnwell.execute_raw_blocking.start",
                      diag::str("sql_fingerprint", fingerprint), diag::uint("param_count", param_count));
    }
    // A translation error returns before a pool is chosen, so the start event is then followed by
    // neither an ok nor an error event.
    auto translated = translate_placeholders_or_error(sql, dialect_);
    if (!translated) return base::unexpected(std::move(translated).error());
    // A lightweight call falls back to the main pool when the engine has no lightweight one. The
    // pointer is copied, so the work shares ownership of the pool.
    std::shared_ptr<sql::Pool> pool = lightweight && lightweight_ ? lightweight_ : pool_;
    // This only creates the coroutine; its body starts when run_bridged drives it. The arguments
    // are owned values, as the work may run on another thread.
    auto work = run_raw_query_future(std::move(*translated), std::move(params), std::move(pool), dialect_);

    // An exception rethrown by run_bridged leaves from here, past the logging below.
    RowsResult result = run_bridged(std::move(work));
    // Measured from the entry of the call, so it includes translation and any wait for the bridge
    // as well as the query.
    const std::uint64_t latency = micros_since(start);
    if (result) {
        const std::uint64_t rows = result->size();
        if (lightweight) {
            VANTIRO_DEBUG("vantiro_tarnwell::connection", "tarnwell.execute_lightweight_blocking.ok",
                          diag::str("sql_fingerprint", fingerprint), diag::uint("param_count", param_count),
                          diag::uint("rows_returned", rows), diag::uint("latency_us", latency));
        } else {
            VANTIRO_DEBUG("vantiro_tarnwell::connection", "tarnwell.execute_raw_blocking.ok",
                          diag::str("sql_fingerprint", fingerprint), diag::uint("param_count", param_count),
                          diag::uint("rows_returned", rows), diag::uint("latency_us", latency));
        }
    } else {
        const std::string error = result.error().to_string();
        if (lightweight) {
            VANTIRO_ERROR("vantiro_tarnwell::connection", "tarnwell.execute_lightweight_blocking.error",
                          diag::str("sql_fingerprint", fingerprint), diag::uint("param_count", param_count),
                          diag::uint("latency_us", latency), diag::str("error", error));
        } else {
            VANTIRO_ERROR("vantiro_tarnwell::connection", "tarnwell.execute_raw_blocking.error",
                          diag::str("sql_fingerprint", fingerprint), diag::uint("param_count", param_count),
                          diag::uint("latency_us", latency), diag::str("error", error));
        }
    }
    return result;
}

}  // namespace vantiro::tarnwell
