// SHA-256 through OpenSSL's EVP interface.
#include "base/hash/hash.hpp"
#include "base/text/encoding.hpp"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace vantiro::base {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int len = 0;
    // One-shot EVP digest: no context to manage; fails only if OpenSSL itself
    // is broken (for example out of memory).
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 ||
        len != digest.size()) {
        throw std::runtime_error("sha256: OpenSSL EVP_Digest failed");
    }
    return digest;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    const auto digest = sha256(bytes);
    return hex_lower(digest);
}

std::string sha256_hex(std::string_view text) { return sha256_hex(base::as_bytes(text)); }

}  // namespace vantiro::base
