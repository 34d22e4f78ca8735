#pragma once
// Route permissions: which permission guards a request's route, and whether
// a role's permissions grant it. Read-only after construction.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vantiro::auth {

struct RbacConfig {
    // Permission of routes that no entry guards. Default none.
    std::optional<std::string> default_permission;
    // Role name to its permissions. Default empty.
    std::unordered_map<std::string, std::vector<std::string>> roles;
    // Route key ("GET /api/users") or route pattern ("GET /api/users/{id}")
    // to the permission guarding it. Default empty.
    std::unordered_map<std::string, std::string> route_permissions;
    // Whether a route no entry guards is refused. Default true.
    bool deny_by_default = true;
    // Whether deny_by_default outranks default_permission. Default true.
    bool strict_route_matching = true;

    // The permission of the most specific entry matching "{METHOD} {path}";
    // logs a warning when matching patterns carry different permissions.
    std::optional<std::string> required_permission(std::string_view method, std::string_view path) const;
    static bool has_permission(const std::vector<std::string>& granted, std::string_view required);
};

struct RouteCandidate {
    std::string_view pattern;
    std::size_t param_segments = 0;
    std::string_view permission;
};

std::vector<std::string_view> split_segments(std::string_view text);
bool route_pattern_matches(std::string_view pattern, std::string_view route_key);

}  // namespace vantiro::auth
