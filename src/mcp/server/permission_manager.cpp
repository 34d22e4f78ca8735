/*
 * Answers whether a caller may run a tool, from a table that maps each scope to the tools it
 * grants. authorize_tool_call is the full path: it settles which scopes count, then hands them to
 * check_tool, which asks is_allowed and reports the outcome as an event. Registration and clearing
 * lock the table exclusively, while lookups share the lock. Nothing is granted by default, so an
 * empty table or a caller without scopes is denied.
 */
#include "mcp/server/permission_manager.hpp"

#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/diag/event.hpp"

namespace vantiro::mcp {

namespace {
constexpr std::string_view kTarget = "vantiro_mcp::auth::permission_manager";

// Heterogeneous lookup by borrowed text: a check allocates nothing.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using ToolSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;
}  // namespace

struct PermissionManager::Table {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, ToolSet, TextHash, std::equal_to<>> grants;
};

std::string PermissionDenied::to_string() const {
    return fmt::format("permission denied for tool '{}' (scope_count={})", tool, scope_count);
}

PermissionManager::PermissionManager() : table_(std::make_shared<Table>()) {}

// Const although it changes the grants: the table is reached through a pointer, so constness
// covers the pointer and not the contents. The same holds for register_many and clear.
void PermissionManager::register_tool(std::string scope, std::string tool) const {
    std::unique_lock lock(table_->mutex);
    table_->grants[std::move(scope)].insert(std::move(tool));
}

void PermissionManager::register_many(std::string scope, const std::vector<std::string>& tools) const {
    std::unique_lock lock(table_->mutex);
    // operator[] creates the scope even when tools is empty. Such a scope adds to scope_count but
    // allows nothing. One lock covers the whole list, so readers see all of it or none.
    auto& set = table_->grants[std::move(scope)];
    for (const auto& t : tools) set.insert(t);
}

// One granting scope is enough, and scopes missing from the table are passed over. Names must
// match exactly; there are no wildcards or prefixes.
bool PermissionManager::is_allowed(const std::vector<std::string>& scopes, std::string_view tool) const {
    std::shared_lock lock(table_->mutex);
    if (table_->grants.empty() || scopes.empty()) return false;
    for (const auto& scope : scopes) {
        auto it = table_->grants.find(std::string_view(scope));
        if (it != table_->grants.end() && it->second.find(tool) != it->second.end()) return true;
    }
    return false;
}

std::vector<std::string> PermissionManager::tools_for_scope(std::string_view scope) const {
    std::shared_lock lock(table_->mutex);
    auto it = table_->grants.find(scope);
    if (it == table_->grants.end()) return {};
    // Copied out under the lock, in no particular order because the set is unordered.
    return {it->second.begin(), it->second.end()};
}

std::size_t PermissionManager::scope_count() const {
    std::shared_lock lock(table_->mutex);
    return table_->grants.size();
}

void PermissionManager::clear() const {
    std::unique_lock lock(table_->mutex);
    table_->grants.clear();
}

PermissionOutcome PermissionManager::check_tool(const std::vector<std::string>& scopes, std::string_view tool,
                                                bool quiet) const {
    // is_allowed has released its lock by the time it returns, so the events below are written
    // without holding up registration. quiet silences them but does not change the outcome.
    const bool allowed = is_allowed(scopes, tool);
    const std::uint64_t count = scopes.size();
    if (allowed) {
        if (!quiet) {
            VANTIRO_EVENT(diag::Level::Debug, kTarget, "permission.tool_allowed", diag::str("tool", tool),
                          diag::uint("scope_count", count));
        }
        return {PermissionOutcome::Kind::Allowed, {}};
    }
    if (!quiet) {
        VANTIRO_EVENT(diag::Level::Warn, kTarget, "permission.tool_denied", diag::str("tool", tool),
                      diag::uint("scope_count", count));
    }
    return {PermissionOutcome::Kind::Denied, PermissionDenied{std::string(tool), count}};
}

// Reads the scopes a request claims for itself. A top-level "scopes" array wins even when it is
// empty; "metadata" is consulted only if that member is missing or not an array.
std::vector<std::string> self_asserted_scopes(const base::json::JsonValue& params) {
    using Kind = base::json::JsonValue::Kind;
    std::vector<std::string> out;
    if (params.kind() != Kind::Object) return out;
    const base::json::JsonValue* list = params.find("scopes");
    if (list == nullptr || list->kind() != Kind::Array) {
        const base::json::JsonValue* meta = params.find("metadata");
        list = meta != nullptr && meta->kind() == Kind::Object ? meta->find("scopes") : nullptr;
        if (list == nullptr || list->kind() != Kind::Array) return out;
    }
    for (const auto& item : list->as_array()) {
        // Entries that are not strings are dropped without failing the rest: ["read", 3] gives
        // just "read".
        if (item.kind() == Kind::String) out.push_back(item.as_string());
    }
    return out;
}

PermissionOutcome authorize_tool_call(const PermissionManager* manager, const CallerIdentity* caller,
                                      const base::json::JsonValue& params, bool allow_self_asserted,
                                      std::string_view tool, bool quiet) {
    // Without a manager there is no decision to make, so this comes before any question about the
    // caller. The result is kept apart from Allowed, and the calling code has to choose what it
    // means.
    if (manager == nullptr) {
        if (!quiet) VANTIRO_EVENT(diag::Level::Debug, kTarget, "permission.not_configured", diag::str("tool", tool));
        return {PermissionOutcome::Kind::NotConfigured, {}};
    }
    std::vector<std::string> scopes;
    if (caller != nullptr) {
        // A verified identity settles the matter alone: scopes in params are ignored, even when
        // the identity carries none and the check will therefore deny.
        scopes = caller->scopes;
        if (!quiet) {
            VANTIRO_EVENT(diag::Level::Debug, kTarget, "mcp.permissions.scopes_resolved",
                          diag::uint("scope_count", scopes.size()), diag::str("source", "verified"));
        }
    } else if (!allow_self_asserted) {
        if (!quiet) {
            VANTIRO_EVENT(diag::Level::Warn, kTarget, "mcp.permissions.caller_unauthenticated_denied",
                          diag::str("tool", tool));
        }
        // Differs from Denied in that no scopes were looked at, because nobody vouched for the
        // caller. Self-asserted scopes are read only when the flag allows it.
        return {PermissionOutcome::Kind::CallerUnauthenticated, {}};
    } else {
        scopes = self_asserted_scopes(params);
        if (!quiet) {
            VANTIRO_EVENT(diag::Level::Debug, kTarget, "mcp.permissions.scopes_resolved",
                          diag::uint("scope_count", scopes.size()), diag::str("source", "self_asserted"));
        }
    }
    return manager->check_tool(scopes, tool, quiet);
}

}  // namespace vantiro::mcp
