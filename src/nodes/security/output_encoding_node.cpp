// OutputEncodingNode: a text encoded for HTML element text, a URL component,
// base64 (both alphabets), hex or a JSON string literal.
#include "base/crypto/base64url.hpp"
#include "base/text/encoding.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/security/security_family.hpp"

namespace vantiro::nodes::security {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

// Works in one pass over the input, so the ampersand of an inserted entity is not escaped again:
// "a<b" becomes "a&lt;b". Quotes pass through unchanged, so the result suits element text and not
// a quoted attribute value.
std::string html_text(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (const char c : s) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out.push_back(c);
    }
    return out;
}

// Keeps ASCII letters and digits and writes every other byte as a percent sign and two upper-case
// hex digits, so "-", "_", "." and "~" are escaped as well and a space becomes "%20". The reserve
// covers the worst case of three characters per byte.
std::string url_component(std::string_view s) {
    std::string out;
    out.reserve(s.size() * 3);
    for (const char ch : s) {
        // Where char is signed, byte 0xC3 would be negative and the shift below would index
        // outside the digit table. As an unsigned value it splits into 12 and 3, giving "%C3".
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kUpperHex[c >> 4]);
            out.push_back(kUpperHex[c & 15]);
        }
    }
    return out;
}

// Returns the literal with its surrounding quotes, so empty input gives just two quote characters.
// Multi-byte UTF-8 sequences are copied byte by byte and stay whole.
std::string json_literal(std::string_view s) {
    std::string out = "\"";
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x08: out += "\\b"; break;
            case 0x0C: out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kLowerHex[c >> 4]);
                    out.push_back(kLowerHex[c & 15]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
    return out;
}

NodeOutcome<ValueMap> run(const ValueMap& in, const Value& /*setting*/) {
    auto data = get_required_string(in, "data");
    if (!data) return base::unexpected(std::move(data.error()));
    auto encoding = get_required_string(in, "encoding");
    if (!encoding) return base::unexpected(std::move(encoding.error()));
    // A view into data, not a copy, so data must stay alive and unchanged until the base64 or hex
    // branch has run.
    const auto bytes = text_bytes(*data);
    std::string encoded;
    if (*encoding == "html") encoded = html_text(*data);
    else if (*encoding == "url") encoded = url_component(*data);
    else if (*encoding == "base64") encoded = base::base64_encode(bytes);
    else if (*encoding == "base64url") encoded = base::crypto::base64url_encode(bytes);
    else if (*encoding == "hex") encoded = base::hex_lower(bytes);
    else if (*encoding == "json") encoded = json_literal(*data);
    else return base::unexpected(not_one_of("encoding", "html, url, base64, base64url, hex, or json", *encoding));
    ValueMap out;
    out.insert_or_assign(std::string_view("encoded"), Value(encoded));
    out.insert_or_assign(std::string_view("encoding_used"), Value(*encoding));
    return out;
}

}  // namespace

SecurityNodeType output_encoding_node_type() {
    return {
        "OutputEncodingNode",
        "Output encoding for HTML, URL, Base64, Hex, and JSON",
        {"security", "encoding", "html", "base64"},
        {port("data", ParamType::of(ParamKind::String), true, {}, "Data to encode"),
         port("encoding", ParamType::of(ParamKind::String), true, {}, "html, url, base64, base64url, hex, or json")},
        {port("encoded", ParamType::of(ParamKind::String), false, {}, "Encoded output"),
         port("encoding_used", ParamType::of(ParamKind::String), false, {}, "The encoding format applied")},
        std::nullopt,
        {},
        run,
    };
}

}  // namespace vantiro::nodes::security
