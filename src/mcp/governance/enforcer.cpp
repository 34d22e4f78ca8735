/*
 * Decides whether an MCP tool call or resource access may go ahead, and records the verdict. A
 * tool call passes through caller, tenant, registration, cost, argument and clearance checks, then
 * the rate limit and the approval hold; the first refusal ends the chain. Whatever the outcome,
 * the decision then goes through common steps that mark missing policy coverage, queue held calls
 * and write the audit entry. Resource access uses only the tenant check and the audit. Rate
 * windows and the audit log are the shared mutable state here, each behind its own mutex.
 */
#include "mcp/governance/enforcer.hpp"

#include <cmath>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "base/diag/event.hpp"
#include "base/hash/hash.hpp"
#include "base/text/quote.hpp"
#include "base/text/utf8.hpp"
#include "mcp/json_form.hpp"

namespace vantiro::mcp {

namespace {

using base::json::JsonValue;
using base::json::Number;
using Kind = JsonValue::Kind;

// Used both to split clock readings into seconds and nanoseconds and to scale rate windows, so the
// two stay in the same unit.
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Clearance ranks, lowest first; only these exact texts are known.
std::optional<int> clearance_rank(std::string_view level) {
    // The array index is the rank, so the order of the texts is the order of clearance. Matching
    // is case-sensitive: "secret" gives 3, "Secret" gives no rank, and callers treat no rank as a
    // refusal.
    static constexpr std::string_view kLevels[] = {"public", "restricted", "confidential", "secret", "top_secret"};
    for (int i = 0; i < 5; ++i) {
        if (kLevels[i] == level) return i;
    }
    return std::nullopt;
}

// Metadata that is not an object, a missing key and a value that is not a string all give the same
// answer, absent. A number is not converted to text.
std::optional<std::string> metadata_text(const JsonValue& metadata, std::string_view key) {
    if (metadata.kind() != Kind::Object) return std::nullopt;
    const JsonValue* v = metadata.find(key);
    if (v == nullptr || v->kind() != Kind::String) return std::nullopt;
    return v->as_string();
}

// The metadata tenant, trimmed; blank counts as absent.
std::optional<std::string> context_tenant(const JsonValue& metadata) {
    auto t = metadata_text(metadata, "tenant_id");
    if (!t) return std::nullopt;
    std::string_view trimmed = base::trim_white_space(*t);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Returns the reason for refusal, or nothing when access may go on. An empty grant table switches
// tenant isolation off; once it holds any tenant, a missing or unknown tenant is refused. The name
// is a tool name or a resource URI, depending on the caller.
std::optional<std::string> tenant_check(const McpGovernanceConfig& config, const std::optional<std::string>& tenant,
                                        std::string_view name) {
    if (config.tenant_grants.empty()) return std::nullopt;
    if (!tenant) return std::string("tenant context absent \u2014 fail-closed (Layer 1t \u2014 tenant isolation)");
    auto it = config.tenant_grants.find(*tenant);
    if (it == config.tenant_grants.end()) {
        return std::string("caller tenant is not recognized (Layer 1t \u2014 tenant isolation)");
    }
    if (it->second.find(std::string(name)) == it->second.end()) {
        return std::string("caller tenant is not authorized for this resource (Layer 1t \u2014 tenant isolation)");
    }
    return std::nullopt;
}

// Gives the top-level argument names sorted and without repeats, so messages and audit entries do
// not depend on argument order. Arguments that are not an object give an empty list. Values are
// not included.
std::vector<std::string> arg_names(const JsonValue& args) {
    std::vector<std::string> names;
    if (args.kind() != Kind::Object) return names;
    for (const auto& [k, v] : args.as_object()) names.push_back(k);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// ["a", "b"] with each name quoted and escaped.
std::string name_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        base::append_debug_quoted(out, names[i]);
    }
    out += "]";
    return out;
}

// Both forms mean UTC. Decisions are written with "+00:00" and audit entries keep the "Z", so the
// two outputs differ in text for the same instant.
std::string rfc3339(const base::DateTime& t, bool offset) {
    std::string s = t.to_rfc3339();
    if (offset && !s.empty() && s.back() == 'Z') {
        s.pop_back();
        s += "+00:00";
    }
    return s;
}

base::DateTime now_utc() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // Division truncates toward zero, so a time before the epoch leaves a negative remainder,
    // which the unsigned nanosecond field cannot hold. Borrowing one second repairs it: -1 ns
    // becomes -1 s plus 999,999,999 ns.
    std::int64_t secs = ns / kNanosPerSecond;
    std::int64_t rest = ns % kNanosPerSecond;
    if (rest < 0) {
        rest += kNanosPerSecond;
        --secs;
    }
    return {secs, static_cast<std::uint32_t>(rest)};
}

// Nanoseconds since the epoch, in 128 bits: no date overflows it.
__int128 as_nanos(const base::DateTime& t) { return static_cast<__int128>(t.secs) * kNanosPerSecond + t.nanos; }

}  // namespace

