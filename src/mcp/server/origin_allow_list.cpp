/*
 * Decides from configured sets whether a request's host and origin are acceptable, with no state
 * of its own. Both checks treat a lone "*" as a pass for everything and otherwise look for an
 * exact entry, but they read an empty set in opposite ways.
 */
#include "mcp/server/origin_allow_list.hpp"

namespace vantiro::mcp {

namespace {
// With a second entry the star is an ordinary string: {"*", "a.example"} admits a.example and
// nothing else but a literal "*".
bool only_wildcard(const std::set<std::string, std::less<>>& set) { return set.size() == 1 && *set.begin() == "*"; }
}  // namespace

bool host_allowed(const std::set<std::string, std::less<>>& allowed_hosts, std::string_view host) {
    if (allowed_hosts.empty() || only_wildcard(allowed_hosts)) return true;
    return allowed_hosts.find(host) != allowed_hosts.end();
}

OriginVerdict check_origin(const std::set<std::string, std::less<>>& allowed_origins, bool allow_absent_origin,
                           const ObservedOrigin& observed) {
    // Comes before the look at what was observed, so the wildcard also admits a missing or
    // unreadable origin, whatever allow_absent_origin says.
    if (only_wildcard(allowed_origins)) return OriginVerdict::Allowed;
    switch (observed.kind) {
        case ObservedOrigin::Kind::Absent: return allow_absent_origin ? OriginVerdict::Allowed : OriginVerdict::Absent;
        case ObservedOrigin::Kind::Unreadable: return OriginVerdict::Unreadable;
        case ObservedOrigin::Kind::Present: break;
    }
    if (allowed_origins.empty()) return OriginVerdict::NotAllowed;
    return allowed_origins.find(observed.text) != allowed_origins.end() ? OriginVerdict::Allowed : OriginVerdict::NotAllowed;
}

}  // namespace vantiro::mcp
