/*
 * Builds a TokenConfig from a shared secret, PEM keys or a JWKS text. token_config_from_options
 * first decides from the algorithm which options may appear together, then calls the matching
 * with_ function, and last applies lifetimes, prefix, rotation policy and issuer over the
 * defaults. Both PEM functions meet in from_pem. Errors from the key code become token errors,
 * which the options function reports as ValueError; a KeyError arises only from a missing HS256
 * secret.
 */
#include "enterprise/token/token_config.hpp"

#include <fmt/format.h>

#include "auth/jwt/jwt_config.hpp"
#include "base/text/quote.hpp"

namespace vantiro::enterprise {

using auth::jwt::Algorithm;

namespace {

EnterpriseError token_error(std::string text) { return EnterpriseError::token(std::move(text)); }

bool is_asymmetric(Algorithm a) { return a == Algorithm::RS256 || a == Algorithm::ES256; }

// A null private_pem selects the verify-only builders. Whatever is not ES256 takes the RS256
// branch, so callers must pass one of those two.
EnterpriseResult<TokenConfig> from_pem(Algorithm alg, std::string* private_pem, std::string_view public_pem) {
    // The public key is checked first, then the private key read (its text
    // wiped on every path), then the public key read.
    auth::AuthResult<auth::jwt::JwtConfig> built = unexpected(auth::AuthError::of(auth::AuthError::Kind::Configuration));
    if (alg == Algorithm::ES256) {
        built = private_pem ? auth::jwt::JwtConfig::with_es256_keys(std::move(*private_pem), public_pem)
                            : auth::jwt::JwtConfig::es256_verify_only(public_pem);
    } else {
        built = private_pem ? auth::jwt::JwtConfig::with_rs256_keys(std::move(*private_pem), public_pem)
                            : auth::jwt::JwtConfig::rs256_verify_only(public_pem);
    }
    if (private_pem) base::crypto::wipe_string(*private_pem);
    if (!built) return unexpected(token_error(built.error().to_string()));
    TokenConfig c;
    c.algorithm = alg;
    c.public_key = std::move(built->verifying_key);
    c.signing_key = std::move(built->signing_key);
    return c;
}

}  // namespace

EnterpriseResult<TokenConfig> TokenConfig::with_shared_secret(std::string_view secret) {
    // The length counts bytes, not characters: 31 are refused, 32 accepted.
    if (secret.size() < k_min_hs256_secret_bytes) {
        return unexpected(token_error(
            fmt::format("secret too weak: must be at least {} bytes for HS256", k_min_hs256_secret_bytes)));
    }
    TokenConfig c;
    c.secret = base::crypto::SecretBytes(secret);
    c.shared_secret = true;
    return c;
}

EnterpriseResult<TokenConfig> TokenConfig::with_key_pair(Algorithm alg, std::string private_pem,
                                                         std::string_view public_pem) {
    // private_pem is this function's own string, so the pointer stays valid for the whole call and
    // from_pem may empty it.
    return from_pem(alg, &private_pem, public_pem);
}

EnterpriseResult<TokenConfig> TokenConfig::with_public_key(Algorithm alg, std::string_view public_pem) {
    return from_pem(alg, nullptr, public_pem);
}

EnterpriseResult<TokenConfig> TokenConfig::with_key_set(Algorithm alg, std::string_view jwks_text) {
    if (!is_asymmetric(alg)) return unexpected(token_error("JWKS verification requires algorithm RS256 or ES256"));
    auto set = auth::jwt::parse_jwks(jwks_text);
    if (!set) return unexpected(token_error(set.error().to_string()));
    // A well-formed set without keys could never verify a token, so it is refused now rather than
    // at first use.
    if ((*set)->keys.empty()) return unexpected(token_error("JWKS contains no keys"));
    TokenConfig c;
    c.algorithm = alg;
    c.jwks = std::move(*set);
    return c;
}

base::Result<TokenConfig, ConfigRefusal> token_config_from_options(TokenManagerOptions o) {
    auto value_error = [](std::string m) { return base::unexpected(ConfigRefusal{ConfigRefusal::Kind::ValueError, std::move(m)}); };
    // No algorithm means HS256. Names are matched exactly, so "hs256" falls through to the
    // unsupported refusal.
    const std::string alg = o.algorithm.value_or("HS256");
    // Starts as an error only because the type needs a value; every branch that gets past the
    // chain has assigned it.
    EnterpriseResult<TokenConfig> built = unexpected(token_error(""));
    if (alg == "HS256") {
        if (o.private_key || o.public_key || o.jwks) {
            return value_error("`private_key`/`public_key`/`jwks` is not valid for HMAC algorithm HS256; pass `secret` instead");
        }
        if (!o.secret) return base::unexpected(ConfigRefusal{ConfigRefusal::Kind::KeyError, "config dict missing required key 'secret'"});
        built = TokenConfig::with_shared_secret(*o.secret);
    } else if (alg == "RS256" || alg == "ES256") {
        const Algorithm a = alg == "RS256" ? Algorithm::RS256 : Algorithm::ES256;
        // With RS256 or ES256 three shapes are accepted: jwks alone, private_key with public_key,
        // or public_key alone.
        if (o.secret) {
            return value_error(fmt::format("`secret` is not valid for asymmetric algorithm {}; pass `jwks` or `public_key` "
                                           "(verify-only) or `private_key`+`public_key` (sign)", alg));
        }
        if (o.jwks) {
            if (o.private_key || o.public_key) {
                return value_error("`jwks` is mutually exclusive with `private_key`/`public_key`; pass `jwks` alone for "
                                   "verify-only JWKS, or the PEM keys for a raw-key config");
            }
            built = TokenConfig::with_key_set(a, *o.jwks);
        } else if (o.private_key) {
            if (!o.public_key) {
                base::crypto::wipe_string(*o.private_key);
                return value_error("asymmetric sign config requires both `private_key` and `public_key` (the public key "
                                   "verifies what the private key signs)");
            }
            built = TokenConfig::with_key_pair(a, std::move(*o.private_key), *o.public_key);
        } else if (o.public_key) {
            built = TokenConfig::with_public_key(a, *o.public_key);
        } else {
            return value_error(fmt::format("asymmetric algorithm {} requires `jwks` or `public_key` (verify-only) or "
                                           "`private_key`+`public_key` (sign)", alg));
        }
    } else {
        return value_error(fmt::format("unsupported TokenManager algorithm: {}, supported: HS256, RS256, ES256",
                                       base::debug_quoted(alg)));
    }
    // The move in the key pair branch leaves the optional engaged, so it may still be dereferenced
    // here.
    if (o.private_key) base::crypto::wipe_string(*o.private_key);
    if (!built) return value_error(built.error().to_string());
    TokenConfig c = std::move(*built);
    // The tuples hold pointers, so both lifetimes share one range check and the write lands in c.
    // An option not given keeps its default, 3600 or 7200.
    for (auto [name, src, dst] : {std::tuple{"default_ttl_secs", &o.default_ttl_secs, &c.default_ttl_secs},
                                  std::tuple{"refresh_ttl_secs", &o.refresh_ttl_secs, &c.refresh_ttl_secs}}) {
        if (!*src) continue;
        // The bound keeps the value in milliseconds within i64: 9223372036854775 times 1000 fits,
        // one second more does not. Zero and negative lifetimes within it pass.
        if (**src > k_max_lifetime_secs || **src < -k_max_lifetime_secs) {
            return value_error(fmt::format("{} out of range: {} (at most {} seconds either way)", name, **src,
                                           k_max_lifetime_secs));
        }
        *dst = **src;
    }
    // An empty prefix that was given replaces the default; only a missing option keeps it.
    if (o.api_key_prefix) c.api_key_prefix = *o.api_key_prefix;
    if (o.rotation_policy) {
        if (*o.rotation_policy == "none") c.rotation_policy = RotationPolicy::None;
        else if (*o.rotation_policy == "on_refresh") c.rotation_policy = RotationPolicy::OnRefresh;
        else return value_error(fmt::format("rotation_policy must be 'none' or 'on_refresh', got {}",
                                            base::debug_quoted(*o.rotation_policy)));
    }
    if (o.issuer) c.issuer = *o.issuer;
    return c;
}

}  // namespace vantiro::enterprise