// A closed list: "blocked", "held" and any unknown text are not allowed, so a new level grants
// nothing until it is added here.
bool is_allowed_zone_name(std::string_view level) { return level == "auto_approved" || level == "flagged"; }

// A decision taken before any policy was found has no snapshot and is written with null in that
// place, so the key is present either way.
JsonValue GovernanceDecision::to_json_value() const {
    return make_object({
        {"level", json_string(level)},
        {"tool_name", json_string(tool_name)},
        {"agent_id", json_string(agent_id)},
        {"reason", json_string(reason)},
        {"allowed", JsonValue::boolean(allowed())},
        {"timestamp", json_string(rfc3339(timestamp, true))},
        {"policy_snapshot", policy_snapshot ? *policy_snapshot : JsonValue::null()},
        {"metadata", metadata},
    });
}

// JSON has no form for NaN or infinity, so a cost that is not finite is written as null, the same
// as an absent one.
JsonValue McpAuditEntry::to_json_value() const {
    return make_object({
        {"tool_name", json_string(tool_name)},
        {"agent_id", json_string(agent_id)},
        {"decision", json_string(decision)},
        {"reason", json_string(reason)},
        {"timestamp", json_string(rfc3339(timestamp, false))},
        {"cost_estimate", cost_estimate && std::isfinite(*cost_estimate)
                              ? JsonValue::number(Number::from_f64(*cost_estimate))
                              : JsonValue::null()},
        {"metadata", metadata},
    });
}

// The sliding windows of Layer 5, keyed by tenant, caller and tool.
struct McpGovernanceEnforcer::RateWindows {
    // Timestamps are appended as calls are admitted and removed from the front. The span is stored
    // beside them so that the sweep can expire a window without knowing which policy or metadata
    // set it.
    struct Window {
        std::deque<__int128> timestamps;
        std::int64_t window_seconds = 60;
    };
    // The map keys contain caller-supplied text, so the hash is seeded at random for each
    // enforcer; which bucket a key lands in cannot be worked out from its text alone.
    struct KeyHash {
        std::uint64_t k0, k1;
        std::size_t operator()(const std::string& key) const {
            base::SipHasher13 h(k0, k1);
            h.write(key);
            return static_cast<std::size_t>(h.finish());
        }
    };
    std::mutex mutex;
    std::unordered_map<std::string, Window, KeyHash> windows;
    std::uint64_t calls_since_sweep = 0;

    RateWindows() : windows(0, seeded()) {}
    static KeyHash seeded() {
        std::uint8_t bytes[16];
        base::os_random(bytes);
        // The first eight random bytes fill k0 and the other eight fill k1.
        std::uint64_t k0 = 0, k1 = 0;
        for (int i = 0; i < 8; ++i) {
            k0 = (k0 << 8) | bytes[i];
            k1 = (k1 << 8) | bytes[8 + i];
        }
        return KeyHash{k0, k1};
    }
};

// Takes the configuration as it is; create validates it before calling this.
McpGovernanceEnforcer::McpGovernanceEnforcer(McpGovernanceConfig config)
    : config_(std::move(config)), rate_(std::make_unique<RateWindows>()) {}

base::Result<std::shared_ptr<McpGovernanceEnforcer>, std::string> McpGovernanceEnforcer::create(
    McpGovernanceConfig config) {
    // Validation hands back a message only on failure. The message is quoted and escaped before it
    // goes into the error text.
    if (auto bad = config.validate()) {
        std::string quoted;
        base::append_debug_quoted(quoted, *bad);
        return base::unexpected(fmt::format(
            "McpGovernanceConfig::validate failed \u2014 fix the config before constructing the enforcer: {}", quoted));
    }
    return std::shared_ptr<McpGovernanceEnforcer>(new McpGovernanceEnforcer(std::move(config)));
}

