// Lower-case hexadecimal text of bytes.
#include "base/text/encoding.hpp"

namespace vantiro::base {

void append_hex_lower(std::string& out, std::span<const std::uint8_t> bytes) {
    static constexpr char k_hex[] = "0123456789abcdef";
    out.reserve(out.size() + bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out += k_hex[b >> 4];
        out += k_hex[b & 0xf];
    }
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    std::string out;
    append_hex_lower(out, bytes);
    return out;
}

}  // namespace vantiro::base
