/*
 * Builds the message texts of the JSON reader's errors. A value found in the wrong place is
 * rendered by Unexpected::to_string, and the builder functions put that text into a sentence
 * naming what was expected. Their results have no position yet; Reader::fix_position adds one when
 * the error passes through a reader. Lists of accepted names go through one_of.
 */
#include "base/json/error.hpp"

#include "base/text/number_text.hpp"
#include "base/text/quote.hpp"

namespace vantiro::base::json {

std::string JsonError::to_string() const {
    if (!has_position()) return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

std::string Unexpected::to_string() const {
    switch (kind) {
        case Kind::Null: return "null";
        case Kind::Bool: return fmt::format("boolean `{}`", b ? "true" : "false");
        case Kind::Unsigned: return fmt::format("integer `{}`", u);
        case Kind::Signed: return fmt::format("integer `{}`", i);
        case Kind::Float: {
            std::string out = "floating point `";
            // NaN is the one value unequal to itself. JSON has no spelling for NaN or the
            // infinities, so they are named here and append_json_float gets finite values.
            if (f != f) {
                out += "NaN";
            } else if (f == 1.0 / 0.0) {
                out += "inf";
            } else if (f == -1.0 / 0.0) {
                out += "-inf";
            } else {
                append_json_float(out, f);
            }
            out += '`';
            return out;
        }
        case Kind::String: {
            std::string out = "string ";
            // `s` is a view, so the text it points to must still be alive when the message is
            // built.
            append_debug_quoted(out, s);
            return out;
        }
        case Kind::Sequence: return "sequence";
        case Kind::Map: return "map";
    }
    return "unknown";
}

JsonError invalid_type(const Unexpected& found, std::string_view expected) {
    // The braces set the message alone; line and column keep their 0, which has_position() reads
    // as "no position".
    return {fmt::format("invalid type: {}, expected {}", found.to_string(), expected)};
}
JsonError invalid_value(const Unexpected& found, std::string_view expected) {
    return {fmt::format("invalid value: {}, expected {}", found.to_string(), expected)};
}
JsonError invalid_length(std::size_t len, std::string_view expected) {
    return {fmt::format("invalid length {}, expected {}", len, expected)};
}
JsonError missing_field(std::string_view field) {
    return {fmt::format("missing field `{}`", field)};
}
JsonError duplicate_field(std::string_view field) {
    return {fmt::format("duplicate field `{}`", field)};
}
JsonError unknown_variant(std::string_view variant, std::string_view expected) {
    return {fmt::format("unknown variant `{}`, expected {}", variant, expected)};
}
JsonError unknown_field(std::string_view field, std::span<const std::string_view> expected) {
    if (expected.empty()) return {fmt::format("unknown field `{}`, there are no fields", field)};
    return {fmt::format("unknown field `{}`, expected {}", field, one_of(expected))};
}
JsonError unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
    if (expected.empty()) return {fmt::format("unknown variant `{}`, there are no variants", variant)};
    // The empty case is answered above because one_of's default text speaks of fields. The
    // temporary string from one_of lives until this call returns, so passing it as a view is fine.
    return unknown_variant(variant, one_of(expected));
}
JsonError custom_error(std::string message) { return {std::move(message)}; }

std::string one_of(std::span<const std::string_view> names, std::string_view none) {
    // Two names are joined by "or"; from three on they become a list, so a, b, c gives "one of
    // `a`, `b`, `c`".
    switch (names.size()) {
        case 0: return std::string(none);
        case 1: return fmt::format("`{}`", names[0]);
        case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
        default: {
            std::string out = "one of ";
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (i > 0) out += ", ";
                fmt::format_to(std::back_inserter(out), "`{}`", names[i]);
            }
            return out;
        }
    }
}

}  // namespace vantiro::base::json
