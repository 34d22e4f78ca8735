// Lower-case hexadecimal text of bytes.
#include "base/text/encoding.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantiro::base {

char* write_hex_lower(char* out, std::span<const std::uint8_t> bytes) noexcept {
    static constexpr char k_hex[] = "0123456789abcdef";
    std::size_t i = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time (a digest in two steps): their high and low
    // nibbles interleaved, high first, and each nibble made its digit as
    // below.
    const __m128i low_nibbles = _mm_set1_epi8(0x0f);
    const __m128i nine = _mm_set1_epi8(9);
    const __m128i zero_digit = _mm_set1_epi8('0');
    const __m128i letter_step = _mm_set1_epi8('a' - '0' - 10);
    auto digits = [&](__m128i n) {
        return _mm_add_epi8(_mm_add_epi8(n, zero_digit), _mm_and_si128(_mm_cmpgt_epi8(n, nine), letter_step));
    };
    for (; i + 16 <= bytes.size(); i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i));
        const __m128i high = _mm_and_si128(_mm_srli_epi16(v, 4), low_nibbles);
        const __m128i low = _mm_and_si128(v, low_nibbles);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), digits(_mm_unpacklo_epi8(high, low)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), digits(_mm_unpackhi_epi8(high, low)));
        out += 32;
    }
#endif
    // Four bytes at a time in one word (a digest's 32 bytes in eight steps):
    // each byte is spread to a 16-bit lane, its two nibbles become the lane's
    // two bytes (high nibble first in memory), and every nibble becomes its
    // digit: '0' + n, plus 39 more ('a' - '0' - 10) where n is 10 or more.
    for (; i + 4 <= bytes.size(); i += 4) {
        std::uint64_t x = std::uint64_t(bytes[i]) | std::uint64_t(bytes[i + 1]) << 16 |
                          std::uint64_t(bytes[i + 2]) << 32 | std::uint64_t(bytes[i + 3]) << 48;
        x = ((x >> 4) & 0x000f000f000f000fULL) | ((x & 0x000f000f000f000fULL) << 8);
        const std::uint64_t letters = ((x + 0x0606060606060606ULL) >> 4) & 0x0101010101010101ULL;
        x += 0x3030303030303030ULL + letters * 39;
        for (int b = 0; b < 8; ++b) out[b] = static_cast<char>(x >> (8 * b));
        out += 8;
    }
    for (; i < bytes.size(); ++i) {
        *out++ = k_hex[bytes[i] >> 4];
        *out++ = k_hex[bytes[i] & 0xf];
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
    // The sixteen bytes as one block of digits, then placed around the
    // dashes: every run gets an id, and growing the text group by group
    // cost several times the digits.
    char digits[32];
    write_hex_lower(digits, bytes);
    const std::size_t at = out.size();
    out.resize(at + 36);
    char* text = out.data() + at;
    std::size_t from = 0;
    for (const std::size_t length : {8u, 4u, 4u, 4u, 12u}) {
        if (from != 0) *text++ = '-';
        std::memcpy(text, digits + from, length);
        text += length;
        from += length;
    }
}

}  // namespace vantiro::base
