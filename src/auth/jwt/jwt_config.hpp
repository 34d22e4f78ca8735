#pragma once
// JwtConfig: one token configuration, a single algorithm with its key
// material plus the validation settings. Read-only once built; copies share
// the signing key and the key set.
//
// Shapes: HMAC (secret), PEM sign-and-verify (signing and verifying key),
// PEM verify-only (verifying key), key-set verify-only (jwks).
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth_error.hpp"
#include "auth/jwt/algorithm.hpp"
#include "auth/jwt/claims.hpp"
#include "auth/jwt/jwks.hpp"
#include "base/crypto/secret.hpp"
#include "base/crypto/signature.hpp"

namespace vantiro::auth::jwt {

struct JwtConfig {
    // The only algorithm signed with and accepted.
    Algorithm algorithm = Algorithm::HS256;
    // HMAC secret; empty in the other shapes.
    base::crypto::SecretBytes secret;
    // PEM public key (both PEM shapes).
    std::optional<base::crypto::PublicKey> verifying_key;
    // PEM private key (sign-and-verify shape); shared by copies.
    std::optional<base::crypto::PrivateKey> signing_key;
    // Key set whose keys are chosen per token by "kid".
    std::shared_ptr<const JwksKeySet> jwks;
    // Expected issuer; none: the issuer is not checked.
    std::optional<std::string> issuer;
    // Accepted audiences; none: the audience check is off.
    std::optional<std::vector<std::string>> audience;
    // Claims required besides "exp" ("nbf", "sub", "iss", "aud" take effect).
    std::vector<std::string> required_claims;
    // Leeway of the expiry check, seconds. Default 60.
    std::uint64_t leeway_secs = 60;
    // Lifetime of tokens created through the Python class, seconds. Default 3600.
    std::uint64_t expiry_secs = 3600;
    // Maximum age measured from "iat"; none: not checked.
    std::optional<std::uint64_t> max_age_secs;

    // HMAC shape with HS256; the secret is not checked here.
    static JwtConfig create(std::span<const std::uint8_t> secret);
    static JwtConfig create(std::string_view secret);
    // Verify-only from a key-set document; RS256 or ES256 only.
    static AuthResult<JwtConfig> from_jwks(std::string_view jwks_text, Algorithm alg);
    // PEM shapes. The private key text is taken over and wiped on every path.
    static AuthResult<JwtConfig> with_es256_keys(std::string private_pem, std::string_view public_pem);
    static AuthResult<JwtConfig> with_rs256_keys(std::string private_pem, std::string_view public_pem);
    static AuthResult<JwtConfig> es256_verify_only(std::string_view public_pem);
    static AuthResult<JwtConfig> rs256_verify_only(std::string_view public_pem);

    JwtConfig with_issuer(std::string iss) &&;

    // WeakSecret for an HMAC secret under 32 bytes; NoVerifyingKey for an
    // asymmetric shape without verifying key and key set.
    AuthResult<Unit> validate() const;
};

// The public-key checks made before a key is trusted (InvalidKeyMaterial).
AuthResult<Unit> check_p256_public_key(std::string_view pem);
AuthResult<Unit> check_rsa_public_key(std::string_view pem);

enum class PemKeyFamily { Ec, Rsa };
// The private key of a PEM document: PKCS#8 for EC; PKCS#8 or PKCS#1 for
// RSA; nothing for any other document or key family. The decoded bytes are
// wiped before they are released.
std::optional<base::crypto::PrivateKey> read_private_key(std::string_view pem, PemKeyFamily family);
// An X.509 SubjectPublicKeyInfo "PUBLIC KEY" document.
std::optional<base::crypto::PublicKey> read_public_key(std::string_view pem);

AuthResult<std::string> sign_jwt(const JwtClaims& claims, const JwtConfig& config);
AuthResult<JwtClaims> verify_jwt_with_jwks(std::string_view token, const JwtConfig& config);
// The same with `now` as the current Unix second.
AuthResult<JwtClaims> verify_jwt_at(std::string_view token, const JwtConfig& config, std::uint64_t now);

}  // namespace vantiro::auth::jwt
