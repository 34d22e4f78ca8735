#pragma once
// The token store: records of issued tokens and the set of revoked values.
//
// TokenStore is the contract (a store written in Python implements the same
// seven operations); InMemoryTokenStore is the default. Operations without
// an error result fail closed when the store cannot answer: no record,
// revoked, nothing listed, nothing removed.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.hpp"
#include "base/time/date_time.hpp"
#include "enterprise/errors.hpp"

namespace vantiro::enterprise {

using base::DateTime;

enum class TokenType : std::uint8_t { Jwt, Opaque, ApiKey };
std::string_view token_type_text(TokenType t);  // "jwt", "opaque", "api_key"
std::optional<TokenType> parse_token_type(std::string_view text);

struct TokenClaims {
    std::string subject;
    std::optional<std::string> issuer;
    std::optional<std::string> audience;
    std::vector<std::string> scopes;
    std::map<std::string, base::json::JsonValue, std::less<>> custom;

    friend bool operator==(const TokenClaims&, const TokenClaims&) = default;
};

// One issued token.
struct TokenData {
    std::string value;  // the lookup key
    TokenType token_type = TokenType::Opaque;
    TokenClaims claims;
    DateTime created_at;
    std::optional<DateTime> expires_at;  // none: never expires

    friend bool operator==(const TokenData&, const TokenData&) = default;
};

// Current UTC time with sub-second precision.
DateTime utc_now();

class TokenStore {
public:
    virtual ~TokenStore() = default;
    virtual EnterpriseResult<Unit> store(const TokenData& record) = 0;
    virtual std::optional<TokenData> get(std::string_view value) = 0;
    virtual EnterpriseResult<Unit> revoke(std::string_view value) = 0;
    virtual bool is_revoked(std::string_view value) = 0;
    virtual std::vector<TokenData> list_active() = 0;
    virtual std::size_t cleanup_expired() = 0;
    virtual EnterpriseResult<Unit> update_expiry(std::string_view value, DateTime expires_at) = 0;

    // The record an opaque token or API key validates against: the first
    // active record with this value, else the first stored one. Compared in
    // constant time. The default walks list_active() and get(); stores with
    // an index answer directly.
    virtual std::optional<TokenData> find_for_validation(std::string_view value);
};

class InMemoryTokenStore final : public TokenStore {
public:
    InMemoryTokenStore();
    ~InMemoryTokenStore() override;

    EnterpriseResult<Unit> store(const TokenData& record) override;
    std::optional<TokenData> get(std::string_view value) override;
    EnterpriseResult<Unit> revoke(std::string_view value) override;
    bool is_revoked(std::string_view value) override;
    std::vector<TokenData> list_active() override;
    // Removes expired records, and drops the revocations of removed values
    // once their expiry lies further back than the asymmetric verification
    // leeway (so a revoked token cannot come back as valid).
    std::size_t cleanup_expired() override;
    EnterpriseResult<Unit> update_expiry(std::string_view value, DateTime expires_at) override;
    std::optional<TokenData> find_for_validation(std::string_view value) override;

    // Tests: marks a lock broken, as a holder that failed inside would.
    void break_records_lock_for_testing();
    void break_revoked_lock_for_testing();
    std::size_t revoked_count_for_testing();

    // Seconds a revocation outlives its token's expiry.
    static constexpr std::int64_t k_revocation_grace_secs = 60;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantiro::enterprise
