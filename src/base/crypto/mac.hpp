#pragma once
// Message digests and HMAC (RFC 2104) over OpenSSL.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace vantiro::base::crypto {

enum class Digest : std::uint8_t { Sha256, Sha384, Sha512 };

std::size_t digest_size(Digest d);
std::string_view digest_name(Digest d);  // "SHA256", ...

// The largest tag (SHA-512) fits.
using MacBuffer = std::array<std::uint8_t, 64>;

// HMAC of `data` under `key` (any length, empty included); writes the tag to
// `out` and returns its length (32, 48 or 64).
std::size_t hmac(Digest d, std::span<const std::uint8_t> key, std::string_view data, MacBuffer& out);

// Plain digest; returns its length.
std::size_t digest(Digest d, std::string_view data, MacBuffer& out);

}  // namespace vantiro::base::crypto
