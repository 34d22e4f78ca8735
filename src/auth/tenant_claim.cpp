/*
 * Picks the first non-empty claim in order of preference and records the names of later ones that
 * disagree: " acme ", "acme" and "beta" give tenant "acme" with only "org" in conflict.
 */
#include "auth/tenant_claim.hpp"

#include <string_view>

#include "base/text/utf8.hpp"

namespace vantiro::auth {

std::optional<TenantClaim> resolve_tenant_claim(const jwt::JwtClaims& claims) {
    std::optional<TenantClaim> out;
    auto consider = [&](std::string_view name, std::string_view raw) {
        const std::string_view v = base::trim_white_space(raw);
        if (v.empty()) return;
        if (!out) {
            out = TenantClaim{std::string(v), {}, std::string(name)};
        } else if (v != out->tenant) {
            out->conflicting_claims.emplace_back(name);
        }
    };
    if (claims.tenant_id) consider("tenant_id", *claims.tenant_id);
    for (std::string_view name : {"tenant", "org"}) {
        auto it = claims.extra.find(std::string(name));
        // Extra claims can hold any JSON type; a non-string is passed over as if absent.
        if (it != claims.extra.end() && it->second.kind() == base::json::JsonValue::Kind::String) {
            consider(name, it->second.as_string());
        }
    }
    return out;
}

}  // namespace vantiro::auth
