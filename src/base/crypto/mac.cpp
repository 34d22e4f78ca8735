/*
 * Computes HMACs and plain digests with OpenSSL's one-shot calls. Both get their algorithm from
 * md, write into the caller's MacBuffer and return the length OpenSSL reports, throwing
 * std::runtime_error on failure. The size and name lookups are plain switches that need no OpenSSL
 * call.
 */
#include "base/crypto/mac.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

namespace vantiro::base::crypto {
namespace {

// Fetched once: implicit fetching on every call costs more than the MAC of a
// short token.
const EVP_MD* md(Digest d) {
    // Indexed by the enumerator's value, so the order must match Digest. A failed fetch stays null
    // for good, and md then throws on each request for that digest.
    static const EVP_MD* const mds[3] = {
        EVP_MD_fetch(nullptr, "SHA256", nullptr),
        EVP_MD_fetch(nullptr, "SHA384", nullptr),
        EVP_MD_fetch(nullptr, "SHA512", nullptr),
    };
    const EVP_MD* m = mds[static_cast<int>(d)];
    if (m == nullptr) throw std::runtime_error("OpenSSL digest unavailable");
    return m;
}

}  // namespace

std::size_t digest_size(Digest d) {
    switch (d) {
        case Digest::Sha256: return 32;
        case Digest::Sha384: return 48;
        case Digest::Sha512: return 64;
    }
    return 0;
}

std::string_view digest_name(Digest d) {
    switch (d) {
        case Digest::Sha256: return "SHA256";
        case Digest::Sha384: return "SHA384";
        case Digest::Sha512: return "SHA512";
    }
    return "";
}

std::size_t hmac(Digest d, std::span<const std::uint8_t> key, std::string_view data, MacBuffer& out) {
    // An empty span's data() may be null; this gives HMAC a valid pointer to go with length 0.
    static const unsigned char empty = 0;
    unsigned int len = 0;
    if (HMAC(md(d), key.empty() ? &empty : key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len) == nullptr) {
        throw std::runtime_error("HMAC failed");
    }
    return len;
}

std::size_t digest(Digest d, std::string_view data, MacBuffer& out) {
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, md(d), nullptr) != 1) {
        throw std::runtime_error("digest failed");
    }
    return len;
}

}  // namespace vantiro::base::crypto
