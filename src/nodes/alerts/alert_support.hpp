#pragma once
// What the alert nodes share: severity classes, the context fields of an
// alert's metadata, identifiers and time stamps, the retry count setting and
// the delivery procedure with bounded retries.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/http/http_client.hpp"
#include "nodes/common/node_helpers.hpp"

namespace vantiro::nodes::alerts {

enum class SeverityClass : std::uint8_t { Error, Warning, Critical, Info };

// "error", "warning" and "critical" exactly (case-sensitive); anything else
// is Info.
SeverityClass severity_class(std::string_view severity);

// (key, text) pairs of a metadata Object in key order. The alert node keeps
// Strings and Integers; the chat nodes also Floats (shortest plain decimal)
// and Bools.
using ContextFields = std::vector<std::pair<std::string, std::string>>;
ContextFields alert_context_fields(const ValueMap& metadata);
ContextFields discord_context_fields(const ValueMap& metadata);

// A fresh random version 4 UUID, lower-case hyphenated.
std::string new_alert_id();
// Whole seconds since the Unix epoch (0 before it).
std::int64_t unix_seconds();
// The current time in RFC 3339 with the offset "+00:00".
std::string rfc3339_now();

// The `max_retries` setting: absent or not an Integer gives 3, a negative
// Integer InvalidInput, larger ones keep their low 32 bits.
NodeOutcome<std::uint32_t> read_max_retries(const ValueMap& config);

// The configuration keys of the alert nodes, which the runtime also hands
// them as inputs: every alert node reads `max_retries`, the PagerDuty node
// also `events_url`.
inline constexpr std::string_view kRetryConfigurationKeys[] = {"max_retries"};
inline constexpr std::string_view kPagerDutyConfigurationKeys[] = {"max_retries", "events_url"};

// One failed attempt without a response: the node's WARN event.
using DeliveryFailureLog = void (*)(std::uint32_t attempt, std::string_view error);

struct DeliveryResult {
    bool sent = false;
    std::int64_t response_status = 0;  // of the last response, 0 if none
    std::uint32_t attempts = 0;
};

// The wait before attempt `n` (0 for the first, which does not wait): 100 ms
// shifted left by n - 1 bits, none past 63 bits.
boost::asio::awaitable<void> wait_before_attempt(std::uint32_t n);

// POSTs `body` as JSON to `url` up to 1 + max_retries times, waiting 100 ms
// shifted left by (attempt - 1) bits before each retry. 2xx ends with sent;
// a failure without a response, 5xx and (when `retry_429`) 429 try again;
// any other status ends.
boost::asio::awaitable<DeliveryResult> deliver(std::shared_ptr<base::http::HttpClient> client, std::string url,
                                               std::string body, std::uint32_t max_retries, bool retry_429,
                                               DeliveryFailureLog log);

// The Slack message (attachments with header, message and fields blocks)
// and the Discord message (one embed; `title` replaces "Alert: {SEVERITY}").
Value slack_message(std::string_view severity, std::string_view message, const ContextFields& fields);
Value discord_message(std::string_view severity, std::string_view message, const std::optional<std::string>& title,
                      const ContextFields& fields);

// Whitespace-free JSON of a value, object keys in ascending order.
std::string json_text(const Value& value);

}  // namespace vantiro::nodes::alerts
