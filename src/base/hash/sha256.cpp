// SHA-256 through OpenSSL's EVP interface.
#include "base/hash/hash.hpp"
#include "base/text/encoding.hpp"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace vantiro::base {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
    // The algorithm is fetched once and each thread keeps one context: a
    // short input then costs the hashing alone, not a fetch and a context.
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::array<std::uint8_t, 32> digest{};
    unsigned int len = 0;
    // Fails only if OpenSSL itself is broken (for example out of memory).
    if (!md || !ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1 || len != digest.size()) {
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
