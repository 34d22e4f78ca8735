#pragma once
// Where the data fabric's data came from and how far to trust it: fresh from
// the source (confidence 1.0), or a last-known-good cached copy served while
// the source's circuit breaker is open (0.5).
#include <cstdint>
#include <optional>
#include <string>

namespace vantiro::tarnwell {

struct FetchStamp {
    std::string fetched_at;  // RFC 3339, "+00:00"
    std::optional<std::string> detail;  // left empty here
    std::string note;
    std::string source;  // "source:{name}"
    double confidence = 1.0;
    std::uint8_t kind = 0;  // the source adapter's kind code, carried unchanged
};

FetchStamp fabric_fetch_stamp(const std::string& source_name, std::uint8_t kind, bool degraded);

}  // namespace vantiro::tarnwell
