/*
 * Decides whether text may go into a log line as it stands, and otherwise puts its length and a
 * short BLAKE2b fingerprint in its place, so equal texts can still be matched up.
 */
#include "base/redact/log_safety.hpp"

#include <cstdint>
#include <span>

#include "base/hash/hash.hpp"

namespace vantiro::redact {

std::string log_safe_fingerprint(std::string_view text) {
    if (text.empty()) return "00000000";
    const auto digest = base::blake2b(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 4);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (const auto b : digest) {
        out += hex[b >> 4];
        out += hex[b & 0xf];
    }
    return out;
}

bool is_log_safe(std::string_view text) noexcept {
    // The limit counts bytes, not characters: 100 three-byte characters make 300 bytes and are
    // refused.
    if (text.size() > 256) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Bytes from 0x80 up are not refused on their own, as they make up ordinary UTF-8; the
        // checks below look at whole sequences.
        if (c < 0x20 || c == 0x7f) return false;
        // U+0080-U+009F: C2 80 - C2 9F.
        if (c == 0xc2 && i + 1 < text.size()) {
            const auto n = static_cast<unsigned char>(text[i + 1]);
            if (n >= 0x80 && n <= 0x9f) return false;
        }
        // U+2028-U+202E and U+2066-U+2069: E2 80 A8-AE and E2 81 A6-A9.
        if (c == 0xe2 && i + 2 < text.size()) {
            // These are the line and paragraph separators and the bidirectional controls, which
            // can break a line or reorder how it shows.
            const auto n1 = static_cast<unsigned char>(text[i + 1]);
            const auto n2 = static_cast<unsigned char>(text[i + 2]);
            if (n1 == 0x80 && n2 >= 0xa8 && n2 <= 0xae) return false;
            if (n1 == 0x81 && n2 >= 0xa6 && n2 <= 0xa9) return false;
        }
    }
    return true;
}

std::string LogSafeText::to_string() const {
    if (is_log_safe(text_)) return std::string(text_);
    return fmt::format("<unsafe:len={}+fp={}>", text_.size(), log_safe_fingerprint(text_));
}

}  // namespace vantiro::redact
