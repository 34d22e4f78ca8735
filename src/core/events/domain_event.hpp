#pragma once
// DomainEvent: the one record that travels through the event buses, in
// process and over NATS. A record never changes once made; the `with_*`
// operations return deep copies with one field replaced.
//
// Its JSON form (the wire form) lists the ten fields in declaration order
// without white space; its payload and metadata objects are kept ordered by
// key (bytewise), so equal records always write equal text.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/hash/hash.hpp"
#include "base/json/json_value.hpp"
#include "base/result.hpp"

namespace vantiro::core {

// A UTC instant with nanoseconds: seconds since the Unix epoch (never
// negative for a created event) and the nanoseconds within that second.
struct EventTimestamp {
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;
    friend bool operator==(const EventTimestamp&, const EventTimestamp&) = default;
};

struct DomainEvent {
    base::Uuid id;
    std::uint32_t schema_version = 1;
    base::Uuid correlation_id;
    std::optional<base::Uuid> causation_id;
    EventTimestamp timestamp;
    std::string actor;
    std::string event_type;
    std::string topic;
    base::json::JsonValue payload;                // objects ordered by key
    std::map<std::string, std::string> metadata;  // ordered by key

    // A new event: fresh v4 id (also its correlation id), schema version 1,
    // the current time, no causation, empty metadata. The payload's objects
    // are put in key order (a key given twice keeps its last value). Fails
    // only when the random source ("could not retrieve random bytes for
    // uuid: {}") or the clock ("system time before Unix epoch") fails.
    static base::Result<DomainEvent, std::string> create(std::string event_type, std::string topic,
                                                         std::string actor, base::json::JsonValue payload);

    DomainEvent with_correlation(base::Uuid correlation) const;
    DomainEvent with_causation(base::Uuid causation) const;
    DomainEvent with_metadata(std::string key, std::string value) const;

    // "{tenant}:{event_type}" with "%" and then ":" percent-escaped in the
    // tenant id, so that no two pairs share a topic.
    static std::string tenant_topic(std::string_view tenant_id, std::string_view event_type);

    // RFC 3339 with 0, 3, 6 or 9 fraction digits (the fewest that hold the
    // nanoseconds) and "+00:00" (`zulu` false) or "Z" (`zulu` true).
    std::string timestamp_text(bool zulu) const;

    // The JSON form.
    std::string to_json() const;
    void write_json(std::string& out) const;
    // Reads the object form: the ten keys in any order, unknown keys
    // skipped, `causation_id` null or absent, every other key required.
    static base::Result<DomainEvent, std::string> from_json(std::string_view text);

    friend bool operator==(const DomainEvent&, const DomainEvent&) = default;
};

// The value with every object's members sorted by key (bytewise), the last of
// repeated keys kept.
base::json::JsonValue key_ordered(base::json::JsonValue value);

}  // namespace vantiro::core
