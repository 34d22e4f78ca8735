// Lower-case hexadecimal text of bytes.
#include "base/text/encoding.hpp"

namespace vantiro::base {

char* write_hex_lower(char* out, std::span<const std::uint8_t> bytes) noexcept {
    static constexpr char k_hex[] = "0123456789abcdef";
    for (const std::uint8_t b : bytes) {
        *out++ = k_hex[b >> 4];
        *out++ = k_hex[b & 0xf];
    }
    return out;
}

void append_hex_lower(std::string& out, std::span<const std::uint8_t> bytes) {
    const std::size_t at = out.size();
    out.resize(at + bytes.size() * 2);
    write_hex_lower(out.data() + at, bytes);
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    std::string out;
    append_hex_lower(out, bytes);
    return out;
}

void append_uuid_text(std::string& out, std::span<const std::uint8_t, 16> bytes) {
    append_hex_lower(out, bytes.subspan<0, 4>());
    for (const std::size_t group : {4u, 6u, 8u}) {
        out += '-';
        append_hex_lower(out, bytes.subspan(group, 2));
    }
    out += '-';
    append_hex_lower(out, bytes.subspan<10, 6>());
}

}  // namespace vantiro::base
