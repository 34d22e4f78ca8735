// The debug forms of single values; see debug_text.hpp for the rules.
#include "base/debug/debug_text.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "base/text/encoding.hpp"
#include "base/text/number_text.hpp"
#include "base/text/quote.hpp"

namespace vantiro::debug {
// Appends to `out`, as the other writers here do, so a caller can build one text from several
// calls.
void write_text(std::string& out, std::string_view text) {
    base::append_debug_quoted(out, text, base::QuoteEscapes::Unicode);
}

void write_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

void write_int(std::string& out, std::int64_t value) { base::append_integer(out, value); }

void write_uint(std::string& out, std::uint64_t value) { base::append_integer(out, value); }

void write_float(std::string& out, double value) { base::append_debug_float(out, value); }

// This form passes seconds and nanoseconds on as two fields, while the chrono overload below
// formats a single nanosecond count.
void write_duration(std::string& out, const base::Duration& value) {
    base::append_duration_text(out, value.secs, value.nanos);
}

void write_duration(std::string& out, std::chrono::nanoseconds value) { out += base::format_duration(value); }

void write_timestamp(std::string& out, const base::DateTime& value) {
    // The RFC 3339 writer has the same layout for the years 0 to 9999; other
    // years get their sign and at least four digits here.
    const std::string text = value.to_rfc3339();
    // Searching from index 1 skips a leading minus, so the hyphen found is the one after the year:
    // index 5 in "-0044-03-15".
    const std::size_t year_end = text.find('-', 1);
    std::int64_t year = 0;
    std::from_chars(text.data(), text.data() + year_end, year);
    if (year >= 0 && year <= 9999) {
        out += text;
        return;
    }
    // The magnitude is taken in unsigned arithmetic, where negating even the smallest int64 is
    // defined. Year 12345 becomes "+12345" and year -44 becomes "-0044".
    fmt::format_to(std::back_inserter(out), "{}{:04}", year < 0 ? '-' : '+',
                   year < 0 ? 0 - static_cast<std::uint64_t>(year) : static_cast<std::uint64_t>(year));
    // Starts at the hyphen itself, so the month, the day and the time are kept unchanged.
    out.append(text, year_end, std::string::npos);
}

// The fixed extent of the span makes 16 bytes a condition of the type, so no length check is
// needed.
void write_uuid(std::string& out, std::span<const std::uint8_t, 16> bytes) { base::append_uuid_text(out, bytes); }

void write_byte_string(std::string& out, std::span<const std::uint8_t> bytes) {
    out += "b\"";
    for (const std::uint8_t b : bytes) {
        switch (b) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\0': out += "\\0"; break;
            default:
                // Printable ASCII goes out as it is. 0x7f is a control character and is escaped,
                // like the bytes from 0x80 up, so the output stays ASCII whatever the input.
                if (b >= 0x20 && b < 0x7f) {
                    out += static_cast<char>(b);
                } else {
                    out += "\\x";
                    base::append_hex_lower(out, std::span(&b, 1));
                }
        }
    }
    out += '"';
}

void write_json(std::string& out, const base::json::JsonValue& value) {
    using Kind = base::json::JsonValue::Kind;
    // Each case returns after writing its variant's name; only Null consists of the name alone.
    switch (value.kind()) {
        case Kind::Null: out += "Null"; return;
        case Kind::Bool: {
            TupleWriter(out, "Bool").item(value.as_bool());
            return;
        }
        case Kind::Number: {
            // The number as JSON writes it.
            TupleWriter(out, "Number").item_with([&](std::string& o) { base::json::write_json_value(o, value); });
            return;
        }
        case Kind::String: {
            TupleWriter(out, "String").item(value.as_string());
            return;
        }
        case Kind::Array:
            out += "Array ";
            write_list(out, value.as_array());
            return;
        case Kind::Object:
            out += "Object {";
            // Members keep the order in which as_object() holds them, and values recurse, one call
            // per nesting level. An empty object gives "Object {}", and a member whose value is
            // null ends in ": Null".
            for (std::size_t i = 0; i < value.as_object().size(); ++i) {
                const auto& [key, member] = value.as_object()[i];
                if (i != 0) out += ", ";
                write_text(out, key);
                out += ": ";
                write_json(out, member);
            }
            out += '}';
            return;
    }
}

}  // namespace vantiro::debug
