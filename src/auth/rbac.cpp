/*
 * Finds the permission that guards a route and tests whether a set of grants covers it. The lookup
 * joins method and path into one key, tries it as an exact entry, and otherwise compares it
 * segment by segment with each pattern and ranks the matches. The grant test is independent of the
 * route table and understands wildcards.
 */
#include "auth/rbac.hpp"

#include <algorithm>
#include <tuple>

#include "base/diag/event.hpp"

namespace vantiro::auth {
namespace {

bool is_param(std::string_view seg) { return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}'; }

}  // namespace

// Keeps empty segments: "a//b" gives "a", "" and "b", and empty text gives one empty segment. The
// views borrow from the argument.
std::vector<std::string_view> split_segments(std::string_view text) {
    std::vector<std::string_view> out;
    while (true) {
        const auto slash = text.find('/');
        out.push_back(text.substr(0, slash));
        if (slash == std::string_view::npos) break;
        text.remove_prefix(slash + 1);
    }
    return out;
}

// The method is part of the first segment, "GET ", so it is compared like any other. A parameter
// takes exactly one segment, even an empty one, so "GET /users/{id}" matches "GET /users/7" but
// not "GET /users/7/posts".
bool route_pattern_matches(std::string_view pattern, std::string_view route_key) {
    const auto p = split_segments(pattern);
    const auto k = split_segments(route_key);
    if (p.size() != k.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (!is_param(p[i]) && p[i] != k[i]) return false;
    }
    return true;
}

std::optional<std::string> RbacConfig::required_permission(std::string_view method, std::string_view path) const {
    std::string key;
    key.reserve(method.size() + 1 + path.size());
    key.append(method).append(" ").append(path);
    if (route_permissions.empty()) return std::nullopt;
    // An exact entry wins outright, without looking for patterns that also match.
    if (auto it = route_permissions.find(key); it != route_permissions.end()) return it->second;
    std::vector<RouteCandidate> candidates;
    for (const auto& [pattern, permission] : route_permissions) {
        if (!route_pattern_matches(pattern, key)) continue;
        const auto segs = split_segments(pattern);
        const auto params = static_cast<std::size_t>(std::count_if(segs.begin(), segs.end(), is_param));
        candidates.push_back({pattern, params, permission});
    }
    if (candidates.empty()) return std::nullopt;
    // Fewer parameters means more specific: "GET /a/{x}" with 1 beats "GET /{y}/{x}" with 2. Ties
    // fall to the pattern text, because the unordered map's iteration order must not decide the
    // permission.
    std::sort(candidates.begin(), candidates.end(), [](const RouteCandidate& a, const RouteCandidate& b) {
        return std::tie(a.param_segments, a.pattern, a.permission) < std::tie(b.param_segments, b.pattern, b.permission);
    });
    const RouteCandidate& chosen = candidates.front();
    const bool conflict = std::any_of(candidates.begin(), candidates.end(),
                                      [&](const RouteCandidate& c) { return c.permission != chosen.permission; });
    if (conflict) {
        VANTIRO_EVENT(diag::Level::Warn, "vantiro_auth::rbac",
                      "RBAC: more than one route_permissions pattern matches this request with DIFFERENT "
                      "permissions; the most specific one is applied. Disambiguate the patterns \u2014 which "
                      "permission guards this route must not depend on the matcher",
                      diag::str("route", key), diag::str("pattern", chosen.pattern),
                      diag::str("permission", chosen.permission), diag::uint("candidates", candidates.size()));
    }
    return std::string(chosen.permission);
}

bool RbacConfig::has_permission(const std::vector<std::string>& granted, std::string_view required) {
    for (const auto& g : granted) {
        if (g == "*" || g == required) return true;
        if (g.size() > 1 && g.ends_with(".*")) {
            // The resource is the text before the first dot, so "users.*" covers "users.read",
            // "users.roles.read" and plain "users". A grant such as "users.roles.*" matches
            // nothing this way, as its prefix contains a dot.
            const std::string_view resource = required.substr(0, required.find('.'));
            if (resource == std::string_view(g).substr(0, g.size() - 2)) return true;
        }
    }
    return false;
}

}  // namespace vantiro::auth
