/*
 * Maps JWS algorithm names to enumerators, and enumerators to the digest, signature scheme and key
 * family that the signing code needs. The switches are total, so each mapping is meaningful only
 * for its own family, and callers separate HMAC from asymmetric algorithms first.
 */
#include "auth/jwt/algorithm.hpp"

namespace vantiro::auth::jwt {

using base::crypto::Digest;
using base::crypto::SigScheme;

// Matches the exact spelling, case included. The array index becomes the enumerator, so "ES256" at
// index 3 yields value 3; names and enumerators must keep the same order.
std::optional<Algorithm> parse_algorithm(std::string_view name) {
    for (std::size_t i = 0; i < k_algorithm_names.size(); ++i) {
        if (k_algorithm_names[i] == name) return static_cast<Algorithm>(i);
    }
    return std::nullopt;
}

Digest hmac_digest(Algorithm a) {
    switch (a) {
        case Algorithm::HS384: return Digest::Sha384;
        case Algorithm::HS512: return Digest::Sha512;
        default: return Digest::Sha256;
    }
}

base::crypto::SigAlg signature_alg(Algorithm a) {
    switch (a) {
        case Algorithm::ES256: return {SigScheme::Ecdsa, Digest::Sha256};
        case Algorithm::ES384: return {SigScheme::Ecdsa, Digest::Sha384};
        case Algorithm::RS256: return {SigScheme::RsaPkcs1, Digest::Sha256};
        case Algorithm::RS384: return {SigScheme::RsaPkcs1, Digest::Sha384};
        case Algorithm::RS512: return {SigScheme::RsaPkcs1, Digest::Sha512};
        case Algorithm::PS256: return {SigScheme::RsaPss, Digest::Sha256};
        case Algorithm::PS384: return {SigScheme::RsaPss, Digest::Sha384};
        case Algorithm::PS512: return {SigScheme::RsaPss, Digest::Sha512};
        case Algorithm::EdDSA: return {SigScheme::EdDsa, Digest::Sha512};
        // HMAC algorithms also land here and get an RSA scheme, so test is_hmac before calling.
        default: return {SigScheme::RsaPkcs1, Digest::Sha256};
    }
}

KeyKind key_kind(Algorithm a) {
    switch (a) {
        case Algorithm::HS256: case Algorithm::HS384: case Algorithm::HS512: return KeyKind::Hmac;
        case Algorithm::ES256: case Algorithm::ES384: return KeyKind::Ec;
        case Algorithm::EdDSA: return KeyKind::Ed;
        // Covers the six RS and PS algorithms, which share RSA keys.
        default: return KeyKind::Rsa;
    }
}

}  // namespace vantiro::auth::jwt
