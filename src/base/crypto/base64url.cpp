/*
 * Converts bytes to unpadded base64url text and back, using an alphabet and its inverse table,
 * which is built at compile time. Every encoder ends in the span overload, which appends to the
 * caller's string. Decoding runs through base64url_decode_into, which stops at the first fault and
 * can describe it in a Base64Fault; base64url_decode drops that reason.
 */
#include "base/crypto/base64url.hpp"

#include <array>

#include <fmt/format.h>

namespace vantiro::base::crypto {
namespace {

constexpr char k_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverts k_alphabet; bytes outside it stay -1, so the sign alone tells the decoder whether a
// symbol is valid.
constexpr std::array<std::int8_t, 256> make_table() {
    std::array<std::int8_t, 256> t{};
    for (auto& x : t) x = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(k_alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto k_table = make_table();

}  // namespace

void append_base64url(std::string& out, std::span<const std::uint8_t> b) {
    const std::size_t start = out.size();
    // Rounds up to the exact unpadded length: 1 byte gives (4 + 2) / 3 = 2 characters, 2 give 3, 3
    // give 4. The writes through p are unchecked and rely on it.
    out.resize(start + (b.size() * 4 + 2) / 3);
    char* p = out.data() + start;
    std::size_t i = 0;
    for (; i + 3 <= b.size(); i += 3) {
        const std::uint32_t n = (std::uint32_t{b[i]} << 16) | (std::uint32_t{b[i + 1]} << 8) | b[i + 2];
        *p++ = k_alphabet[(n >> 18) & 63];
        *p++ = k_alphabet[(n >> 12) & 63];
        *p++ = k_alphabet[(n >> 6) & 63];
        *p++ = k_alphabet[n & 63];
    }
    const std::size_t rest = b.size() - i;
    if (rest == 1) {
        const std::uint32_t n = std::uint32_t{b[i]} << 16;
        *p++ = k_alphabet[(n >> 18) & 63];
        *p++ = k_alphabet[(n >> 12) & 63];
    } else if (rest == 2) {
        const std::uint32_t n = (std::uint32_t{b[i]} << 16) | (std::uint32_t{b[i + 1]} << 8);
        *p++ = k_alphabet[(n >> 18) & 63];
        *p++ = k_alphabet[(n >> 12) & 63];
        *p++ = k_alphabet[(n >> 6) & 63];
    }
}

void append_base64url(std::string& out, std::string_view bytes) {
    append_base64url(out, std::span{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
    std::string s;
    append_base64url(s, bytes);
    return s;
}

std::string Base64Fault::to_string() const {
    if (bad_length) return "Invalid input length.";
    if (bad_trailing_bits) return fmt::format("Invalid last symbol {}, offset {}.", static_cast<int>(byte), offset);
    return fmt::format("Invalid symbol {}, offset {}.", static_cast<int>(static_cast<unsigned char>(byte)), offset);
}

// On failure `out` keeps the bytes decoded before the fault, so the result must be checked first.
bool base64url_decode_into(std::string_view t, std::vector<std::uint8_t>& out, Base64Fault* fault) {
    out.clear();
    out.reserve(t.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const std::int8_t v = k_table[static_cast<unsigned char>(t[i])];
        if (v < 0) {
            if (fault) *fault = Base64Fault{i, t[i], false, false};
            return false;
        }
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            // Drops the bits already emitted, so acc cannot overflow and ends up holding just the
            // unused tail. For "QQ" (16, 16), acc reaches 1040 with 12 bits, 65 is emitted and the
            // 4 bits left are zero.
            acc &= (1u << bits) - 1;
        }
    }
    if (t.size() % 4 == 1) {
        if (fault) *fault = Base64Fault{t.size() - 1, t.back(), true, false};
        return false;
    }
    // "QR" also yields 65 but leaves acc at 1, so it is refused.
    if (bits != 0 && acc != 0) {
        if (fault) *fault = Base64Fault{t.size() - 1, t.back(), false, true};
        return false;
    }
    return true;
}

std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
    std::vector<std::uint8_t> out;
    if (!base64url_decode_into(text, out)) return std::nullopt;
    return out;
}

}  // namespace vantiro::base::crypto
