/*
 * Turns alert metadata into text pairs, produces identifiers and time stamps, and posts a finished
 * JSON body with bounded retries. A node reads its retry count with read_max_retries() when it is
 * created and later passes it to deliver(), which calls wait_before_attempt() ahead of each post.
 * The functions share no state: what a delivery learns is gathered in the DeliveryResult it
 * returns. Failed posts are reported through that result and the optional log callback, not as an
 * error.
 */
#include "nodes/alerts/alert_support.hpp"

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/hash/hash.hpp"
#include "base/text/number_text.hpp"
#include "base/time/date_time.hpp"
#include "core/value_json.hpp"

namespace vantiro::nodes::alerts {

SeverityClass severity_class(std::string_view severity) {
    if (severity == "error") return SeverityClass::Error;
    if (severity == "warning") return SeverityClass::Warning;
    if (severity == "critical") return SeverityClass::Critical;
    return SeverityClass::Info;
}

ContextFields alert_context_fields(const ValueMap& metadata) {
    ContextFields out;
    for (const auto& [key, value] : metadata) {
        // Values of other kinds are left out together with their key: host "db1", port 5432 and ok
        // true give two pairs, the second being ("port", "5432").
        if (value.is_string()) out.emplace_back(std::string(key.view()), std::string(value.as_string()));
        else if (value.is_int()) out.emplace_back(std::string(key.view()), std::to_string(value.as_int()));
    }
    return out;
}

ContextFields discord_context_fields(const ValueMap& metadata) {
    ContextFields out;
    for (const auto& [key, value] : metadata) {
        std::string text;
        switch (value.kind()) {
        case core::ValueKind::String: text = std::string(value.as_string()); break;
        case core::ValueKind::Integer: text = std::to_string(value.as_int()); break;
        case core::ValueKind::Float: text = base::plain_float_text(value.as_float()); break;
        case core::ValueKind::Bool: text = value.as_bool() ? "true" : "false"; break;
        // This `continue` belongs to the for loop, not the switch, so nulls, objects and other
        // remaining kinds skip the emplace_back below and yield no pair with an empty text.
        default: continue;
        }
        out.emplace_back(std::string(key.view()), std::move(text));
    }
    return out;
}

std::string new_alert_id() { return base::Uuid::v4().to_string(); }

std::int64_t unix_seconds() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    return secs < 0 ? 0 : secs;
}

std::string rfc3339_now() {
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    base::DateTime t;
    // Splits the nanosecond count into whole seconds and a rest: 1'500'000'000 becomes 1 and
    // 500'000'000. Both parts are set to 0 before the epoch, where the remainder would be negative
    // and turn into a huge number in the unsigned cast.
    t.secs = now < 0 ? 0 : now / 1'000'000'000;
    t.nanos = now < 0 ? 0 : static_cast<std::uint32_t>(now % 1'000'000'000);
    std::string text = t.to_rfc3339();
    // Only a trailing "Z" is swapped for the numeric offset; a text that ends differently is
    // returned unchanged.
    if (!text.empty() && text.back() == 'Z') {
        text.pop_back();
        text += "+00:00";
    }
    return text;
}

NodeOutcome<std::uint32_t> read_max_retries(const ValueMap& config) {
    const Value* v = config.find("max_retries");
    // A Float such as 5.0 is not an Integer and therefore also gives the default.
    if (v == nullptr || !v->is_int()) return 3u;
    if (v->as_int() < 0) {
        return base::unexpected(
            NodeError::invalid_input("max_retries", "non-negative integer", std::to_string(v->as_int())));
    }
    // Negative values have already been refused, so the mask only shortens large ones: 4294967297
    // becomes 1 and 4294967296 becomes 0.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(v->as_int()) & 0xFFFF'FFFFu);
}

boost::asio::awaitable<void> wait_before_attempt(std::uint32_t n) {
    if (n == 0) co_return;
    const std::uint32_t shift = n - 1;
    // Attempt 1 waits 100 ms, attempt 2 200 ms and attempt 3 400 ms. Shifting a 64-bit number by
    // 64 or more is undefined in C++, hence the separate case.
    const std::uint64_t wait = shift >= 64 ? 0 : (std::uint64_t{100} << shift);
    // Waits far beyond any run are held where the clock cannot overflow.
    const std::uint64_t capped = std::min<std::uint64_t>(wait, 100ULL * 365 * 24 * 3600 * 1000);
    // The timer runs on the coroutine's own executor, so waiting suspends this delivery without
    // blocking a thread.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(static_cast<std::int64_t>(capped)));
    co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<DeliveryResult> deliver(std::shared_ptr<base::http::HttpClient> client, std::string url,
                                               std::string body, std::uint32_t max_retries, bool retry_429,
                                               DeliveryFailureLog log) {
    DeliveryResult result;
    std::uint32_t counter = 0;
    bool exhausted = false;
    while (!exhausted) {
        const std::uint32_t n = counter;
        // The last permitted round sets `exhausted` before it posts, so a later `continue` leaves
        // the loop. With max_retries 3, `n` takes the values 0, 1, 2 and 3: four posts, with 700
        // ms of waiting in total.
        if (n < max_retries) ++counter;
        else exhausted = true;
        co_await wait_before_attempt(n);
        // Built anew in every round because send() is given the request by move; `url` and `body`
        // are copied in so that they remain for the next attempt.
        base::http::HttpRequest request;
        request.method = "POST";
        request.url = url;
        request.headers.emplace_back("content-type", "application/json");
        request.body = body;
        ++result.attempts;
        auto answer = co_await client->send(std::move(request));
        if (!answer) {
            if (log != nullptr) log(n, answer.error().message);
            continue;
        }
        // Stored before the status is judged, so failed answers are reported too. A later attempt
        // without a response does not reset it: a 503 followed by a lost connection still yields
        // 503.
        result.response_status = answer->status;
        if (answer->status >= 200 && answer->status <= 299) {
            result.sent = true;
            break;
        }
        if (answer->status >= 500 || (retry_429 && answer->status == 429)) continue;
        break;
    }
    co_return result;
}

std::string json_text(const Value& value) {
    std::string out;
    core::write_value_json(out, value);
    return out;
}

}  // namespace vantiro::nodes::alerts
