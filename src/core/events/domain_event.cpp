// DomainEvent: creation, copies, tenant topics, timestamp text and the JSON
// form.
#include "core/events/domain_event.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "base/json/codec.hpp"
#include "base/json/writer.hpp"

namespace vantiro::core {
namespace json = base::json;

namespace {

// Sorts in place and depth first: children are ordered before their parent, and array items keep
// their positions while their own contents are sorted. Scalars are left as they are. The recursion
// goes as deep as the value is nested.
void sort_members(json::JsonValue& value) {
    if (value.kind() == json::JsonValue::Kind::Array) {
        for (auto& item : value.as_array()) sort_members(item);
        return;
    }
    if (value.kind() != json::JsonValue::Kind::Object) return;
    auto& members = value.as_object();
    for (auto& member : members) sort_members(member.second);
    // Stable, so the last of equal keys stays last and is the one kept.
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // After the sort equal keys are neighbours, so comparing with the last kept member is enough
    // to find duplicates. {"b":1,"a":2,"b":3} sorts to a:2, b:1, b:3; the second b overwrites the
    // first, leaving {"a":2,"b":3}.
    json::JsonValue::Object unique;
    unique.reserve(members.size());
    for (auto& member : members) {
        if (!unique.empty() && unique.back().first == member.first) {
            unique.back().second = std::move(member.second);
        } else {
            unique.push_back(std::move(member));
        }
    }
    // `members` refers into `value`, so this assignment is what puts the deduplicated list back.
    members = std::move(unique);
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
std::chrono::year_month_day civil(std::int64_t days) {
    // Negative counts work too: -1 gives 1969-12-31.
    return std::chrono::year_month_day{std::chrono::sys_days{std::chrono::days{days}}};
}

// Reads exactly `count` decimal digits starting at `at`, accepting no sign or space. Text that is
// too short leaves `out` untouched, while a bad character leaves it partly built, so `out` counts
// only when the result is true. Callers ask for at most four digits, which keeps the value well
// inside an int.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
    if (at + count > text.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

// RFC 3339 date-time with any offset, to UTC.
std::optional<EventTimestamp> parse_timestamp(std::string_view text) {
    int year, month, day, hour, minute, second;
    // The order of the tests matters: the length check must come before the direct indexing of
    // text[4] and later positions. Twenty is the shortest valid form, 19 characters of date and
    // time plus a zone letter.
    if (!digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' || !digits(text, 5, 2, month) ||
        text[7] != '-' || !digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
        !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
        !digits(text, 17, 2, second))
        return std::nullopt;
    std::size_t at = 19;
    std::uint32_t nanos = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        std::size_t n = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            // Digits past the ninth are skipped, so finer fractions are cut and not rounded, and
            // the value stays at most 999999999, which fits 32 bits.
            if (n < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text[at] - '0');
            ++n;
            ++at;
        }
        // A dot must be followed by at least one digit.
        if (n == 0) return std::nullopt;
        // Scales a short fraction up to nanoseconds: ".5" gives n = 1 and nanos = 5, and eight
        // multiplications make 500000000.
        for (std::size_t k = n; k < 9; ++k) nanos *= 10;
    }
    std::int64_t offset = 0;
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        int oh, om;
        if (!digits(text, at + 1, 2, oh) || at + 3 >= text.size() || text[at + 3] != ':' ||
            !digits(text, at + 4, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        // Seconds east of UTC, so "+02:00" is 7200 and "-01:30" is -5400. It is subtracted at the
        // end to reach UTC.
        offset = (text[at] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
        at += 6;
    } else {
        return std::nullopt;
    }
    // Requiring `at` to be the end refuses trailing text. Second 60 is let through because RFC
    // 3339 allows it for leap seconds.
    if (at != text.size() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                           std::chrono::day{static_cast<unsigned>(day)}};
    // Catches dates whose digits parse but that don't exist, such as month 13 or 30 February,
    // before the conversion to days.
    if (!date.ok()) return std::nullopt;
    const std::int64_t days = std::chrono::sys_days{date}.time_since_epoch().count();
    // A leap second is stored as second 59 with its fraction kept. 1970-01-01T02:00:00+02:00 gives
    // 0 + 7200 - 7200 = 0. Dates before 1970 give negative seconds, which timestamp_text can
    // handle.
    return EventTimestamp{days * 86400 + hour * 3600 + minute * 60 + std::min(second, 59) - offset, nanos};
}

// A non-string value and an unparsable string both give nullopt; the caller supplies the message,
// since it knows the field name.
std::optional<base::Uuid> uuid_member(const json::JsonValue& value) {
    base::Uuid id;
    if (value.kind() != json::JsonValue::Kind::String || !base::Uuid::parse_any(value.as_string(), id))
        return std::nullopt;
    return id;
}

}  // namespace

json::JsonValue key_ordered(json::JsonValue value) {
    sort_members(value);
    return value;
}

base::Result<DomainEvent, std::string> DomainEvent::create(std::string event_type, std::string topic,
                                                           std::string actor, json::JsonValue payload) {
    DomainEvent event;
    // Turns the exception from the random source into an error result, so callers have one way to
    // handle failure.
    try {
        event.id = base::Uuid::v4();
    } catch (const std::system_error& e) {
        return base::unexpected(fmt::format("could not retrieve random bytes for uuid: {}", e.what()));
    }
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // Must come before the split below: a negative remainder cast to an unsigned type would become
    // a huge nanosecond value.
    if (ns < 0) return base::unexpected(std::string("system time before Unix epoch"));
    // 1'500'000'000 ns splits into 1 second and 500'000'000 nanoseconds.
    event.timestamp = {ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)};
    // A new event starts its own correlation group; a caller that continues an existing one
    // replaces this afterwards.
    event.correlation_id = event.id;
    event.actor = std::move(actor);
    event.event_type = std::move(event_type);
    event.topic = std::move(topic);
    event.payload = key_ordered(std::move(payload));
    return event;
}

// The copy keeps the id and timestamp of the original, so it is still the same event with another
// correlation, not a new one.
DomainEvent DomainEvent::with_correlation(base::Uuid correlation) const {
    DomainEvent copy = *this;
    copy.correlation_id = correlation;
    return copy;
}

DomainEvent DomainEvent::with_causation(base::Uuid causation) const {
    DomainEvent copy = *this;
    copy.causation_id = causation;
    return copy;
}

// A key that is already present has its value replaced in the copy.
DomainEvent DomainEvent::with_metadata(std::string key, std::string value) const {
    DomainEvent copy = *this;
    copy.metadata.insert_or_assign(std::move(key), std::move(value));
    return copy;
}

// Only the tenant is escaped, so the first ":" in the topic always ends it, even if the event type
// contains colons. Tenant "a:b" with type "x" gives "a%3Ab:x", while tenant "a%3Ab" gives
// "a%253Ab:x"; without escaping "%" the two would collide.
std::string DomainEvent::tenant_topic(std::string_view tenant_id, std::string_view event_type) {
    std::string topic;
    topic.reserve(tenant_id.size() + event_type.size() + 1);
    for (char c : tenant_id) {
        if (c == '%') {
            topic += "%25";
        } else if (c == ':') {
            topic += "%3A";
        } else {
            topic += c;
        }
    }
    topic += ':';
    topic += event_type;
    return topic;
}

std::string DomainEvent::timestamp_text(bool zulu) const {
    // Rounds down for negative seconds, where plain division would round towards zero. For -1 it
    // gives (-1 - 86399) / 86400 = -1 day, so `secs` is 86399, or 23:59:59 on 1969-12-31. This
    // keeps `secs` within 0 to 86399.
    const std::int64_t days = timestamp.seconds >= 0 ? timestamp.seconds / 86400 : (timestamp.seconds - 86399) / 86400;
    const std::int64_t secs = timestamp.seconds - days * 86400;
    const auto date = civil(days);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), secs / 3600,
                                  secs / 60 % 60, secs % 60);
    const std::uint32_t n = timestamp.nanos;
    if (n != 0) {
        // Tries the coarsest unit first: 500000000 prints ".500", 1000 prints ".000001" and 1500
        // prints ".000001500". The zero padding keeps each digit at its decimal place.
        if (n % 1'000'000 == 0) {
            out += fmt::format(".{:03}", n / 1'000'000);
        } else if (n % 1'000 == 0) {
            out += fmt::format(".{:06}", n / 1'000);
        } else {
            out += fmt::format(".{:09}", n);
        }
    }
    out += zulu ? "Z" : "+00:00";
    return out;
}

// Appends to `out` without clearing it, so the record can be embedded in a larger text. Ids and
// the timestamp are quoted directly because their text needs no escaping; free text goes through
// write_string. The payload's key order was settled in create or from_json and is not redone here.
void DomainEvent::write_json(std::string& out) const {
    out += "{\"id\":\"";
    out += id.to_string();
    out += "\",\"schema_version\":";
    out += fmt::format("{}", schema_version);
    out += ",\"correlation_id\":\"";
    out += correlation_id.to_string();
    out += "\",\"causation_id\":";
    if (causation_id) {
        out += '"';
        out += causation_id->to_string();
        out += '"';
    } else {
        out += "null";
    }
    out += ",\"timestamp\":\"";
    out += timestamp_text(true);
    out += "\",\"actor\":";
    json::write_string(out, actor);
    out += ",\"event_type\":";
    json::write_string(out, event_type);
    out += ",\"topic\":";
    json::write_string(out, topic);
    out += ",\"payload\":";
    json::write_json_value(out, payload);
    out += ",\"metadata\":{";
    bool first = true;
    for (const auto& [key, value] : metadata) {
        if (!first) out += ',';
        first = false;
        json::write_string(out, key);
        out += ':';
        json::write_string(out, value);
    }
    out += "}}";
}

std::string DomainEvent::to_json() const {
    std::string out;
    out.reserve(128);
    write_json(out);
    return out;
}

base::Result<DomainEvent, std::string> DomainEvent::from_json(std::string_view text) {
    auto parsed = json::from_json<json::JsonValue>(text);
    if (!parsed) return base::unexpected(parsed.error().to_string());
    json::JsonValue root = std::move(*parsed);
    // Names the positions of the array form and drives the duplicate check, so the order must
    // match the field declarations and write_json.
    static constexpr const char* kKeys[] = {"id",    "schema_version", "correlation_id", "causation_id", "timestamp",
                                            "actor", "event_type",     "topic",          "payload",      "metadata"};
    if (root.kind() == json::JsonValue::Kind::Array) {
        // The ten values in field order.
        if (root.as_array().size() != 10)
            return base::unexpected(fmt::format("invalid length {}, expected struct DomainEvent with 10 elements",
                                                root.as_array().size()));
        json::JsonValue::Object members;
        for (std::size_t i = 0; i < 10; ++i) members.emplace_back(kKeys[i], std::move(root.as_array()[i]));
        // From here both forms share the same checks.
        root = json::JsonValue::object(std::move(members));
    }
    if (root.kind() != json::JsonValue::Kind::Object) return base::unexpected(std::string("expected a JSON object"));
    for (const char* key : kKeys) {
        std::size_t seen = 0;
        // Repeats are refused for the ten known keys only. Inside the payload and metadata a
        // repeated key is accepted and the last value wins.
        for (const auto& member : root.as_object()) seen += member.first == key ? 1 : 0;
        if (seen > 1) return base::unexpected(fmt::format("duplicate field `{}`", key));
    }
    // The returned pointer refers into `root`, so `root` must stay unchanged while it is in use. A
    // key holding null counts as present, which is how a null payload passes.
    const auto required = [&](std::string_view key) -> base::Result<const json::JsonValue*, std::string> {
        const json::JsonValue* v = root.find(key);
        if (v == nullptr) return base::unexpected(fmt::format("missing field `{}`", key));
        return v;
    };
    // Returns the error text, or nullopt on success, so a true result at the call sites is the
    // failure branch.
    const auto text_member = [&](std::string_view key, std::string& out) -> std::optional<std::string> {
        auto v = required(key);
        if (!v) return v.error();
        if ((*v)->kind() != json::JsonValue::Kind::String) return fmt::format("field `{}` must be a string", key);
        out = (*v)->as_string();
        return std::nullopt;
    };
    DomainEvent event;
    for (const char* key : {"id", "correlation_id"}) {
        auto v = required(key);
        if (!v) return base::unexpected(v.error());
        auto id = uuid_member(**v);
        if (!id) return base::unexpected(fmt::format("field `{}` must be a UUID", key));
        (std::string_view(key) == "id" ? event.id : event.correlation_id) = *id;
    }
    auto version = required("schema_version");
    if (!version) return base::unexpected(version.error());
    const json::JsonValue& vv = **version;
    // The kind is tested before `.u` is read, so negative or fractional numbers are refused.
    // 4294967295 is the largest version accepted, and the range check keeps the cast below from
    // truncating.
    if (vv.kind() != json::JsonValue::Kind::Number || vv.as_number().kind != json::Number::Kind::U64 ||
        vv.as_number().u > 0xFFFF'FFFFu)
        return base::unexpected(std::string("field `schema_version` must be an unsigned 32-bit integer"));
    event.schema_version = static_cast<std::uint32_t>(vv.as_number().u);
    // Absent and null are treated alike and leave the field empty; a value of another kind is an
    // error.
    if (const json::JsonValue* cause = root.find("causation_id"); cause != nullptr && !cause->is_null()) {
        auto id = uuid_member(*cause);
        if (!id) return base::unexpected(std::string("field `causation_id` must be a UUID or null"));
        event.causation_id = *id;
    }
    std::string stamp;
    if (auto e = text_member("timestamp", stamp)) return base::unexpected(std::move(*e));
    auto ts = parse_timestamp(stamp);
    if (!ts) return base::unexpected(std::string("field `timestamp` must be an RFC 3339 date-time"));
    // The sender's offset is not kept: 02:00:00+02:00 is written back as 00:00:00Z.
    event.timestamp = *ts;
    if (auto e = text_member("actor", event.actor)) return base::unexpected(std::move(*e));
    if (auto e = text_member("event_type", event.event_type)) return base::unexpected(std::move(*e));
    if (auto e = text_member("topic", event.topic)) return base::unexpected(std::move(*e));
    auto payload = required("payload");
    if (!payload) return base::unexpected(payload.error());
    // Sorted again because the sender may use any key order, and equality and written text depend
    // on it.
    event.payload = key_ordered(**payload);
    auto metadata = required("metadata");
    if (!metadata) return base::unexpected(metadata.error());
    if ((*metadata)->kind() != json::JsonValue::Kind::Object)
        return base::unexpected(std::string("field `metadata` must be an object of strings"));
    for (const auto& [key, value] : (*metadata)->as_object()) {
        if (value.kind() != json::JsonValue::Kind::String)
            return base::unexpected(std::string("field `metadata` must be an object of strings"));
        event.metadata.insert_or_assign(key, value.as_string());
    }
    return event;
}

}  // namespace vantiro::core
