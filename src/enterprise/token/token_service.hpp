#pragma once
// TokenService: issues, validates, refreshes and revokes the enterprise
// tokens (JSON Web Tokens, opaque tokens, API keys) over one immutable
// configuration and a shared token store. Safe to use from several threads;
// each operation is a sequence of separate store calls.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "enterprise/token/token_config.hpp"
#include "enterprise/token/token_store.hpp"

namespace vantiro::enterprise {

using TokenRecord = TokenData;

// The optional lifetime request of an issuing call; `exp` wins over `ttl_secs`.
struct TokenLifetime {
    std::optional<std::int64_t> ttl_secs{};
    std::optional<std::int64_t> exp{};
};

struct TokenValidation {
    enum class Status : std::uint8_t { Valid, Expired, Revoked, Invalid };
    Status status = Status::Invalid;
    // Valid only:
    std::int64_t iat = 0;
    std::optional<std::int64_t> exp;
    TokenClaims claims;
    std::optional<std::string> jti;
    // Invalid only:
    std::string reason;

    std::string_view status_text() const;  // "valid", "expired", "revoked", "invalid"
};

// Range of the service's date-times (whole seconds since the epoch).
inline constexpr std::int64_t k_min_time_secs = -8'334'601'228'800;  // year -262144
inline constexpr std::int64_t k_max_time_secs = 8'210'266'876'799;   // end of year 262143

class TokenService {
public:
    // Without a store, a new in-memory store.
    explicit TokenService(TokenConfig config, std::shared_ptr<TokenStore> store = nullptr);

    EnterpriseResult<TokenRecord> create_jwt(const TokenClaims& claims, const TokenLifetime& lifetime = {});
    EnterpriseResult<TokenRecord> create_opaque(const TokenClaims& claims, const TokenLifetime& lifetime = {});
    EnterpriseResult<TokenRecord> create_api_key(const TokenClaims& claims, const TokenLifetime& lifetime = {});
    // Never fails: every refusal is an Invalid result with its reason.
    TokenValidation validate(std::string_view token);
    EnterpriseResult<TokenRecord> refresh(std::string_view token);
    EnterpriseResult<Unit> revoke(std::string_view token);
    bool is_revoked(std::string_view token);
    std::vector<TokenRecord> list_active();

    const TokenConfig& config() const { return config_; }
    const std::shared_ptr<TokenStore>& store() const { return store_; }

private:
    EnterpriseResult<TokenRecord> issue(TokenType type, const TokenClaims& claims, const TokenLifetime& lifetime);
    TokenValidation validate_jwt(std::string_view token, const DateTime& now);

    TokenConfig config_;
    std::shared_ptr<TokenStore> store_;
};

}  // namespace vantiro::enterprise
