/*
 * Runs single items of fanned-out work, each under a permit from a shared pool that bounds how
 * many run at once. A warm-up request times one GET, while a batch item is turned into a small
 * result object and, if asked, retried with growing pauses. The batch task first tries a path that
 * never suspends and falls back to waiting for a permit only when that gives nothing. Failures
 * come back as values in the outcome, so a caller can collect results item by item.
 */
#include "nodes/common/item_tasks.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "base/async/sleep.hpp"
#include "core/value_json.hpp"

namespace vantiro::nodes {

// For 1.5 s, whole is 1 and rest is 500,000,000, giving (1 + 0.5) * 1000 = 1500.0.
double duration_ms(std::chrono::steady_clock::duration d) noexcept {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    const auto whole = ns / 1'000'000'000;
    const auto rest = ns % 1'000'000'000;
    return (static_cast<double>(whole) + static_cast<double>(rest) / 1e9) * 1000.0;
}

// The arguments are taken by value because the coroutine outlives the call that starts it: its
// frame must own the text and share the client and pool across each suspension.
boost::asio::awaitable<WarmProbe> warm_request_task(std::string url, std::shared_ptr<base::http::HttpClient> client,
                                                    PermitPool permits) {
    async::Semaphore::Permit permit;
    try {
        permit = co_await permits->acquire();
    } catch (const std::exception&) {
        // A pool that no longer hands out permits: go on without one.
    }
    // The clock starts only after the wait for a permit, so queueing behind other tasks does not
    // count as latency.
    const auto start = std::chrono::steady_clock::now();
    base::http::HttpRequest request;
    request.method = "GET";
    request.url = std::move(url);
    auto response = co_await client->send(std::move(request));
    const double latency = duration_ms(std::chrono::steady_clock::now() - start);
    permit.release();
    const bool answered = response.has_value() || response.error().kind == base::http::HttpError::Kind::TooLarge;
    co_return WarmProbe{answered, latency};
}

namespace {

// Whether the JSON form of the value differs from the value: Bytes become
// their base64 text and non-finite Floats Null; everything else reads back
// as it was written.
bool changes_in_json(const core::Value& v) {
    // Looks through arrays and objects to any depth and stops at the first value that would
    // change.
    switch (v.kind()) {
    case core::ValueKind::Bytes: return true;
    case core::ValueKind::Float: return !std::isfinite(v.as_float());
    case core::ValueKind::Array:
        return std::any_of(v.as_array().begin(), v.as_array().end(), changes_in_json);
    case core::ValueKind::Object:
        for (const auto& [key, member] : v.as_object()) {
            if (changes_in_json(member)) return true;
        }
        return false;
    default: return false;
    }
}

// Values that JSON leaves unchanged skip the trip through text. The others are written and parsed
// back, and a default Value stands in if the parse fails.
core::Value json_form(const core::Value& v) {
    if (!changes_in_json(v)) return v;
    std::string text;
    core::write_value_json(text, v);
    auto back = base::json::from_json<core::Value>(text);
    return back ? std::move(*back) : core::Value();
}

}  // namespace

base::Result<core::Value, std::string> process_batch_item(const core::Value& item) {
    if (item.is_null()) return base::unexpected(std::string("cannot process null item"));
    // Made once: every result shares these texts.
    static const core::SharedText item_key("item");
    static const core::SharedText status_key("status");
    static const core::Value processed("processed");
    core::ValueMap out;
    out.reserve(2);
    out.insert_or_assign(item_key, json_form(item));
    out.insert_or_assign(status_key, processed);
    return core::Value(std::move(out));
}

std::optional<BatchItemOutcome> batch_item_without_waiting(const core::Value& item, std::string_view on_error,
                                                           const PermitPool& permits) {
    auto permit = permits->try_acquire();
    if (!permit) return std::nullopt;
    BatchItemOutcome outcome{process_batch_item(item), 1};
    // A failed first attempt that will be retried needs its pauses: the task does it all.
    if (!outcome.result && on_error == "retry") return std::nullopt;
    return outcome;
}

boost::asio::awaitable<BatchItemOutcome> batch_item_task(core::Value item, std::string on_error,
                                                         std::uint32_t max_retries, PermitPool permits) {
    if (auto done = batch_item_without_waiting(item, on_error, permits)) co_return std::move(*done);
    // A free permit is taken at once, without a trip through the executor.
    async::Semaphore::Permit permit;
    // An error here means no processing took place, which is why the outcome below reports 0
    // attempts.
    std::optional<std::string> pool_error;
    if (auto free = permits->try_acquire()) {
        permit = std::move(*free);
    } else {
        try {
            permit = co_await permits->acquire();
        } catch (const std::exception& e) {
            pool_error = e.what();
        }
    }
    if (pool_error) co_return BatchItemOutcome{base::unexpected(fmt::format("semaphore error: {}", *pool_error)), 0};

    BatchItemOutcome outcome{process_batch_item(item), 1};
    if (on_error == "retry") {
        // Widened before adding 1: in 32 bits the largest max_retries would wrap to 0 attempts.
        const std::uint64_t attempts = static_cast<std::uint64_t>(max_retries) + 1;
        // With max_retries 2, attempts is 3: an item that keeps failing pauses 1 ms and 2 ms, and
        // ends with outcome.attempts at 3.
        for (std::uint64_t n = 0; !outcome.result && n + 1 < attempts; ++n) {
            // The cap of 6 on the exponent holds each pause to at most 64 ms and keeps the shift
            // within range.
            co_await async::sleep_for(std::chrono::milliseconds(std::uint64_t{1} << std::min<std::uint64_t>(n, 6)));
            outcome.result = process_batch_item(item);
            ++outcome.attempts;
        }
    }
    permit.release();
    co_return outcome;
}

}  // namespace vantiro::nodes
