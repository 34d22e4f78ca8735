/*
 * Turns an AuthError into its message by switching on the kind. Kinds with a text payload splice
 * it into a fixed phrase, JwtValidation appends the nested JWT error's own message, and
 * TokenTooOld prints its two ages. The other kinds return constant strings, so text stored with
 * them through AuthError::of does not show.
 */
#include "auth/auth_error.hpp"

#include <fmt/format.h>

namespace vantiro::auth {

std::string AuthError::to_string() const {
    switch (kind_) {
        case Kind::WeakSecret: return fmt::format("JWT secret too weak: must be at least 32 bytes for {}", text_);
        case Kind::JwtValidation: return fmt::format("JWT validation failed: {}", jwt_.to_string());
        case Kind::NoSigningKey: return "no signing key configured for the selected algorithm";
        case Kind::NoVerifyingKey: return "no verifying key configured for the selected algorithm";
        case Kind::InvalidKeyMaterial: return fmt::format("invalid key material: {}", text_);
        case Kind::Jwks: return fmt::format("JWKS error: {}", text_);
        case Kind::MissingAuthorizationHeader: return "missing authorization header";
        case Kind::Forbidden: return "Forbidden: insufficient permissions";
        case Kind::SsoProvider: return fmt::format("SSO provider error: {}", text_);
        case Kind::OAuthStateMismatch: return "OAuth state mismatch or expired";
        case Kind::TenantNotFound: return "tenant not found in token or header";
        case Kind::MissingApiKey: return "missing API key";
        case Kind::InvalidApiKey: return "invalid API key";
        case Kind::RateLimitExceeded: return "rate limit exceeded";
        case Kind::AuditStore: return fmt::format("audit store error: {}", text_);
        case Kind::Configuration: return fmt::format("auth configuration error: {}", text_);
        // For example, token_too_old(7200, 3600) prints "token too old: age 7200s exceeds max
        // 3600s".
        case Kind::TokenTooOld: return fmt::format("token too old: age {}s exceeds max {}s", age_secs_, max_age_secs_);
    }
    // Each enumerator returns above, so this empty string is reached only by a kind_ value outside
    // the enumeration.
    return {};
}

}  // namespace vantiro::auth
