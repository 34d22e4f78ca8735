#pragma once
// The token service's JSON Web Tokens: the payload record and the HS256,
// RS256 and ES256 issue and verification rules.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/jwt/algorithm.hpp"
#include "auth/jwt/keys.hpp"
#include "base/json/record.hpp"
#include "base/result.hpp"

namespace vantiro::enterprise {

struct JwtPayload {
    std::string jti;                 // absent when read: empty
    std::string sub;                 // required
    std::optional<std::string> iss;  // written as null when absent
    std::optional<std::string> aud;  // a single text
    std::vector<std::string> scopes;
    std::map<std::string, base::json::JsonValue, std::less<>> custom;
    std::int64_t iat = 0;            // required
    std::optional<std::int64_t> exp;

    static constexpr std::string_view json_name = "JwtPayload";
    static constexpr auto json_fields() {
        using base::json::field;
        using base::json::kDefault;
        using P = JwtPayload;
        return std::tuple{field("jti", &P::jti, kDefault),       field("sub", &P::sub),
                          field("iss", &P::iss),                 field("aud", &P::aud),
                          field("scopes", &P::scopes, kDefault), field("custom", &P::custom, kDefault),
                          field("iat", &P::iat),                 field("exp", &P::exp)};
    }

    friend bool operator==(const JwtPayload&, const JwtPayload&) = default;
};

std::string write_jwt_payload(const JwtPayload& p);
base::Result<JwtPayload, std::string> read_jwt_payload(std::string_view json);

// HS256 with any secret; the header is {"alg":"HS256","typ":"JWT"}.
std::string issue_hs256(const JwtPayload& p, std::span<const std::uint8_t> secret);
// Refusals: "malformed JWT: expected 3 parts", "invalid signature encoding",
// "invalid signature", "invalid payload encoding", "invalid payload JSON: {}".
// The header is not read: only the tag decides.
base::Result<JwtPayload, std::string> verify_hs256(std::string_view token, std::span<const std::uint8_t> secret);

// RS256 / ES256 with the header {"typ":"JWT","alg":...} and no "kid".
base::Result<std::string, std::string> issue_asymmetric(auth::jwt::Algorithm alg, const auth::jwt::EncodingKey& key,
                                                        const JwtPayload& p);

struct AsymmetricSettings {
    auth::jwt::Algorithm algorithm = auth::jwt::Algorithm::RS256;
    std::optional<std::string> issuer;
    std::int64_t leeway_secs = 60;
};
enum class AsymmetricRefusal : std::uint8_t { Expired, Invalid };
base::Result<JwtPayload, AsymmetricRefusal> verify_asymmetric(std::string_view token, const auth::jwt::DecodingKey& key,
                                                              const AsymmetricSettings& s, std::int64_t now);

}  // namespace vantiro::enterprise
