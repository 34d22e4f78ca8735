// 128-bit UUIDs: random version 4, hyphenated text form.
#include "base/hash/hash.hpp"

#include "base/text/encoding.hpp"

namespace vantiro::base {
namespace {

// Byte offsets of the hyphens in "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
constexpr bool is_hyphen_pos(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Uuid Uuid::v4() {
    Uuid u;
    os_random(u.bytes);
    u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);  // version 4
    u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return u;
}

bool Uuid::parse(std::string_view text, Uuid& out) {
    if (text.size() != 36) return false;
    Uuid u;
    std::size_t b = 0;
    for (std::size_t i = 0; i < 36;) {
        if (is_hyphen_pos(i)) {
            if (text[i] != '-') return false;
            ++i;
            continue;
        }
        const int hi = hex_value(text[i]);
        const int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        u.bytes[b++] = static_cast<std::uint8_t>((hi << 4) | lo);
        i += 2;
    }
    out = u;
    return true;
}

std::string Uuid::to_string() const {
    std::string s;
    s.reserve(36);
    append_uuid_text(s, bytes);
    return s;
}

}  // namespace vantiro::base
