#pragma once
// JwtClaims: the claim set written into every token this component signs and
// read out of every token it verifies.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.hpp"

namespace vantiro::auth::jwt {

struct JwtClaims {
    std::string sub;
    std::optional<std::string> role;
    std::optional<std::string> tenant_id;
    std::uint64_t exp = 0;
    std::uint64_t iat = 0;
    std::optional<std::string> iss;
    std::optional<std::vector<std::string>> aud;
    std::optional<std::vector<std::string>> permissions;
    // Every other top-level member, ordered by key bytewise.
    std::map<std::string, base::json::JsonValue> extra;

    // iat = now (0 before the epoch), exp = iat + 3600.
    static JwtClaims create(std::string sub);
    JwtClaims with_role(std::string r) &&;
    JwtClaims with_tenant_id(std::string t) &&;
    JwtClaims with_issuer(std::string i) &&;

    friend bool operator==(const JwtClaims&, const JwtClaims&) = default;
};

// Compact JSON: the named members in declaration order (absent ones left
// out), then the extra members in key order.
void write_claims(std::string& out, const JwtClaims& c);

// What a verification needs of the registered claims besides the record: the
// "nbf" member as a number, when it was given as one. A second "nbf" member
// refuses the payload.
struct RegisteredView {
    std::optional<std::uint64_t> nbf;
};

// Reads one JSON object (surrounding white space allowed) into the record.
// Errors carry the reader's position.
base::json::JResult<JwtClaims> read_claims(std::string_view text, RegisteredView* view = nullptr);

// Current system time in whole seconds since the epoch (0 before it).
std::uint64_t unix_now();

}  // namespace vantiro::auth::jwt
