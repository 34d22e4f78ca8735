#pragma once
// TokenConfig: the immutable settings of one token service, and the rules by
// which the token manager's configuration options become one. Every refusal
// happens here, before any token exists.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/jwt/algorithm.hpp"
#include "auth/jwt/jwks.hpp"
#include "base/crypto/secret.hpp"
#include "base/crypto/signature.hpp"
#include "base/result.hpp"
#include "enterprise/errors.hpp"

namespace vantiro::enterprise {

enum class RotationPolicy : std::uint8_t { None, OnRefresh };

// Lifetimes in whole seconds lie within this bound (milliseconds fit i64).
inline constexpr std::int64_t k_max_lifetime_secs = 9'223'372'036'854'775;
// Shortest HS256 secret accepted.
inline constexpr std::size_t k_min_hs256_secret_bytes = 32;

struct TokenConfig {
    // HS256 shared secret; empty in asymmetric configurations.
    base::crypto::SecretBytes secret;
    // Written in front of every API key; must not contain "." when a key is issued.
    std::string api_key_prefix = "vantiro_";
    // Default "iss" of issued JWTs; when set, asymmetric validation requires it.
    std::optional<std::string> issuer;
    // True: HS256 with `secret`. False: RS256/ES256 with the keys below.
    bool shared_secret = false;
    // Public key of a PEM configuration.
    std::optional<base::crypto::PublicKey> public_key;
    // Private key of a signing configuration.
    std::optional<base::crypto::PrivateKey> signing_key;
    // Key set of a key-set configuration, selected by "kid".
    std::shared_ptr<const auth::jwt::JwksKeySet> jwks;
    // RS256 or ES256 in asymmetric configurations.
    auth::jwt::Algorithm algorithm = auth::jwt::Algorithm::RS256;
    // Lifetime of a new token without a lifetime or expiry. Default 3600 s.
    std::int64_t default_ttl_secs = 3600;
    // Lifetime given to an opaque token or API key refreshed in place. Default 7200 s.
    std::int64_t refresh_ttl_secs = 7200;
    RotationPolicy rotation_policy = RotationPolicy::None;

    // HS256; a secret under 32 bytes is refused (an empty or short secret
    // would let anyone forge tokens).
    static EnterpriseResult<TokenConfig> with_shared_secret(std::string_view secret);
    // RS256/ES256 signing configuration; the private key text is wiped.
    static EnterpriseResult<TokenConfig> with_key_pair(auth::jwt::Algorithm alg, std::string private_pem,
                                                       std::string_view public_pem);
    static EnterpriseResult<TokenConfig> with_public_key(auth::jwt::Algorithm alg, std::string_view public_pem);
    static EnterpriseResult<TokenConfig> with_key_set(auth::jwt::Algorithm alg, std::string_view jwks_text);
};

// The token manager's configuration as given (each key optional).
struct TokenManagerOptions {
    std::optional<std::string> algorithm{};
    std::optional<std::string> secret{};
    std::optional<std::string> private_key{};
    std::optional<std::string> public_key{};
    std::optional<std::string> jwks{};
    std::optional<std::int64_t> default_ttl_secs{};
    std::optional<std::int64_t> refresh_ttl_secs{};
    std::optional<std::string> api_key_prefix{};
    std::optional<std::string> rotation_policy{};
    std::optional<std::string> issuer{};
};

struct ConfigRefusal {
    enum class Kind : std::uint8_t { KeyError, ValueError };
    Kind kind;
    std::string message;
};

base::Result<TokenConfig, ConfigRefusal> token_config_from_options(TokenManagerOptions options);

}  // namespace vantiro::enterprise
