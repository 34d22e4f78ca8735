// 64-bit FNV-1a.
#include "base/hash/hash.hpp"
#include "base/text/encoding.hpp"

namespace vantiro::base {

std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const std::uint8_t b : bytes) {
        // The xor comes before the multiplication, which wraps modulo 2^64; swapping them gives
        // plain FNV-1. Empty input returns the starting value.
        h ^= b;
        h *= 0x100000001b3ULL;
    }
    return h;
}

std::uint64_t fnv1a64(std::string_view text) { return fnv1a64(base::as_bytes(text)); }

}  // namespace vantiro::base
