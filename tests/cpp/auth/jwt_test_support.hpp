/*
 * Builds the raw material for JWT tests: tokens signed over arbitrary JSON text, and JWKS
 * documents derived from PEM public-key fixtures. jwk_of produces one key object and jwks_of joins
 * such objects into a set that JwtConfig::from_jwks can read. The builders dereference
 * intermediate results unchecked, so they need valid fixtures and keys.
 */
#pragma once
#include <string>

#include "auth/jwt/jwt_config.hpp"
#include "auth/jwt/token.hpp"

namespace vantiro::auth::jwt::testing {

inline const std::string k_secret32 = "0123456789abcdef0123456789abcdef";

// A token with exactly this header and payload JSON, signed with `secret`.
inline std::string hmac_token(std::string_view header, std::string_view payload,
                              std::string_view secret = k_secret32, Algorithm alg = Algorithm::HS256) {
    auto key = EncodingKey::hmac(std::span{reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()});
    // alg only selects the MAC; the header is written as given, so the two may disagree, as in a
    // header claiming EdDSA over an HS256 signature.
    return *encode_parts(alg, key, header, payload);
}

inline std::string hs256(std::string_view payload) { return hmac_token(R"({"typ":"JWT","alg":"HS256"})", payload); }

// The message of a failed result.
template <class R>
std::string error_text(const R& r) {
    return r ? std::string("<ok>") : r.error().to_string();
}

}  // namespace vantiro::auth::jwt::testing

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "base/crypto/base64url.hpp"
#include "base/crypto/public_key_check.hpp"
#include "support/key_fixtures.hpp"

namespace vantiro::auth::jwt::testing {

// The JWK object of a public-key fixture, with "kid" and extra members.
inline std::string jwk_of(const std::string& pub_fixture, std::string_view kid, std::string_view extra = "") {
    const auto der = *base::crypto::pem_decode_strict(vantiro::testing::read_key_fixture(pub_fixture), "PUBLIC KEY");
    auto key = *base::crypto::PublicKey::from_spki_der(der);
    using base::crypto::base64url_encode;
    std::string body;
    if (key.family() == base::crypto::KeyFamily::Rsa) {
        // Starting from null makes OpenSSL allocate the numbers, which is why they are freed
        // below.
        BIGNUM* n = nullptr;
        BIGNUM* e = nullptr;
        EVP_PKEY_get_bn_param(key.raw(), OSSL_PKEY_PARAM_RSA_N, &n);
        EVP_PKEY_get_bn_param(key.raw(), OSSL_PKEY_PARAM_RSA_E, &e);
        // Sized to the minimal big-endian form without leading zeros: an exponent of 65537 takes 3
        // bytes and encodes as AQAB.
        std::vector<std::uint8_t> nb(static_cast<std::size_t>(BN_num_bytes(n))), eb(static_cast<std::size_t>(BN_num_bytes(e)));
        BN_bn2bin(n, nb.data());
        BN_bn2bin(e, eb.data());
        BN_free(n);
        BN_free(e);
        body = fmt::format(R"("kty":"RSA","n":"{}","e":"{}")", base64url_encode(nb), base64url_encode(eb));
    } else {
        std::uint8_t pt[200];
        std::size_t len = 0;
        EVP_PKEY_get_octet_string_param(key.raw(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, pt, sizeof pt, &len);
        // Assumes an uncompressed point, one prefix byte followed by X and Y: 65 bytes give halves
        // of 32 for P-256, 97 give 48 for P-384.
        const std::size_t half = (len - 1) / 2;
        body = fmt::format(R"("kty":"EC","crv":"{}","x":"{}","y":"{}")", half == 32 ? "P-256" : "P-384",
                           base64url_encode(std::span(pt + 1, half)), base64url_encode(std::span(pt + 1 + half, half)));
    }
    // A non-empty extra must begin with its own comma. Neither kid nor extra is escaped.
    return fmt::format(R"({{"kid":"{}",{}{}}})", kid, body, extra);
}

inline std::string jwks_of(std::initializer_list<std::string> keys) {
    std::string s = R"({"keys":[)";
    bool first = true;
    for (const auto& k : keys) {
        if (!first) s += ',';
        first = false;
        s += k;
    }
    return s + "]}";
}

}  // namespace vantiro::auth::jwt::testing
