// SHA-256 through OpenSSL's SHA-256 functions.
//
// The EVP interface of OpenSSL 3.0 frees and allocates its provider context
// on every digest started, which costs about as much again as hashing a short
// text (a masked field, an identifier). The direct functions keep their state
// on the stack and produce the same digest, so they are used here; they are
// marked deprecated in OpenSSL 3 but remain part of its interface.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "base/hash/hash.hpp"
#include "base/text/encoding.hpp"

#include <openssl/sha.h>

#include <stdexcept>

namespace vantiro::base {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, 32> digest{};
    SHA256_CTX ctx;
    // Fails only if OpenSSL itself is broken.
    if (SHA256_Init(&ctx) != 1 || SHA256_Update(&ctx, bytes.data(), bytes.size()) != 1 ||
        SHA256_Final(digest.data(), &ctx) != 1) {
        throw std::runtime_error("sha256: OpenSSL digest failed");
    }
    return digest;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    const auto digest = sha256(bytes);
    return hex_lower(digest);
}

std::string sha256_hex(std::string_view text) { return sha256_hex(base::as_bytes(text)); }

}  // namespace vantiro::base
