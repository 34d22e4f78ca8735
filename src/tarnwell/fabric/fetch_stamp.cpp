/*
 * Builds the provenance stamp of one fetch; the degraded flag alone chooses the note and the
 * confidence, and the other fields are filled alike in both cases.
 */
#include "tarnwell/fabric/fetch_stamp.hpp"

#include <fmt/format.h>

#include "tarnwell/statements/write.hpp"

namespace vantiro::tarnwell {

FetchStamp fabric_fetch_stamp(const std::string& source_name, std::uint8_t kind, bool degraded) {
    FetchStamp s;
    s.note = degraded ? fmt::format("degraded: circuit breaker open for source '{}'; serving last-known-good cached data",
                                    source_name)
                      : fmt::format("live fetch from source '{}'", source_name);
    s.confidence = degraded ? 0.5 : 1.0;
    // Taken while stamping, so a degraded stamp does not tell the cached copy's age.
    s.fetched_at = std::string(current_timestamp_value().as_string());
    s.source = "source:" + source_name;
    s.kind = kind;
    return s;
}

}  // namespace vantiro::tarnwell
