// The debug forms of single values; see debug_text.hpp for the rules.
#include "base/debug/debug_text.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/text/number_text.hpp"

namespace vantiro::debug {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Characters that a debug text shows as they are: everything except control,
// format, surrogate, private-use and unassigned code points and separators
// other than the plain space.
bool prints_as_is(UChar32 c) {
    if (c == ' ') return true;
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return false;
        default:
            return true;
    }
}

void append_code_point_escape(std::string& out, std::uint32_t c) {
    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
}

// `count` decimal digits of `fraction` (below 10^count) without trailing zeros.
void append_fraction(std::string& out, std::uint32_t fraction, int count) {
    if (fraction == 0) return;
    char digits[9];
    for (int i = count - 1; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
    }
    int used = count;
    while (used > 0 && digits[used - 1] == '0') --used;
    out += '.';
    out.append(digits, static_cast<std::size_t>(used));
}

void write_span(std::string& out, std::uint64_t secs, std::uint32_t nanos) {
    if (secs > 0) {
        write_uint(out, secs);
        append_fraction(out, nanos, 9);
        out += 's';
    } else if (nanos >= 1'000'000) {
        write_uint(out, nanos / 1'000'000);
        append_fraction(out, nanos % 1'000'000, 6);
        out += "ms";
    } else if (nanos >= 1'000) {
        write_uint(out, nanos / 1'000);
        append_fraction(out, nanos % 1'000, 3);
        out += "\u00b5s";
    } else {
        write_uint(out, nanos);
        out += "ns";
    }
}

}  // namespace

void write_text(std::string& out, std::string_view text) {
    out += '"';
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            // Not UTF-8: shown as the replacement character, one per bad sequence.
            out += "\uFFFD";
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        // Combining marks are escaped too, so that a mark never joins the
        // quote or escape in front of it.
        if (!prints_as_is(c) || u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) {
            append_code_point_escape(out, static_cast<std::uint32_t>(c));
        } else {
            out.append(text.data() + start, static_cast<std::size_t>(i - start));
        }
    }
    out += '"';
}

void write_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

void write_int(std::string& out, std::int64_t value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void write_uint(std::string& out, std::uint64_t value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void write_float(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    const double magnitude = std::fabs(value);
    if (magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e16)) {
        // Positional, with at least one fraction digit ("1.0", "-0.0").
        base::append_json_float(out, value);
        return;
    }
    // Exponent form from the shortest round-trip digits: "1.5e-07" -> "1.5e-7".
    char buffer[40];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const std::size_t e = text.find('e');
    out.append(text.substr(0, e));
    out += 'e';
    std::string_view exponent = text.substr(e + 1);
    if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) {
        if (exponent.front() == '-') out += '-';
        exponent.remove_prefix(1);
    }
    while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
    out.append(exponent);
}

void write_duration(std::string& out, const base::Duration& value) { write_span(out, value.secs, value.nanos); }

void write_duration(std::string& out, std::chrono::nanoseconds value) {
    const std::int64_t count = value.count();
    auto total = static_cast<std::uint64_t>(count);
    if (count < 0) {
        out += '-';
        total = 0 - total;
    }
    write_span(out, total / 1'000'000'000u, static_cast<std::uint32_t>(total % 1'000'000'000u));
}

void write_timestamp(std::string& out, const base::DateTime& value) {
    // The RFC 3339 writer has the same layout for the years 0 to 9999; other
    // years get their sign and at least four digits here.
    const std::string text = value.to_rfc3339();
    const std::size_t year_end = text.find('-', 1);
    std::int64_t year = 0;
    std::from_chars(text.data(), text.data() + year_end, year);
    if (year >= 0 && year <= 9999) {
        out += text;
        return;
    }
    fmt::format_to(std::back_inserter(out), "{}{:04}", year < 0 ? '-' : '+',
                   year < 0 ? 0 - static_cast<std::uint64_t>(year) : static_cast<std::uint64_t>(year));
    out.append(text, year_end, std::string::npos);
}

void write_uuid(std::string& out, std::span<const std::uint8_t, 16> bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0xf];
    }
}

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
                if (b >= 0x20 && b < 0x7f) {
                    out += static_cast<char>(b);
                } else {
                    out += "\\x";
                    out += kHex[b >> 4];
                    out += kHex[b & 0xf];
                }
        }
    }
    out += '"';
}

void write_json(std::string& out, const base::json::JsonValue& value) {
    using Kind = base::json::JsonValue::Kind;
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
