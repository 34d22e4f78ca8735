#pragma once
// Fixed-width UTC time texts: "2026-03-01T09:05:07Z", whole seconds, so text
// order is time order.
#include <chrono>
#include <cstdint>
#include <string>

namespace vantiro::base {

// Current UTC time; a clock before the epoch reads as the epoch.
std::string utc_now_iso8601();
// The same form for a given time point (truncated to whole seconds; before
// the epoch gives 1970-01-01T00:00:00Z).
std::string format_utc_iso8601(std::chrono::system_clock::time_point tp);
// The same form for seconds since the epoch (negative gives the epoch).
std::string format_utc_iso8601_seconds(std::int64_t secs);
// Now minus `seconds`, not before the epoch; now plus `seconds`, held at
// 9999-12-31T23:59:59Z (the last time the fixed-width form can show).
std::string utc_seconds_ago(std::uint64_t seconds);
std::string utc_seconds_from_now(std::uint64_t seconds);

}  // namespace vantiro::base
