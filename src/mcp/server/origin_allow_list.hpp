#pragma once
// The two decisions behind the Host and Origin allow-lists of MCP over HTTP
// (against cross-site requests and DNS rebinding). Exact byte comparisons;
// "*" is a wildcard only as the sole element of a set.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vantiro::mcp {

enum class OriginVerdict : std::uint8_t { Allowed, NotAllowed, Absent, Unreadable };

// What the request carried: no Origin header, its text, or a header that is
// not valid text.
struct ObservedOrigin {
    enum class Kind : std::uint8_t { Absent, Present, Unreadable };
    Kind kind = Kind::Absent;
    std::string text;
};

// An empty set switches the host check off.
bool host_allowed(const std::set<std::string, std::less<>>& allowed_hosts, std::string_view host);
// An empty set refuses every present origin (fail closed).
OriginVerdict check_origin(const std::set<std::string, std::less<>>& allowed_origins, bool allow_absent_origin,
                           const ObservedOrigin& observed);

}  // namespace vantiro::mcp
