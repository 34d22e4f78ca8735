// Fixed-width hexadecimal text of a 64-bit digest.
#include "base/hash/hash.hpp"

namespace vantiro::base {

std::string hex16(std::uint64_t v) {
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = k_hex[v & 0xf];
    return out;
}

}  // namespace vantiro::base
