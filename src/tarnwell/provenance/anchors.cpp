/*
 * Sorts the text of a derives-from endpoint into accepted or one of four refusals.
 * parse_provenance_anchor trims the text, then tests for empty, mesh scheme and bare line number
 * in that order, so the first refusal that fits is the one reported. What is left passes only if
 * has_named_symbol finds a symbol in it. The helpers keep no state and work on views into the
 * caller's text, while a refusal takes its own copy of the text it names.
 */
#include "tarnwell/provenance/anchors.hpp"

#include <fmt/format.h>

#include "base/text/utf8.hpp"

namespace vantiro::tarnwell::provenance {

namespace {

// Empty text is not a number, so a range with a missing end, such as "12-", fails in the callers.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// R is the text after "#L": a line anchor is "12" or "12-L40".
bool is_line_anchor_rest(std::string_view rest) {
    // "12-L40" splits into "12" and "40". The rest of "#Layout" is "ayout", which fails here and
    // so lets the fragment count as a name.
    const auto dash = rest.find("-L");
    if (dash == std::string_view::npos) return all_digits(rest);
    return all_digits(rest.substr(0, dash)) && all_digits(rest.substr(dash + 2));
}

// "12" or "12-40": the line part after a colon.
bool is_line_part(std::string_view s) {
    if (all_digits(s)) return true;
    const auto dash = s.find('-');
    if (dash == std::string_view::npos || dash == 0) return false;
    return all_digits(s.substr(0, dash)) && all_digits(s.substr(dash + 1));
}

// Goes character by character, not byte by byte, so that white space encoded in several bytes
// reaches the trim whole.
bool has_white_space(std::string_view s) {
    // A single word holds no white space; trimming a lone character finds it.
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t start = i;
        // One UTF-8 character.
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // A character cut off at the end of the text is shortened to the bytes left, so i stops
        // exactly at the size.
        if (start + len > s.size()) len = s.size() - start;
        const auto ch = s.substr(start, len);
        if (base::trim_white_space(ch).empty()) return true;
        i += len;
    }
    return false;
}

bool mesh_prefix(std::string_view s, std::string_view scheme) {
    if (s.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i]) return false;
    }
    return true;
}

}  // namespace

std::string AnchorError::to_string() const {
    switch (kind) {
    case Kind::Empty: return "derives_from anchor is empty";
    case Kind::MeshTuple:
        return fmt::format("derives_from anchor `{}` is a {}:// mesh tuple — the readable plane MUST NOT store a mesh "
                           "name-blind handle",
                           anchor, scheme);
    case Kind::BareLineNumber:
        return fmt::format("derives_from anchor `{}` is a bare line number — endpoints MUST be a grep-stable §section OR "
                           "<path> + named-symbol anchor",
                           anchor);
    case Kind::NotGrepStable:
        return fmt::format("derives_from anchor `{}` is not grep-stable — it is neither a §section heading nor a <path> + "
                           "named-symbol anchor",
                           anchor);
    }
    return {};
}

bool has_named_symbol(std::string_view text) {
    if (text.find("§") != std::string_view::npos) return true;
    if (text.find("::") != std::string_view::npos) return true;
    // Looks at the first '#' only. "#setup" and "#Layout" name something; "#L12" and "#12" do not.
    if (const auto hash = text.find('#'); hash != std::string_view::npos && hash + 1 < text.size()) {
        const char next = text[hash + 1];
        if (ascii_letter(next)) {
            if (next != 'L') return true;
            if (!is_line_anchor_rest(text.substr(hash + 2))) return true;
        }
    }
    // Starts at 1 because the character before the parenthesis decides: "load(" counts, " (" does
    // not.
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char p = text[i - 1];
        if (text[i] == '(' && (ascii_letter(p) || (p >= '0' && p <= '9') || p == '_')) return true;
    }
    return false;
}

base::Result<base::Unit, AnchorError> parse_provenance_anchor(std::string_view anchor) {
    const std::string_view t = base::trim_white_space(anchor);
    if (t.empty()) return base::unexpected(AnchorError{AnchorError::Kind::Empty, {}, {}});
    // Both mesh schemes are name-blind handles; neither may be stored.
    for (std::string_view scheme : {std::string_view("vq://"), std::string_view("zq://")})
        if (mesh_prefix(t, scheme))
            return base::unexpected(
                AnchorError{AnchorError::Kind::MeshTuple, std::string(t), std::string(scheme.substr(0, 2))});
    const auto bare = [&] { return base::unexpected(AnchorError{AnchorError::Kind::BareLineNumber, std::string(t), {}}); };
    // Text with white space skips both line tests, so "see a.rs:42" is refused further down as
    // NotGrepStable, not as BareLineNumber.
    if (!has_white_space(t)) {
        // Decided before any symbol search: "a.rs::f#L3" is refused although it holds "::".
        if (const auto hash = t.find('#'); hash != std::string_view::npos && hash + 1 < t.size() && t[hash + 1] == 'L') {
            const auto rest = t.substr(hash + 2);
            const auto dash = rest.find("-L");
            if (dash == std::string_view::npos ? all_digits(rest)
                                               : (dash > 0 && all_digits(rest.substr(0, dash)) && all_digits(rest.substr(dash + 2))))
                return bare();
        }
        // Here a symbol before the last colon saves the anchor: "a.rs::f:42" passes because
        // "a.rs::f" names one, while "a.rs:42" is refused.
        if (const auto colon = t.rfind(':'); colon != std::string_view::npos && colon != 0 && colon + 1 < t.size()) {
            if (is_line_part(t.substr(colon + 1)) && !has_named_symbol(t.substr(0, colon))) return bare();
        }
    }
    if (has_named_symbol(t)) return base::Unit{};
    return base::unexpected(AnchorError{AnchorError::Kind::NotGrepStable, std::string(t), {}});
}

}  // namespace vantiro::tarnwell::provenance
