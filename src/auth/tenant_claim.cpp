#include "auth/tenant_claim.hpp"

#include <string_view>

namespace vantiro::auth {
namespace {

// Length of the Unicode White_Space character at s[i] (UTF-8), or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    const unsigned c = b(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    if (c == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
    if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;  // U+1680
    if (c == 0xe2 && b(1) == 0x80) {
        const unsigned d = b(2);
        if ((d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf) return 3;  // U+2000..200A, 2028, 2029, 202F
    }
    if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
    if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    return 0;
}

// Length of the White_Space character that ends at s[end-1], or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
    for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
        if (space_at(s, end - len) == len) return len;
    }
    return 0;
}

std::string_view trim_unicode(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e) {
        const std::size_t n = space_at(s, b);
        if (n == 0) break;
        b += n;
    }
    while (e > b) {
        const std::size_t n = space_before(s, e);
        if (n == 0) break;
        e -= n;
    }
    return s.substr(b, e - b);
}

}  // namespace

std::optional<TenantClaim> resolve_tenant_claim(const jwt::JwtClaims& claims) {
    std::optional<TenantClaim> out;
    auto consider = [&](std::string_view name, std::string_view raw) {
        const std::string_view v = trim_unicode(raw);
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
        if (it != claims.extra.end() && it->second.kind() == base::json::JsonValue::Kind::String) {
            consider(name, it->second.as_string());
        }
    }
    return out;
}

}  // namespace vantiro::auth
