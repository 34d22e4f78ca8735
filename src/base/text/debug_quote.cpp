// Debug-quoted texts and lists of them.
#include "base/text/quote.hpp"

#include <iterator>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "base/text/utf8.hpp"

namespace vantiro::base {
namespace {

void append_code_point_escape(std::string& out, std::uint32_t c) {
    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
}

// Characters that the Unicode rules show as they are: everything except
// control, format, surrogate, private-use and unassigned code points and
// separators other than the plain space. Combining marks are escaped too, so
// that a mark never joins the quote or escape in front of it.
bool prints_as_is(std::int32_t c) {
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
            return !u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND);
    }
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view s, QuoteEscapes escapes) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const Utf8Char ch = utf8_next(s, i);
        const std::string_view raw = s.substr(i, ch.end - i);
        i = ch.end;
        switch (ch.code) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if (escapes == QuoteEscapes::Controls) {
            if (ch.code >= 0 && (ch.code < 0x20 || ch.code == 0x7f)) {
                append_code_point_escape(out, static_cast<std::uint32_t>(ch.code));
            } else {
                out += raw;  // ill-formed bytes too
            }
        } else if (ch.code < 0) {
            out += "\uFFFD";  // one replacement character per ill-formed sequence
        } else if (!prints_as_is(ch.code)) {
            append_code_point_escape(out, static_cast<std::uint32_t>(ch.code));
        } else {
            out += raw;
        }
    }
    out += '"';
}

std::string debug_quoted(std::string_view s) {
    std::string out;
    append_debug_quoted(out, s);
    return out;
}

std::string debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) out += ", ";
        append_debug_quoted(out, items[i]);
    }
    out += ']';
    return out;
}

}  // namespace vantiro::base