// Takes the verdict reached so far and returns it unchanged, or replaces it with a "blocked" one
// when the window is full. Time is read from ctx.timestamp, not from the clock, so the windows
// follow the times the contexts carry.
GovernanceDecision McpGovernanceEnforcer::apply_rate_limit(const McpActionContext& ctx,
                                                           std::optional<std::uint32_t> policy_limit,
                                                           GovernanceDecision provisional) {
    // A limit that arrives with the call's metadata as "rate_limit". It counts only if both of its
    // numbers are usable; otherwise it is ignored as a whole and the policy limit, if any, stands
    // alone.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> envelope;
    if (ctx.metadata.kind() == Kind::Object) {
        const JsonValue* rl = ctx.metadata.find("rate_limit");
        if (rl != nullptr && rl->kind() == Kind::Object) {
            // Accepts unsigned integers above zero. Zero, fractions and strings are treated as
            // absent, which also keeps a zero window out of the division below.
            auto positive = [](const JsonValue* v) -> std::optional<std::uint64_t> {
                if (v == nullptr || v->kind() != Kind::Number) return std::nullopt;
                const Number& n = v->as_number();
                if (n.kind == Number::Kind::U64 && n.u > 0) return n.u;
                return std::nullopt;
            };
            auto m = positive(rl->find("max_count"));
            auto w = positive(rl->find("window_seconds"));
            if (m && w) envelope = std::pair{*m, *w};
        }
    }
    std::uint64_t max_count = 0;
    std::uint64_t window = 0;
    if (policy_limit && envelope) {
        // With two limits the lower rate per second wins, and a tie goes to the policy. A policy
        // of 60 per minute is 1.0; against 10 calls in 5 s (2.0) the policy applies, against 100
        // calls in 3600 s (about 0.028) the envelope does.
        const double p = static_cast<double>(*policy_limit) / 60.0;
        const double e = static_cast<double>(envelope->first) / static_cast<double>(envelope->second);
        if (p <= e) max_count = *policy_limit, window = 60;
        else max_count = envelope->first, window = envelope->second;
    } else if (policy_limit) {
        max_count = *policy_limit, window = 60;
    } else if (envelope) {
        max_count = envelope->first, window = envelope->second;
    } else {
        return provisional;
    }
    // A window longer than any representable span reaches back to the
    // beginning of time: every counted call stays inside it.
    const std::int64_t window_s = window > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / kNanosPerSecond)
                                      ? std::numeric_limits<std::int64_t>::max() / kNanosPerSecond
                                      : static_cast<std::int64_t>(window);
    const __int128 now = as_nanos(ctx.timestamp);
    // Stamps at or before the cutoff have expired. With a 60 s window, a call made at second 0 no
    // longer counts at second 60. The 128-bit arithmetic leaves room for the longest window to be
    // subtracted without overflow.
    const __int128 cutoff = now - static_cast<__int128>(window_s) * kNanosPerSecond;
    const std::string tenant = context_tenant(ctx.metadata).value_or("");
    std::string key;
    key.reserve(tenant.size() + ctx.agent_id.size() + ctx.tool_name.size() + 16);
    // The length prefixes keep different tenant and caller pairs from producing the same key when
    // their text contains the separators. Tenant "t1", caller "bot" and tool "read" give
    // "2:t1|3:bot|read"; no tenant gives "0:|" at the start. The tool comes last and needs no
    // length.
    key += fmt::format("{}:{}|{}:{}|{}", tenant.size(), tenant, ctx.agent_id.size(), ctx.agent_id, ctx.tool_name);

    // Held to the end of the function, so that counting the window and adding to it are one step.
    // Otherwise two concurrent calls could both take the last free place.
    std::lock_guard lock(rate_->mutex);
    // Windows are otherwise trimmed only when their own key is used again, so idle keys would pile
    // up. The sweep needs both at least 256 calls since the last one and more than 1024 windows,
    // which spreads the cost of the full scan.
    if (++rate_->calls_since_sweep >= 256 && rate_->windows.size() > 1024) {
        for (auto it = rate_->windows.begin(); it != rate_->windows.end();) {
            // Each window is expired by its own span; using the current call's cutoff could drop
            // stamps that still count in a longer window.
            const __int128 own_cutoff = now - static_cast<__int128>(it->second.window_seconds) * kNanosPerSecond;
            auto& ts = it->second.timestamps;
            while (!ts.empty() && ts.front() <= own_cutoff) ts.pop_front();
            it = ts.empty() ? rate_->windows.erase(it) : std::next(it);
        }
        rate_->calls_since_sweep = 0;
    }
    // Creates an empty window for a new key. The lookup comes after the sweep, which could
    // otherwise erase the entry this reference points to.
    auto& w = rate_->windows[key];
    w.window_seconds = window_s;
    while (!w.timestamps.empty() && w.timestamps.front() <= cutoff) w.timestamps.pop_front();
    // With a limit of 3, three stamps inside the window block the fourth call. The blocked call is
    // not recorded, so repeated attempts do not prolong the block.
    if (w.timestamps.size() >= max_count) {
        GovernanceDecision blocked;
        blocked.level = "blocked";
        blocked.reason = fmt::format("rate limit exceeded: {} invocations within {}s window for tool '{}' (Layer 5)",
                                     max_count, window, ctx.tool_name);
        blocked.tool_name = ctx.tool_name;
        blocked.agent_id = ctx.agent_id;
        blocked.timestamp = ctx.timestamp;
        // The fresh decision keeps the policy snapshot and coverage flag of the provisional one,
        // so the refusal still shows which policy applied.
        blocked.policy_snapshot = std::move(provisional.policy_snapshot);
        blocked.policy_not_configured = provisional.policy_not_configured;
        return blocked;
    }
    w.timestamps.push_back(now);
    return provisional;
}

