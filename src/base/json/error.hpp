#pragma once
// Errors of the JSON reader. A positioned error displays as
// "{message} at line {line} column {column}"; an error found on an already
// parsed value carries no position.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vantiro::base::json {

// The reader's fixed syntax messages.
namespace msg {
inline constexpr std::string_view eof_list = "EOF while parsing a list";
inline constexpr std::string_view eof_object = "EOF while parsing an object";
inline constexpr std::string_view eof_string = "EOF while parsing a string";
inline constexpr std::string_view eof_value = "EOF while parsing a value";
inline constexpr std::string_view expected_colon = "expected `:`";
inline constexpr std::string_view expected_list_comma_or_end = "expected `,` or `]`";
inline constexpr std::string_view expected_object_comma_or_end = "expected `,` or `}`";
inline constexpr std::string_view expected_ident = "expected ident";
inline constexpr std::string_view expected_value = "expected value";
inline constexpr std::string_view invalid_escape = "invalid escape";
inline constexpr std::string_view invalid_number = "invalid number";
inline constexpr std::string_view number_out_of_range = "number out of range";
inline constexpr std::string_view invalid_unicode = "invalid unicode code point";
inline constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view key_must_be_string = "key must be a string";
inline constexpr std::string_view lone_surrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view trailing_comma = "trailing comma";
inline constexpr std::string_view trailing_characters = "trailing characters";
inline constexpr std::string_view unexpected_end_of_hex_escape = "unexpected end of hex escape";
inline constexpr std::string_view recursion_limit = "recursion limit exceeded";
}  // namespace msg

struct JsonError {
    std::string message;
    std::size_t line = 0;    // 0: no position
    std::size_t column = 0;

    bool has_position() const { return line != 0; }
    std::string to_string() const;
};

// What a reader found where it expected something else, rendered as the
// reader's messages show it: null, boolean `true`, integer `5`,
// floating point `1.5`, string "x", sequence, map.
struct Unexpected {
    enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Sequence, Map };
    Kind kind = Kind::Null;
    bool b = false;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    std::string_view s;

    static Unexpected null() { return {}; }
    static Unexpected boolean(bool v) { Unexpected x; x.kind = Kind::Bool; x.b = v; return x; }
    static Unexpected unsigned_int(std::uint64_t v) { Unexpected x; x.kind = Kind::Unsigned; x.u = v; return x; }
    static Unexpected signed_int(std::int64_t v) { Unexpected x; x.kind = Kind::Signed; x.i = v; return x; }
    static Unexpected floating(double v) { Unexpected x; x.kind = Kind::Float; x.f = v; return x; }
    static Unexpected string(std::string_view v) { Unexpected x; x.kind = Kind::String; x.s = v; return x; }
    static Unexpected sequence() { Unexpected x; x.kind = Kind::Sequence; return x; }
    static Unexpected map() { Unexpected x; x.kind = Kind::Map; return x; }

    std::string to_string() const;
};

// Unpositioned errors of the record readers.
JsonError invalid_type(const Unexpected& found, std::string_view expected);
JsonError invalid_value(const Unexpected& found, std::string_view expected);
JsonError invalid_length(std::size_t len, std::string_view expected);
JsonError missing_field(std::string_view field);
JsonError duplicate_field(std::string_view field);
JsonError unknown_variant(std::string_view variant, std::string_view expected);
JsonError unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
JsonError unknown_field(std::string_view field, std::span<const std::string_view> expected);
JsonError custom_error(std::string message);

// The list of accepted names in messages: "`a`", "`a` or `b`",
// "one of `a`, `b`, `c`"; "there are no fields" / "there are no variants"
// when empty.
std::string one_of(std::span<const std::string_view> names, std::string_view none = "there are no fields");

}  // namespace vantiro::base::json

template <>
struct fmt::formatter<vantiro::base::json::JsonError> : fmt::formatter<std::string_view> {
    auto format(const vantiro::base::json::JsonError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
