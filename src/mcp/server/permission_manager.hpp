#pragma once
// PermissionManager: the scope-based gate on tool calls. A handle to one
// shared table from scope to granted tools; copies share it. Fails closed: a
// new manager grants nothing and an empty scope list is always denied.
// Names compare byte for byte (no wildcards, case folding or trimming).
//
// One reader-writer lock guards the table; lookups share it, registrations
// hold it alone, and it is never held while an event is emitted.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/json_value.hpp"
#include "mcp/server/handler.hpp"

namespace vantiro::mcp {

// A refusal: the tool and how many scopes were checked, never their values.
struct PermissionDenied {
    std::string tool;
    std::uint64_t scope_count = 0;
    // "permission denied for tool '{}' (scope_count={})"
    std::string to_string() const;
};

struct PermissionOutcome {
    enum class Kind : std::uint8_t { NotConfigured, Allowed, CallerUnauthenticated, Denied };
    Kind kind = Kind::NotConfigured;
    PermissionDenied denied;  // Denied only
};

class PermissionManager {
public:
    PermissionManager();

    // Registrations change the shared table, never the handle: they are
    // const, like every operation of a handle.
    void register_tool(std::string scope, std::string tool) const;
    // Creates the scope (even for an empty list) and adds every tool under
    // one acquisition of the lock.
    void register_many(std::string scope, const std::vector<std::string>& tools) const;
    bool is_allowed(const std::vector<std::string>& scopes, std::string_view tool) const;
    std::vector<std::string> tools_for_scope(std::string_view scope) const;
    std::size_t scope_count() const;
    void clear() const;
    // Allowed or Denied; emits "permission.tool_allowed" / "permission.tool_denied"
    // unless quiet.
    PermissionOutcome check_tool(const std::vector<std::string>& scopes, std::string_view tool, bool quiet) const;

private:
    struct Table;
    std::shared_ptr<Table> table_;
};

// The scopes a request asserts about itself: string elements of
// params.scopes when that is an array, else of params.metadata.scopes.
std::vector<std::string> self_asserted_scopes(const base::json::JsonValue& params);

// Which scopes count for a tools/call and what the manager says of them: a
// verified caller's scopes, else (only when allowed) the request's own.
PermissionOutcome authorize_tool_call(const PermissionManager* manager, const CallerIdentity* caller,
                                      const base::json::JsonValue& params, bool allow_self_asserted,
                                      std::string_view tool, bool quiet);

}  // namespace vantiro::mcp