// The lambda holds the ordered checks and may return at any layer; the steps after it run for
// every outcome, so an early refusal is audited too. Submitting to the review queue comes before
// the audit entry is written.
GovernanceDecision McpGovernanceEnforcer::check_tool_call(const McpActionContext& ctx) {
    auto decide = [&]() -> GovernanceDecision {
        GovernanceDecision d;
        d.tool_name = ctx.tool_name;
        d.agent_id = ctx.agent_id;
        d.timestamp = ctx.timestamp;
        // A refusal without a snapshot is marked as having no configured policy. That covers the
        // caller, tenant and registration layers, which run before a policy has been found.
        auto block = [&](std::string reason, std::optional<JsonValue> snapshot = std::nullopt) {
            d.level = "blocked";
            d.reason = std::move(reason);
            d.policy_not_configured = !snapshot.has_value();
            d.policy_snapshot = std::move(snapshot);
            return d;
        };
        // Layer 1: RBAC.
        if (!config_.caller_allow_list.empty()) {
            // An empty list skips this layer. Once any caller is listed, an unlisted one is
            // refused, and a listed one may use only the tools named for it.
            auto it = config_.caller_allow_list.find(ctx.agent_id);
            if (it == config_.caller_allow_list.end()) {
                return block("caller is not registered in caller_allow_list (Layer 1 \u2014 RBAC default-deny)");
            }
            if (it->second.find(ctx.tool_name) == it->second.end()) {
                return block("caller has no grant for this tool (Layer 1 \u2014 RBAC default-deny)");
            }
        }
        // Layer 1t: tenant isolation.
        if (auto refused = tenant_check(config_, context_tenant(ctx.metadata), ctx.tool_name)) {
            return block(std::move(*refused));
        }
        // Layer 1.5: registration.
        auto found = config_.tool_policies.find(ctx.tool_name);
        // Under default-allow the return here skips the cost, argument, clearance, rate and
        // approval steps, which all belong to a tool policy. The caller and tenant checks above
        // have already been applied.
        if (found == config_.tool_policies.end()) {
            if (config_.default_policy == DefaultPolicy::Allow) {
                d.level = "auto_approved";
                d.reason = "tool is not registered \u2014 default-allow policy (un-governed)";
                d.policy_not_configured = true;
                d.metadata = make_object({{"policy_coverage", json_string("not_configured")}});
                return d;
            }
            return block("tool is not registered \u2014 default-deny policy (Layer 1.5)");
        }
        const McpToolPolicy& policy = found->second;
        JsonValue snapshot = policy.snapshot();
        // Layer 3: cost sanity.
        if (ctx.cost_estimate) {
            // This has to come before the comparisons: NaN compares false with everything, so it
            // would pass both the negative test and the max_cost test.
            if (!std::isfinite(*ctx.cost_estimate)) return block("cost_estimate is not finite \u2014 fail-closed (Layer 3)", snapshot);
            if (*ctx.cost_estimate < 0) return block("cost_estimate is negative \u2014 fail-closed (Layer 3)", snapshot);
        }
        // Argument names.
        const auto names = arg_names(ctx.args);
        // An empty list means no rule. binary_search needs denied_args in ascending order. All the
        // offending names are collected so that the message lists them together.
        if (!policy.denied_args.empty()) {
            std::vector<std::string> hit;
            for (const auto& n : names) {
                if (std::binary_search(policy.denied_args.begin(), policy.denied_args.end(), n)) hit.push_back(n);
            }
            if (!hit.empty()) return block(fmt::format("arguments {} are denied by tool policy", name_list(hit)), snapshot);
        }
        // This applies in addition to the denied list, so a name that stands in both is already
        // refused above. binary_search needs this list sorted as well.
        if (!policy.allowed_args.empty()) {
            std::vector<std::string> outside;
            for (const auto& n : names) {
                if (!std::binary_search(policy.allowed_args.begin(), policy.allowed_args.end(), n)) outside.push_back(n);
            }
            if (!outside.empty()) {
                return block(fmt::format("arguments {} are not in the allowed-args set", name_list(outside)), snapshot);
            }
        }
        // Layer 2: clearance.
        if (policy.clearance_required) {
            // An unknown level on either side refuses the call. Equal ranks pass: a "confidential"
            // caller (2) meets "restricted" (1) and "confidential", but not "secret" (3).
            auto required = clearance_rank(*policy.clearance_required);
            if (!required) return block("policy clearance_required is not a recognized level \u2014 fail-closed (Layer 2)", snapshot);
            auto held = metadata_text(ctx.metadata, "caller_clearance");
            if (!held) return block("metadata.caller_clearance not supplied \u2014 fail-closed (Layer 2)", snapshot);
            auto rank = clearance_rank(*held);
            if (!rank) return block("metadata.caller_clearance is not a recognized level \u2014 fail-closed (Layer 2)", snapshot);
            if (*rank < *required) {
                return block(fmt::format("caller clearance '{}' is below required '{}'", *held, *policy.clearance_required),
                             snapshot);
            }
        }
        // Layer 3: spending limit.
        d.level = "auto_approved";
        d.reason = "tool call within all governance constraints";
        // Without an estimate or without a max_cost there is nothing to compare, and the call
        // stays auto-approved.
        if (ctx.cost_estimate && policy.max_cost) {
            const double cost = *ctx.cost_estimate;
            const double limit = *policy.max_cost;
            if (!std::isfinite(limit)) return block("policy max_cost is non-finite \u2014 fail-closed (Layer 3)", snapshot);
            if (cost > limit) return block(fmt::format("cost_estimate ${:.2f} exceeds max_cost ${:.2f}", cost, limit), snapshot);
            // Flagged calls are still allowed. With a limit of 10, a cost of 8 is auto-approved,
            // 8.01 to 10 is flagged and 10.01 was blocked above. A limit of 0 admits only a zero
            // cost and never flags it.
            if (limit > 0 && cost > 0.8 * limit) {
                d.level = "flagged";
                d.reason = fmt::format("cost_estimate ${:.2f} is within 20% of max_cost ${:.2f}", cost, limit);
            }
        }
        d.policy_snapshot = std::move(snapshot);
        d.policy_not_configured = false;
        // Layer 5: rate limit.
        d = apply_rate_limit(ctx, policy.rate_limit, std::move(d));
        // Layer 6: approval.
        if (policy.requires_approval && d.allowed()) {
            // Reached only by calls that passed the rate limit, so a held call has already used a
            // place in its window. The reason is built first because it quotes the level that the
            // next assignment replaces.
            d.reason = fmt::format(
                "tool '{}' requires human approval before it may run (Layer 6 \u2014 held); the prior verdict was '{}'",
                ctx.tool_name, d.level);
            d.level = "held";
        }
        return d;
    };
    GovernanceDecision d = decide();
    if (d.allowed() && d.policy_not_configured) {
        // The default-allow branch has already set this key, so here it is found and rewritten.
        // The append serves an allowed, uncovered decision that arrives without it, so that the
        // marker does not depend on each branch above.
        if (d.metadata.kind() != Kind::Object) d.metadata = JsonValue::object({});
        JsonValue::Object& o = d.metadata.as_object();
        bool present = false;
        for (auto& [k, v] : o) {
            if (k == "policy_coverage") v = json_string("not_configured"), present = true;
        }
        if (!present) {
            o.emplace_back("policy_coverage", json_string("not_configured"));
            to_map_form(d.metadata);
        }
    }
    if (d.level == "held") {
        // With no queue attached the decision stays "held"; the event warns that nobody will be
        // asked to approve it.
        if (review_queue_) {
            review_queue_->submit(d, ctx);
        } else {
            VANTIRO_EVENT(diag::Level::Warn, "vantiro_mcp::governance::enforcer", "mcp.governance.held_with_no_review_queue",
                          diag::str("tool", ctx.tool_name));
        }
    }
    if (config_.audit_enabled) {
        McpAuditEntry entry{ctx.tool_name, ctx.agent_id, d.level, d.reason, d.timestamp, ctx.cost_estimate, {}};
        JsonValue::Object meta;
        JsonValue::Array keys;
        for (auto& n : arg_names(ctx.args)) keys.push_back(json_string(std::move(n)));
        // Only the argument names are recorded, not their values. The caller's metadata is added
        // after them with its values, so anything placed there ends up in the audit log.
        meta.emplace_back("args_keys", JsonValue::array(std::move(keys)));
        if (ctx.metadata.kind() == Kind::Object) {
            for (const auto& [k, v] : ctx.metadata.as_object()) meta.emplace_back(k, v);
        }
        entry.metadata = JsonValue::object(std::move(meta));
        to_map_form(entry.metadata);
        append_audit(std::move(entry));
    }
    return d;
}

