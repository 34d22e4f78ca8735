#pragma once
// What the governance enforcer enforces: one McpToolPolicy per governed tool
// and the McpGovernanceConfig of the whole enforcer. Both are immutable once
// validated; every policy that enters from outside passes `validate` first.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/json_value.hpp"
#include "base/json/record.hpp"

namespace vantiro::mcp {

struct McpToolPolicy {
    std::string tool_name;
    std::vector<std::string> allowed_args;  // kept sorted, no duplicates
    std::vector<std::string> denied_args;   // kept sorted, no duplicates
    std::optional<double> max_cost;         // dollars per call
    std::optional<std::string> clearance_required;
    std::optional<std::uint32_t> rate_limit;  // calls per 60 seconds
    std::string description;
    bool requires_approval = false;

    // Sorts and folds the two argument lists.
    void normalise();
    // The first failing rule's text, or nothing.
    std::optional<std::string> validate() const;
    // Keys in ascending order; empty lists, absent values, an empty
    // description and a false flag are left out.
    base::json::JsonValue to_json_value() const;
    // The snapshot a decision carries: every key but requires_approval,
    // absent values as null.
    base::json::JsonValue snapshot() const;

    friend bool operator==(const McpToolPolicy&, const McpToolPolicy&) = default;

    static constexpr std::string_view json_name = "McpToolPolicy";
    static constexpr auto json_fields() {
        using S = McpToolPolicy;
        using namespace base::json;
        return std::tuple{field("tool_name", &S::tool_name),
                          field("allowed_args", &S::allowed_args, kDefault),
                          field("denied_args", &S::denied_args, kDefault),
                          field("max_cost", &S::max_cost, kDefault),
                          field("clearance_required", &S::clearance_required, kDefault),
                          field("rate_limit", &S::rate_limit, kDefault),
                          field("description", &S::description, kDefault),
                          field("requires_approval", &S::requires_approval, kDefault)};
    }
};

// Reads a policy from JSON text (object or array form), normalises and
// validates it: the reader's error (with its position) or the validity text.
base::Result<McpToolPolicy, std::string> read_tool_policy(std::string_view text);

enum class DefaultPolicy : std::uint8_t { Deny, Allow };

struct McpGovernanceConfig {
    DefaultPolicy default_policy = DefaultPolicy::Deny;
    std::map<std::string, McpToolPolicy> tool_policies;
    bool audit_enabled = true;
    std::uint64_t max_audit_entries = 10'000;
    std::map<std::string, std::set<std::string>> caller_allow_list;  // empty: Layer 1 off
    std::map<std::string, std::set<std::string>> tenant_grants;      // empty: tenant isolation off

    std::optional<std::string> validate() const;
    base::json::JsonValue to_json_value() const;
};

}  // namespace vantiro::mcp
