/*
 * Carries an authentication failure as a kind plus the payload that kind needs, with all payloads
 * held side by side in one flat object. The constructor is private, so new errors are built by the
 * static factories, which fill the matching payload and leave the others at their defaults.
 * Callers then branch on the kind or print the message, usually through an AuthResult that holds
 * either a value or this error.
 */
#pragma once
// AuthError: the one error of the authentication component. Its text form is
// part of the system's external behaviour (Python messages, single sign-on).
#include <cstdint>
#include <string>
#include <variant>

#include "auth/jwt/jwt_error.hpp"
#include "base/result.hpp"

namespace vantiro::auth {

class AuthError {
public:
    enum class Kind : std::uint8_t {
        WeakSecret,
        JwtValidation,
        NoSigningKey,
        NoVerifyingKey,
        InvalidKeyMaterial,
        Jwks,
        MissingAuthorizationHeader,
        Forbidden,
        SsoProvider,
        OAuthStateMismatch,
        TenantNotFound,
        MissingApiKey,
        InvalidApiKey,
        RateLimitExceeded,
        AuditStore,
        Configuration,
        TokenTooOld,
    };

    static AuthError weak_secret(std::string alg) { return {Kind::WeakSecret, std::move(alg)}; }
    // The constructor takes just a kind and a text, so the nested error is moved in afterwards and
    // text_ stays empty.
    static AuthError jwt_validation(jwt::JwtError e) {
        AuthError a{Kind::JwtValidation, {}};
        a.jwt_ = std::move(e);
        return a;
    }
    static AuthError no_signing_key() { return {Kind::NoSigningKey, {}}; }
    static AuthError no_verifying_key() { return {Kind::NoVerifyingKey, {}}; }
    static AuthError invalid_key_material(std::string t) { return {Kind::InvalidKeyMaterial, std::move(t)}; }
    static AuthError jwks(std::string t) { return {Kind::Jwks, std::move(t)}; }
    // Suits kinds that carry a text or nothing. It leaves jwt_ default-constructed and both ages
    // at 0, so JwtValidation and TokenTooOld need their own factories.
    static AuthError of(Kind k, std::string text = {}) { return {k, std::move(text)}; }
    static AuthError token_too_old(std::uint64_t age_secs, std::uint64_t max_age_secs) {
        AuthError a{Kind::TokenTooOld, {}};
        a.age_secs_ = age_secs;
        a.max_age_secs_ = max_age_secs;
        return a;
    }

    Kind kind() const { return kind_; }
    // The text payload of the text-carrying variants (WeakSecret,
    // InvalidKeyMaterial, Jwks, SsoProvider, AuditStore, Configuration).
    const std::string& text() const { return text_; }
    const jwt::JwtError& jwt_error() const { return jwt_; }
    // Both ages are in seconds and stay 0 unless token_too_old built the error.
    std::uint64_t age_secs() const { return age_secs_; }
    std::uint64_t max_age_secs() const { return max_age_secs_; }

    std::string to_string() const;

private:
    AuthError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
    Kind kind_;
    std::string text_;
    jwt::JwtError jwt_;
    std::uint64_t age_secs_ = 0;
    std::uint64_t max_age_secs_ = 0;
};

template <class T>
using AuthResult = base::Result<T, AuthError>;
using base::Unit;
using base::unexpected;

}  // namespace vantiro::auth