// Applies only the tenant layer, with the URI standing in the tool name field. The caller is
// recorded but not checked, and the time comes from the system clock because there is no action
// context.
GovernanceDecision McpGovernanceEnforcer::check_resource_access(std::string_view uri, std::string_view caller,
                                                                const std::optional<std::string>& tenant) {
    GovernanceDecision d;
    d.tool_name = uri;
    d.agent_id = caller;
    d.timestamp = now_utc();
    if (auto refused = tenant_check(config_, tenant, uri)) {
        d.level = "blocked";
        d.reason = std::move(*refused);
    } else {
        d.level = "auto_approved";
        d.reason = "resource access within tenant scope";
    }
    // No tenant grants means that nothing governed this access, so an allowed result carries the
    // same coverage marker as an unregistered tool.
    d.policy_not_configured = config_.tenant_grants.empty();
    if (d.allowed() && d.policy_not_configured) d.metadata = make_object({{"policy_coverage", json_string("not_configured")}});
    if (config_.audit_enabled) {
        append_audit({d.tool_name, d.agent_id, d.level, d.reason, d.timestamp, std::nullopt, JsonValue::null()});
    }
    return d;
}

void McpGovernanceEnforcer::append_audit(McpAuditEntry entry) {
    std::lock_guard lock(audit_mutex_);
    // Makes room by dropping the oldest entry first, so the log keeps the most recent ones. With a
    // maximum of 3, the fourth entry pushes out the first.
    if (audit_.size() >= config_.max_audit_entries) audit_.pop_front();
    audit_.push_back(std::move(entry));
}

// Returns a copy made under the lock, so the caller can go through it while other calls keep
// adding entries.
std::vector<McpAuditEntry> McpGovernanceEnforcer::audit_entries() const {
    std::lock_guard lock(audit_mutex_);
    return {audit_.begin(), audit_.end()};
}

std::size_t McpGovernanceEnforcer::audit_len() const {
    std::lock_guard lock(audit_mutex_);
    return audit_.size();
}

// Gives other source files the file-local clock function, so their times are split into seconds
// and nanoseconds in the same way as those made here.
base::DateTime governance_now() { return now_utc(); }

}  // namespace vantiro::mcp
