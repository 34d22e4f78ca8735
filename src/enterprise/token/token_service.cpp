/*
 * Creates token values, writes a record of them to a token store and later judges values presented
 * to it. The three create calls go through one issuing path that fixes the expiry, builds the
 * value for its type and stores the record before returning it. Validation asks the store about
 * revocation first, then splits on a '.' in the value: with one, the token is verified by key and
 * its claims come from the payload; without one, the stored record decides. Refresh either revokes
 * and issues anew or moves the stored expiry, so it needs a record even for a JWT.
 */
#include "enterprise/token/token_service.hpp"

#include <fmt/format.h>

#include "auth/jwt/token.hpp"
#include "base/hash/hash.hpp"
#include "enterprise/token/jwt_payload.hpp"
#include "enterprise/token/key_checks.hpp"

namespace vantiro::enterprise {

using auth::jwt::Algorithm;

namespace {

constexpr std::string_view k_jwt_refresh_refused =
    "cannot extend a JWT's TTL in place under RotationPolicy::None: a JWT's expiry lives inside the signed payload, "
    "so the returned token would still validate as Expired. Set TokenConfig::rotation_policy to "
    "RotationPolicy::OnRefresh to refresh JWTs.";

EnterpriseError token_error(std::string text) { return EnterpriseError::token(std::move(text)); }

// now + secs, or nothing outside the date-time range.
std::optional<DateTime> add_secs(const DateTime& now, std::int64_t secs) {
    // The limit is moved by secs instead of adding first, so the sum cannot overflow the 64-bit
    // integer. With secs = 3600 and now 3599 seconds below the maximum, now exceeds maximum - 3600
    // and nothing is returned.
    if ((secs > 0 && now.secs > k_max_time_secs - secs) || (secs < 0 && now.secs < k_min_time_secs - secs)) {
        return std::nullopt;
    }
    DateTime t = now;
    t.secs += secs;
    // Still needed for secs == 0, which skips both tests above and would let an out-of-range now
    // through.
    if (t.secs > k_max_time_secs || t.secs < k_min_time_secs) return std::nullopt;
    return t;
}

TokenValidation invalid(std::string reason) {
    TokenValidation v;
    v.status = TokenValidation::Status::Invalid;
    v.reason = std::move(reason);
    return v;
}

TokenValidation of_status(TokenValidation::Status s) {
    TokenValidation v;
    v.status = s;
    return v;
}

// Takes the payload apart by moving its strings, so the caller must not use it afterwards. With
// keep_empty_jti an empty jti is reported as a present, empty string; without it, jti stays unset.
// The shared-secret path passes true, the asymmetric one false.
TokenValidation valid_from(JwtPayload&& p, bool keep_empty_jti) {
    TokenValidation v;
    v.status = TokenValidation::Status::Valid;
    v.iat = p.iat;
    v.exp = p.exp;
    v.claims.subject = std::move(p.sub);
    v.claims.issuer = std::move(p.iss);
    v.claims.audience = std::move(p.aud);
    v.claims.scopes = std::move(p.scopes);
    v.claims.custom = std::move(p.custom);
    if (keep_empty_jti || !p.jti.empty()) v.jti = std::move(p.jti);
    return v;
}

// The span owns nothing, so the secret must outlive its use; here it is a member of the service's
// configuration.
std::span<const std::uint8_t> bytes_of(const base::crypto::SecretBytes& s) { return s.bytes(); }

}  // namespace

std::string_view TokenValidation::status_text() const {
    switch (status) {
        case Status::Valid: return "valid";
        case Status::Expired: return "expired";
        case Status::Revoked: return "revoked";
        case Status::Invalid: return "invalid";
    }
    // Reached only by a value outside the enumeration. The switch has no default label, so a
    // compiler can warn when a new status is left out.
    return "";
}

// A null store is replaced by a fresh in-memory one, so store_ is not null after construction and
// the methods use it unchecked. Services given the same store share records and revocations.
TokenService::TokenService(TokenConfig config, std::shared_ptr<TokenStore> store)
    : config_(std::move(config)), store_(store ? std::move(store) : std::make_shared<InMemoryTokenStore>()) {}

// Common path of the create calls and of refresh under rotation. The order is expiry, value,
// store: any failure returns before a record is handed out, and nothing is stored unless the value
// was built.
EnterpriseResult<TokenRecord> TokenService::issue(TokenType type, const TokenClaims& claims,
                                                  const TokenLifetime& lifetime) {
    // Tested on each API key and not in the constructor, so a configuration with such a prefix can
    // still issue JWTs and opaque tokens.
    if (type == TokenType::ApiKey && config_.api_key_prefix.find('.') != std::string::npos) {
        return unexpected(token_error("invalid api_key_prefix: must not contain '.' (would mis-route to the JWT branch)"));
    }
    const DateTime now = utc_now();
    DateTime expires_at;
    // An absolute exp is used as given, with zero nanoseconds, and ttl_secs is then ignored.
    // Otherwise the expiry is now plus the requested or default lifetime and keeps the sub-second
    // part of now.
    if (lifetime.exp) {
        if (*lifetime.exp < k_min_time_secs || *lifetime.exp > k_max_time_secs) {
            return unexpected(token_error(fmt::format("invalid exp timestamp: {}", *lifetime.exp)));
        }
        expires_at = DateTime{*lifetime.exp, 0};
    } else {
        auto t = add_secs(now, lifetime.ttl_secs.value_or(config_.default_ttl_secs));
        if (!t) return unexpected(token_error("token expiry overflow: ttl too large"));
        expires_at = *t;
    }

    TokenRecord record;
    record.token_type = type;
    // The record keeps the caller's claims as passed. An issuer filled in from the configuration
    // goes into the JWT payload only, so a rotating refresh applies the configured default again.
    record.claims = claims;
    record.created_at = now;
    record.expires_at = expires_at;
    std::string_view store_what;
    switch (type) {
        case TokenType::Jwt: {
            JwtPayload p;
            // A fresh random identifier makes two JWTs with equal claims, issued in the same
            // second, differ in value. The store looks records up by value, so they stay separate
            // there.
            p.jti = base::Uuid::v4().to_string();
            p.sub = claims.subject;
            p.iss = claims.issuer ? claims.issuer : config_.issuer;
            p.aud = claims.audience;
            p.scopes = claims.scopes;
            p.custom = claims.custom;
            p.iat = now.secs;
            // The payload holds whole seconds, while the record may also hold nanoseconds.
            p.exp = expires_at.secs;
            if (config_.shared_secret) {
                record.value = issue_hs256(p, bytes_of(config_.secret));
            } else {
                // A configuration that holds only verifying keys can validate but not issue, so
                // this ends before anything is stored.
                if (!config_.signing_key) {
                    return unexpected(token_error("cannot sign: asymmetric config is verify-only (no signing key)"));
                }
                auto token = issue_asymmetric(config_.algorithm,
                                              auth::jwt::EncodingKey::private_key(*config_.signing_key), p);
                if (!token) return unexpected(token_error("failed to sign asymmetric JWT"));
                record.value = std::move(*token);
            }
            store_what = "JWT token";
            break;
        }
        case TokenType::Opaque:
            record.value = random_hex_token();
            store_what = "opaque token";
            break;
        case TokenType::ApiKey:
            record.value = config_.api_key_prefix + random_hex_token();
            store_what = "API key";
            break;
    }
    // If the store refuses, the finished value is dropped with the error. Handing it out would
    // leave the caller with a token that refresh could not find.
    if (auto s = store_->store(record); !s) {
        return unexpected(token_error(fmt::format("failed to store {}: {}", store_what, s.error().to_string())));
    }
    return record;
}

EnterpriseResult<TokenRecord> TokenService::create_jwt(const TokenClaims& c, const TokenLifetime& l) {
    return issue(TokenType::Jwt, c, l);
}
EnterpriseResult<TokenRecord> TokenService::create_opaque(const TokenClaims& c, const TokenLifetime& l) {
    return issue(TokenType::Opaque, c, l);
}
EnterpriseResult<TokenRecord> TokenService::create_api_key(const TokenClaims& c, const TokenLifetime& l) {
    return issue(TokenType::ApiKey, c, l);
}

// Judges the token by key and payload alone and does not look up its record. A shared secret is
// tried first, then the JWKS, then the single public key.
TokenValidation TokenService::validate_jwt(std::string_view token, const DateTime& now) {
    if (config_.shared_secret) {
        auto p = verify_hs256(token, bytes_of(config_.secret));
        if (!p) return invalid(std::move(p.error()));
        // A payload without exp does not expire on this path.
        if (p->exp && *p->exp < now.secs) return of_status(TokenValidation::Status::Expired);
        return valid_from(std::move(*p), true);
    }
    std::optional<auth::jwt::DecodingKey> key;
    // When both are configured, the JWKS wins and the public key is not used as a fallback for an
    // unknown kid.
    if (config_.jwks) {
        // The header is read before the signature is verified, and only its kid is used, to pick a
        // key. The algorithm comes from the configuration, both for the key check and for the
        // verification.
        auto header = auth::jwt::decode_header(token);
        if (!header) return invalid("token header parse failed");
        if (!header->kid) return invalid("token header has no 'kid'; cannot select a JWKS verification key");
        const auth::jwt::Jwk* chosen = nullptr;
        for (const auto& k : config_.jwks->keys) {
            if (k.kid && *k.kid == *header->kid) {
                chosen = &k;
                break;
            }
        }
        if (!chosen) {
            return invalid(fmt::format("no JWKS key matches kid '{}' (key rotation? re-fetch the JWKS and retry)",
                                       *header->kid));
        }
        if (auto c = auth::jwt::check_jwk_for_algorithm(*chosen, config_.algorithm); !c) {
            return invalid(c.error().to_string());
        }
        key = auth::jwt::decoding_key_from_jwk(*chosen);
        if (!key) return invalid(fmt::format("failed to build decoding key from JWK '{}'", *header->kid));
    } else if (config_.public_key) {
        key = auth::jwt::DecodingKey::public_key(*config_.public_key);
    } else {
        return invalid("asymmetric config has no verifying key material");
    }
    AsymmetricSettings settings;
    settings.algorithm = config_.algorithm;
    settings.issuer = config_.issuer;
    auto p = verify_asymmetric(token, *key, settings, now.secs);
    if (!p) {
        // Expiry keeps its own status; the other refusals share one general reason.
        if (p.error() == AsymmetricRefusal::Expired) return of_status(TokenValidation::Status::Expired);
        return invalid("asymmetric JWT verification failed");
    }
    return valid_from(std::move(*p), false);
}

TokenValidation TokenService::validate(std::string_view token) {
    if (token.empty()) return invalid("empty token");
    // Asked before any parsing or lookup, so a token that is both revoked and expired reports
    // Revoked. For a JWT this is the only store call during validation.
    if (store_->is_revoked(token)) return of_status(TokenValidation::Status::Revoked);
    const DateTime now = utc_now();
    if (token.find('.') != std::string_view::npos) return validate_jwt(token, now);
    auto record = store_->find_for_validation(token);
    if (!record) return invalid("token not found");
    // The lookup can also return an expired record, so the expiry is tested here. That is what
    // lets the caller see Expired instead of "token not found".
    if (record->expires_at && *record->expires_at < now) return of_status(TokenValidation::Status::Expired);
    TokenValidation v;
    v.status = TokenValidation::Status::Valid;
    v.iat = record->created_at.secs;
    if (record->expires_at) v.exp = record->expires_at->secs;
    v.claims = std::move(record->claims);
    return v;
}

EnterpriseResult<TokenRecord> TokenService::refresh(std::string_view token) {
    if (store_->is_revoked(token)) return unexpected(token_error("cannot refresh a revoked token"));
    auto record = store_->get(token);
    if (!record) return unexpected(token_error("token not found for refresh"));
    if (config_.rotation_policy == RotationPolicy::OnRefresh) {
        // Revoking comes before issuing, so a failed revocation ends the call with no second token
        // in use. The record is a copy taken earlier, so its type and claims remain available for
        // the new token.
        if (auto r = store_->revoke(token); !r) {
            return unexpected(token_error(fmt::format("failed to revoke token: {}", r.error().to_string())));
        }
        // The old value stays revoked even when the new issue fails.
        return issue(record->token_type, record->claims, TokenLifetime{});
    }
    if (record->token_type == TokenType::Jwt) return unexpected(token_error(std::string(k_jwt_refresh_refused)));
    // Counted from now, not from the old expiry: with a refresh time of 600, a token with 500
    // seconds left ends up with 600, not 1100.
    auto new_exp = add_secs(utc_now(), config_.refresh_ttl_secs);
    if (!new_exp) return unexpected(token_error("token expiry overflow: ttl too large"));
    if (auto u = store_->update_expiry(token, *new_exp); !u) {
        return unexpected(token_error(fmt::format("failed to update expiry: {}", u.error().to_string())));
    }
    // The store changed its own record; this copy has to follow so the caller sees the new expiry.
    record->expires_at = *new_exp;
    return std::move(*record);
}

EnterpriseResult<Unit> TokenService::revoke(std::string_view token) {
    if (auto r = store_->revoke(token); !r) {
        return unexpected(token_error(fmt::format("failed to revoke token: {}", r.error().to_string())));
    }
    return Unit{};
}

bool TokenService::is_revoked(std::string_view token) { return store_->is_revoked(token); }

std::vector<TokenRecord> TokenService::list_active() { return store_->list_active(); }

}  // namespace vantiro::enterprise
