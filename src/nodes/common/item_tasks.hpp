#pragma once
// The per-item tasks of the nodes that fan their work out into one
// concurrently running task per item and then collect the results: the edge
// warming node (one task per warm-up request), the batch processor (one per
// item) and the health check (one per target).
//
// A permit pool is one counting semaphore per run, sized by the node's
// concurrency setting; each task holds one permit while it works.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/async/semaphore.hpp"
#include "base/http/http_client.hpp"
#include "base/result.hpp"
#include "core/value.hpp"

namespace vantiro::nodes {

using PermitPool = std::shared_ptr<async::Semaphore>;

// What one warm-up request gives: whether any response arrived (whatever its
// status) and the milliseconds from taking the permit to the response head
// or the failure.
struct WarmProbe {
    bool success = false;
    double latency_ms = 0.0;
};

// One GET of `url` with the run's shared client, holding one permit of the
// pool. A wait for a permit that is cancelled goes on without one. The body
// is not looked at: an answer too large for the client still counts as an
// answer.
boost::asio::awaitable<WarmProbe> warm_request_task(std::string url, std::shared_ptr<base::http::HttpClient> client,
                                                    PermitPool permits);

// The outcome of one batch item: the processed item or an error text, and
// how many attempts were made.
struct BatchItemOutcome {
    base::Result<core::Value, std::string> result;
    std::uint32_t attempts = 0;
};

// Processes one batch item holding one permit of the pool for all attempts
// and pauses. Processing: Null fails with "cannot process null item", any
// other item gives {"item": item, "status": "processed"}, the item in its
// JSON form (Bytes as base64 text, non-finite Floats as Null). With `on_error`
// exactly "retry" an item is tried up to `max_retries` + 1 times, pausing
// 1 ms * 2^min(n, 6) after failed attempt n; otherwise once. A pool that
// cannot hand out a permit gives "semaphore error: {}" without processing.
boost::asio::awaitable<BatchItemOutcome> batch_item_task(core::Value item, std::string on_error,
                                                         std::uint32_t max_retries, PermitPool permits);

// The outcome of batch_item_task when it needs no wait: a permit is free at
// once (taken and given back) and the item needs no retry pause. Nothing,
// and no permit taken, otherwise. batch_item_task starts with it; a caller
// that would only spawn the task to collect its outcome may call it first.
std::optional<BatchItemOutcome> batch_item_without_waiting(const core::Value& item, std::string_view on_error,
                                                           const PermitPool& permits);

// The processing step of batch_item_task on its own.
base::Result<core::Value, std::string> process_batch_item(const core::Value& item);

// One health-check target: the task takes the target over, runs the node's
// check of that one target to completion and returns its record. It holds
// no permit and sets no time-out of its own.
template <class Target, class Check>
auto health_target_task(Target target, Check check) -> decltype(check(std::move(target))) {
    co_return co_await check(std::move(target));
}

// Milliseconds of a monotonic duration: whole seconds plus nanoseconds over
// 1e9, times 1000.
double duration_ms(std::chrono::steady_clock::duration d) noexcept;

}  // namespace vantiro::nodes
