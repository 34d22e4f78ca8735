// Standard base64 (RFC 4648 alphabet, padded) with a strict decoder.
#include "base/text/encoding.hpp"

#include <array>

namespace vantiro::base {
namespace {

constexpr char k_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of k_alphabet, indexed by byte value: 'A' gives 0 and '/' gives 63. Every byte outside
// the alphabet stays -1, '=' included, and the decoder relies on that to reject it.
constexpr std::array<std::int8_t, 256> make_decode_table() {
    std::array<std::int8_t, 256> t{};
    for (auto& x : t) x = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(k_alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto k_decode = make_decode_table();

}  // namespace

void append_base64(std::string& out, std::span<const std::uint8_t> bytes) {
    // Each started group of three bytes takes four characters, so 4 bytes reserve (4 + 2) / 3 * 4
    // = 8.
    out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += k_alphabet[(n >> 18) & 63];
        out += k_alphabet[(n >> 12) & 63];
        out += k_alphabet[(n >> 6) & 63];
        out += k_alphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        // Eight bits spread over two characters, the low four bits of the second being zero: 0xff
        // gives "/w==".
        const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
        out += k_alphabet[(n >> 18) & 63];
        out += k_alphabet[(n >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out += k_alphabet[(n >> 18) & 63];
        out += k_alphabet[(n >> 12) & 63];
        out += k_alphabet[(n >> 6) & 63];
        out += '=';
    }
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    append_base64(out, bytes);
    return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    // An empty text passes this test and decodes to an empty vector, not to nullopt.
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = (i + 4 == text.size());
        int pad = 0;
        if (last) {
            // Padding counts only at the end of the last group. In "ab=c" pad stays 0, so the '='
            // reaches the table and is rejected.
            if (text[i + 3] == '=') pad = (text[i + 2] == '=') ? 2 : 1;
        }
        std::uint32_t n = 0;
        for (int j = 0; j < 4; ++j) {
            const auto c = static_cast<unsigned char>(text[i + j]);
            int v;
            if (j >= 4 - pad) {
                v = 0;  // padding position, checked above
            } else {
                v = k_decode[c];
                if (v < 0) return std::nullopt;  // includes a misplaced '='
            }
            // Padding adds six zero bits like any other position, so n ends with 24 bits and the
            // first byte is on top whatever pad is.
            n = (n << 6) | static_cast<std::uint32_t>(v);
        }
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
        // Canonical form: the bits below the last encoded byte must be zero.
        if (pad == 1 && (n & 0xff) != 0) return std::nullopt;
        // "Zg==" gives n = 0x660000 and passes as "f"; "Zh==" gives 0x661000 and is refused,
        // otherwise both would decode to the same byte.
        if (pad == 2 && (n & 0xffff) != 0) return std::nullopt;
    }
    return out;
}

}  // namespace vantiro::base
