#pragma once
// The tenant named by a verified token's claims, under "tenant_id", then
// "tenant", then "org".
#include <optional>
#include <string>
#include <vector>

#include "auth/jwt/claims.hpp"

namespace vantiro::auth {

struct TenantClaim {
    std::string tenant;                           // trimmed
    std::vector<std::string> conflicting_claims;  // later claims with another non-empty value
    std::string source_claim;                     // the claim that supplied `tenant`
};

// Absent when no claim gives a non-empty value after trimming white space.
std::optional<TenantClaim> resolve_tenant_claim(const jwt::JwtClaims& claims);

}  // namespace vantiro::auth
