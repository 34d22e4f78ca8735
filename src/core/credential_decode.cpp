// Decoding of credential components.
#include "core/credential_decode.hpp"

#include <climits>
#include <cstdint>

#include <unicode/utf8.h>

namespace vantiro::core {
namespace {

// Gives 0..15, or -1 for a character that is no hex digit; the decoder then keeps the "%" as it
// stands.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool contains_encoded_nul(std::string_view text) noexcept {
    return text.find('\0') != std::string_view::npos || text.find("%00") != std::string_view::npos;
}

base::Result<std::string, CredentialDecodeError> decode_credential_component(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A single pass, so decoded bytes are not decoded again: "%2541" becomes "%41", not "A".
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
            out += static_cast<char>((hex_digit(text[i + 1]) << 4) | hex_digit(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    // Checked on the decoded bytes, which catches a literal 0 and "%00" alike. It has to be a test
    // of its own, since a 0 byte is well-formed UTF-8.
    if (out.find('\0') != std::string::npos) return base::unexpected(CredentialDecodeError::NulByte);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(out.data());
    const auto length = static_cast<std::int32_t>(out.size());
    // The loop below uses 32-bit offsets, so a longer result skips it and is reported as
    // InvalidUtf8.
    bool valid = out.size() <= INT32_MAX;
    for (std::int32_t i = 0; valid && i < length;) {
        UChar32 cp = 0;
        U8_NEXT(bytes, i, length, cp);
        valid = cp >= 0;
    }
    if (!valid) return base::unexpected(CredentialDecodeError::InvalidUtf8);
    return out;
}

}  // namespace vantiro::core
