#pragma once
// McpGovernanceEnforcer: decides, before an MCP tool runs, whether the call
// may go ahead. A fixed ladder of checks (caller allow-list, tenant
// isolation, registration, cost sanity, argument names, clearance, spending
// limit, rate limit, approval), each failing closed with a reason that names
// its layer. Decisions are audited in a bounded in-memory log before they
// are returned. Shared by reference count; safe for use from many threads:
// the audit log and the rate-limit state each have their own mutex, never
// held together and never while the review queue runs.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.hpp"
#include "base/time/date_time.hpp"
#include "mcp/governance/policy.hpp"

namespace vantiro::mcp {

// The input of one check. `timestamp` and `metadata` are server-set,
// trusted facts, never taken from request data.
struct McpActionContext {
    std::string tool_name;
    base::json::JsonValue args;  // only top-level key names are looked at
    std::string agent_id;
    std::optional<double> cost_estimate;
    base::DateTime timestamp;
    base::json::JsonValue metadata;  // tenant_id, caller_clearance, rate_limit
};

struct GovernanceDecision {
    std::string level;  // "auto_approved", "flagged", "held", "blocked"
    std::string tool_name;
    std::string agent_id;
    std::string reason;
    base::DateTime timestamp;
    std::optional<base::json::JsonValue> policy_snapshot;
    base::json::JsonValue metadata;
    bool policy_not_configured = false;

    bool allowed() const { return level == "auto_approved" || level == "flagged"; }
    // level, tool_name, agent_id, reason, allowed, timestamp ("+00:00"),
    // policy_snapshot (or null), metadata; keys ascending.
    base::json::JsonValue to_json_value() const;
};

struct McpAuditEntry {
    std::string tool_name;
    std::string agent_id;
    std::string decision;
    std::string reason;
    base::DateTime timestamp;
    std::optional<double> cost_estimate;
    base::json::JsonValue metadata;
    // Keys ascending; the timestamp ends in "Z".
    base::json::JsonValue to_json_value() const;
};

// Receives held decisions for human review; its result is not used.
class McpReviewQueue {
public:
    virtual ~McpReviewQueue() = default;
    virtual void submit(const GovernanceDecision& decision, const McpActionContext& context) = 0;
};

// The text callers report for a present cost_estimate that is not a number.
inline constexpr std::string_view kCostEstimateUnreadable =
    "cost_estimate is present but is not a number, so the spending limit cannot be evaluated";

// The current UTC time, as decisions and contexts carry it.
base::DateTime governance_now();

// "auto_approved" and "flagged" let a call go ahead; nothing else does.
bool is_allowed_zone_name(std::string_view level);

class McpGovernanceEnforcer {
public:
    // Refuses a configuration that fails validation.
    static base::Result<std::shared_ptr<McpGovernanceEnforcer>, std::string> create(McpGovernanceConfig config);

    GovernanceDecision check_tool_call(const McpActionContext& context);
    GovernanceDecision check_resource_access(std::string_view uri, std::string_view caller,
                                             const std::optional<std::string>& tenant);
    std::vector<McpAuditEntry> audit_entries() const;
    std::size_t audit_len() const;
    const McpGovernanceConfig& config() const { return config_; }
    void set_review_queue(std::shared_ptr<McpReviewQueue> queue) { review_queue_ = std::move(queue); }

    struct RateWindows;

private:
    explicit McpGovernanceEnforcer(McpGovernanceConfig config);
    GovernanceDecision apply_rate_limit(const McpActionContext& ctx, std::optional<std::uint32_t> policy_limit,
                                        GovernanceDecision provisional);
    void append_audit(McpAuditEntry entry);

    McpGovernanceConfig config_;
    std::shared_ptr<McpReviewQueue> review_queue_;
    mutable std::mutex audit_mutex_;
    std::deque<McpAuditEntry> audit_;
    std::unique_ptr<RateWindows> rate_;
};

}  // namespace vantiro::mcp
