/*
 * Encodes names and values byte by byte onto the end of the caller's string; the pair writer adds
 * the separators.
 */
#include "base/http/form_urlencoded.hpp"

namespace vantiro::base::http {

void append_form_component(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char ch : text) {
        // Where char is signed, byte 0xC3 would be negative and index outside kHex; unsigned, it
        // splits into 12 and 3, giving "%C3".
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
}

void append_form_pairs(std::string& out, std::span<const FormPair> pairs) {
    for (const auto& [name, value] : pairs) {
        // Tests the whole string, not the loop position, so a later call continues the same list.
        if (!out.empty()) out += '&';
        append_form_component(out, name);
        out += '=';
        append_form_component(out, value);
    }
}

}  // namespace vantiro::base::http
