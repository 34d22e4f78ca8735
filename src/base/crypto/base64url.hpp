#pragma once
// base64url (RFC 4648 section 5) without padding, with a strict decoder:
// "=", characters outside the alphabet (white space included) and a last
// character with non-zero unused bits are refused, so only the canonical
// encoding of a byte string is accepted.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantiro::base::crypto {

void append_base64url(std::string& out, std::span<const std::uint8_t> bytes);
void append_base64url(std::string& out, std::string_view bytes);
std::string base64url_encode(std::span<const std::uint8_t> bytes);

// Why a decode failed, for messages that show the decoder's reason.
struct Base64Fault {
    std::size_t offset = 0;
    char byte = 0;
    bool bad_length = false;  // a single leftover character
    bool bad_trailing_bits = false;
    std::string to_string() const;
};

bool base64url_decode_into(std::string_view text, std::vector<std::uint8_t>& out, Base64Fault* fault = nullptr);
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

}  // namespace vantiro::base::crypto
