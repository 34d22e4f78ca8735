/*
 * Turns a JsonValue tree, or the member list of one object, into a single fixed text by recursive
 * descent. append_value chooses the form by kind and passes objects to append_object, which calls
 * back into append_value for the members it keeps. A depth count handed down bounds the recursion,
 * and a false result travels up until the entry functions turn it into nullopt. String writing and
 * escape_non_ascii_json share one UTF-8 decoder and one escape writer, so both escape non-ASCII
 * bytes alike.
 */
#include "base/json/canonical_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include <fmt/format.h>

namespace vantiro::base::json {
namespace {

constexpr char k_hex[] = "0123456789abcdef";

void append_u16(std::string& out, unsigned v) {
    out += "\\u";
    out += k_hex[(v >> 12) & 15];
    out += k_hex[(v >> 8) & 15];
    out += k_hex[(v >> 4) & 15];
    out += k_hex[v & 15];
}

// Decodes one UTF-8 sequence at s[i]; advances i. Invalid bytes are taken as
// U+FFFD so that the output stays ASCII.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    int len = b0 >= 0xf0 ? 4 : b0 >= 0xe0 ? 3 : b0 >= 0xc0 ? 2 : 1;
    if (b0 >= 0xf8 || (b0 >= 0x80 && b0 < 0xc0) || i + static_cast<std::size_t>(len) > s.size()) {
        ++i;
        return 0xfffd;
    }
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1f) : len == 3 ? (b0 & 0x0f) : (b0 & 0x07);
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
        if ((b & 0xc0) != 0x80) {
            ++i;
            return 0xfffd;
        }
        // Each continuation byte adds six low bits: 0xC3 0xA9 starts as 3 and becomes (3 << 6) |
        // 0x29 = 0xE9.
        cp = (cp << 6) | (b & 0x3f);
    }
    i += static_cast<std::size_t>(len);
    return cp;
}

void append_escaped_code_point(std::string& out, char32_t cp) {
    if (cp > 0xffff) {
        // Surrogate pair: U+1F600 leaves v = 0xF600, whose top bits give d83d and whose low ten
        // bits give de00.
        const char32_t v = cp - 0x10000;
        append_u16(out, 0xd800 + (v >> 10));
        append_u16(out, 0xdc00 + (v & 0x3ff));
    } else {
        append_u16(out, cp);
    }
}

void append_string(std::string& out, std::string_view s) {
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            // next_code_point moves i itself, hence the continue before the ++i that serves ASCII
            // bytes.
            append_escaped_code_point(out, next_code_point(s, i));
            continue;
        }
        ++i;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) append_u16(out, c);
                else out += static_cast<char>(c);
        }
    }
    out += '"';
}

bool append_value(std::string& out, const JsonValue& v, int depth);

bool append_object(std::string& out, const JsonValue::Object& members, int depth) {
    if (depth > k_canonical_max_depth) return false;
    // Later members with an equal key replace earlier ones, as when the
    // object is read into a map.
    std::vector<const JsonValue::Member*> order;
    order.reserve(members.size());
    for (const auto& m : members) order.push_back(&m);
    // Sorting pointers leaves the members in place. The sort must be stable: equal keys keep their
    // input order, which lets the loop below take the last of each run as the latest member.
    std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });
    out += '{';
    bool first = true;
    for (std::size_t i = 0; i < order.size(); ++i) {
        // With a:1, b:2, a:3 the sorted order is a:1, a:3, b:2; a:1 is skipped and the text is
        // {"a":3,"b":2}. A skipped value is never visited, so its nesting cannot cause a failure.
        if (i + 1 < order.size() && order[i + 1]->first == order[i]->first) continue;
        if (!first) out += ',';
        first = false;
        append_string(out, order[i]->first);
        out += ':';
        if (!append_value(out, order[i]->second, depth)) return false;
    }
    out += '}';
    return true;
}

bool append_value(std::string& out, const JsonValue& v, int depth) {
    switch (v.kind()) {
        case JsonValue::Kind::Null: out += "null"; return true;
        case JsonValue::Kind::Bool: out += v.as_bool() ? "true" : "false"; return true;
        case JsonValue::Kind::Number: {
            const auto& n = v.as_number();
            switch (n.kind) {
                case Number::Kind::U64: fmt::format_to(std::back_inserter(out), "{}", n.u); break;
                case Number::Kind::I64: fmt::format_to(std::back_inserter(out), "{}", n.i); break;
                case Number::Kind::F64: append_canonical_float(out, n.f); break;
            }
            return true;
        }
        case JsonValue::Kind::String: append_string(out, v.as_string()); return true;
        case JsonValue::Kind::Array: {
            // depth counts the containers already open, so 512 nested levels pass and the 513th is
            // refused. Text appended before a refusal stays in out, and the callers drop it.
            if (depth + 1 > k_canonical_max_depth) return false;
            out += '[';
            bool first = true;
            for (const auto& item : v.as_array()) {
                if (!first) out += ',';
                first = false;
                if (!append_value(out, item, depth + 1)) return false;
            }
            out += ']';
            return true;
        }
        case JsonValue::Kind::Object: return append_object(out, v.as_object(), depth + 1);
    }
    return false;
}

}  // namespace

void append_canonical_float(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";  // no JSON form
        return;
    }
    char buf[64];
    // Without a precision, to_chars yields the shortest digits that read back to v. The scientific
    // form is used just to obtain digits and exponent, from which the layout is rebuilt below.
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    const bool negative = sci.front() == '-';
    if (negative) sci.remove_prefix(1);
    const auto epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos)) if (c != '.') digits += c;
    int exp = 0;
    // from_chars accepts a leading minus but not a plus, so a '+' after the 'e' is skipped as
    // well.
    std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
    if (negative) out += '-';
    if (exp < -4 || exp >= 16) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        fmt::format_to(std::back_inserter(out), "e{}{:02}", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
        return;
    }
    if (exp < 0) {
        // For 0.00015 the digits are 15 and exp is -4: three zeros follow the point before the
        // digits.
        out += "0.";
        out.append(static_cast<std::size_t>(-exp - 1), '0');
        out += digits;
        return;
    }
    // Number of digits before the point. 100 has digits 1 and int_len 3, so two zeros are padded
    // to give 100.0; 1234.5 has digits 12345 and int_len 4 and is split after the 4.
    const auto int_len = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
    } else {
        out.append(digits, 0, int_len);
        out += '.';
        out.append(digits, int_len);
    }
}

std::optional<std::string> canonical_json_text(const JsonValue& v) {
    std::string out;
    if (!append_value(out, v, 0)) return std::nullopt;
    return out;
}

std::optional<std::string> canonical_json_object(const JsonValue::Object& members) {
    std::string out;
    // Starts at depth 1, the depth append_value passes for a top-level object, so both entry
    // points share the same nesting limit.
    if (!append_object(out, members, 1)) return std::nullopt;
    return out;
}

std::string escape_non_ascii_json(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        // An escape is copied as a unit, so the second backslash of an escaped backslash is not
        // taken for the start of another escape. The length is capped at what remains of the text.
        if (c == '\\' && i + 1 < s.size()) {
            const bool u = s[i + 1] == 'u';
            const std::size_t n = std::min(s.size() - i, std::size_t{u ? 6u : 2u});
            out.append(s, i, n);
            i += n;
        } else if (c >= 0x80) {
            append_escaped_code_point(out, next_code_point(s, i));
        } else {
            out += static_cast<char>(c);
            ++i;
        }
    }
    return out;
}

}  // namespace vantiro::base::json
