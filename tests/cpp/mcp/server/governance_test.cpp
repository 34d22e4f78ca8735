// Tool policies, the governance configuration, the enforcer's ladder, its
// rate limiter and its audit log.
#include <gtest/gtest.h>

#include <cmath>

#include "mcp/governance/enforcer.hpp"
#include "test_server.hpp"

namespace vantiro::mcp {
namespace {

using testing::json;

// Starts from a default-constructed policy and sets just the name, so a test spells out only the
// limits it is about. The name must equal the key the policy is stored under in tool_policies,
// which with() further down takes care of.
McpToolPolicy policy(std::string name) {
    McpToolPolicy p;
    p.tool_name = std::move(name);
    return p;
}

TEST(McpToolPolicy, JsonFormLeavesDefaultsOut) {
    auto p = policy("search");
    EXPECT_EQ(json_text(p.to_json_value()), R"({"tool_name":"search"})");
    p.requires_approval = true;
    p.rate_limit = 10;
    EXPECT_EQ(json_text(p.to_json_value()), R"({"rate_limit":10,"requires_approval":true,"tool_name":"search"})");
    // normalise() sorts and drops duplicates: b, a, b becomes a, b. The array row in the table
    // below comes out sorted as well, with no such call in the test.
    p.allowed_args = {"b", "a", "b"};
    p.normalise();
    EXPECT_EQ(p.allowed_args, (std::vector<std::string>{"a", "b"}));

    struct Case {
        std::string text;
        std::string outcome;  // the error, or the policy's JSON form
    };
    // Rows that parse are written back out, so they show what reading drops: a null max_cost and
    // the unknown key extra vanish, and the integer 5 returns as 5.0. The last row gives the
    // fields by position, eight values with the name first and allowed_args second.
    const Case cases[] = {
        {R"({"tool_name":"t","max_cost":5})", R"({"max_cost":5.0,"tool_name":"t"})"},
        {R"({"tool_name":"t","max_cost":null,"extra":1})", R"({"tool_name":"t"})"},
        {R"({"tool_name":"t","max_cost":-1})", "max_cost must be non-negative, got -1.0"},
        {R"({"tool_name":"t","rate_limit":0})", "rate_limit must be >= 1, got 0"},
        {R"({"tool_name":""})", "tool_name must not be empty"},
        {R"(["t",["b","a"],[],null,null,null,"",false])", R"({"allowed_args":["a","b"],"tool_name":"t"})"},
    };
    for (const auto& k : cases) {
        auto r = read_tool_policy(k.text);
        // A refused text yields its error and an accepted one its JSON form, so a single string
        // column serves both kinds of row.
        EXPECT_EQ(r ? json_text(r->to_json_value()) : r.error(), k.outcome) << k.text;
    }
    // Only the refusal matters here, not its wording: no name, a rate_limit that is negative or
    // fractional, null for a list (though max_cost takes null), a repeated key, and arrays of
    // three or nine values where eight are expected.
    for (std::string_view refused : {R"({})", R"({"tool_name":"t","rate_limit":-1})", R"({"tool_name":"t","allowed_args":null})",
                                     R"({"tool_name":"t","tool_name":"u"})", R"({"tool_name":"t","rate_limit":1.5})",
                                     R"(["t",[],[]])", R"(["t",[],[],null,null,null,"",false,1])"}) {
        EXPECT_FALSE(read_tool_policy(refused)) << refused;
    }
    EXPECT_NE(read_tool_policy("{}").error().find("missing field `tool_name`"), std::string::npos);
    // JSON has no NaN, so this check is reached by setting the field directly. NaN compares false
    // with every number, so a plain "below zero" test would let it through; finiteness needs its
    // own check.
    auto nan = policy("t");
    nan.max_cost = std::nan("");
    EXPECT_EQ(nan.validate(), "max_cost must be finite, got NaN");
    // Small numbers print with an unpadded exponent, -1e-5, where printf's %g would give -1e-05.
    nan.max_cost = -1e-5;
    EXPECT_EQ(nan.validate(), "max_cost must be non-negative, got -1e-5");
}

TEST(McpGovernanceConfig, ValidatesInOrder) {
    McpGovernanceConfig c;
    c.tool_policies.emplace("search", policy("lookup"));
    EXPECT_EQ(c.validate(), "tool_policies key 'search' does not match policy.tool_name 'lookup'");
    // The key mismatch from above is still in c, so getting this message instead proves that the
    // entry limit is checked first.
    c.max_audit_entries = 0;
    EXPECT_EQ(c.validate(), "max_audit_entries must be >= 1");
    // create() runs validate() and quotes its text inside its own error, so a bad configuration
    // never yields an enforcer.
    auto refused = McpGovernanceEnforcer::create(c);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "McpGovernanceConfig::validate failed \u2014 fix the config before constructing the enforcer: \"max_audit_entries must be >= 1\"");
    // Unlike a policy, the configuration writes its defaults out. An empty one denies tools that
    // have no policy.
    EXPECT_EQ(json_text(McpGovernanceConfig{}.to_json_value()),
              R"({"audit_enabled":true,"caller_allow_list":{},"default_policy":"DENY","max_audit_entries":10000,"tool_policies":{}})");
}

// An enforcer plus one ready call context. Tests edit ctx between calls to check(), while the
// enforcer keeps its rate counts and audit log from one call to the next.
struct Ladder {
    std::shared_ptr<McpGovernanceEnforcer> enforcer;
    McpActionContext ctx;

    // The result of create() is dereferenced unchecked, so the configuration passed in must be
    // valid.
    explicit Ladder(McpGovernanceConfig config) : enforcer(*McpGovernanceEnforcer::create(std::move(config))) {
        ctx.tool_name = "t";
        ctx.agent_id = "alice";
        // This is 2023-11-14T22:13:20 UTC, the time the JSON assertions below expect. The rate
        // limiter goes by this stamp, so time stands still until a test changes it.
        ctx.timestamp = base::DateTime{1'700'000'000, 0};
    }
    GovernanceDecision check() { return enforcer->check_tool_call(ctx); }
};

// Stores the policy under its own tool_name, as validate() demands. caller_allow_list stays empty,
// which lets alice through without a grant.
McpGovernanceConfig with(McpToolPolicy p) {
    McpGovernanceConfig c;
    c.tool_policies.emplace(p.tool_name, p);
    return c;
}

TEST(McpGovernanceEnforcer, EachLayerNamesItsReason) {
    {
        // With no policy for "t", default_policy alone decides. The metadata then marks the
        // approval as one that no policy covered.
        McpGovernanceConfig c;
        c.default_policy = DefaultPolicy::Allow;
        Ladder l(c);
        auto d = l.check();
        EXPECT_EQ(d.level, "auto_approved");
        EXPECT_EQ(d.reason, "tool is not registered \u2014 default-allow policy (un-governed)");
        EXPECT_EQ(json_text(d.metadata), R"({"policy_coverage":"not_configured"})");
        EXPECT_EQ(Ladder(McpGovernanceConfig{}).check().reason, "tool is not registered \u2014 default-deny policy (Layer 1.5)");
    }
    auto governed = policy("t");
    governed.max_cost = 10;
    governed.denied_args = {"b"};
    governed.allowed_args = {"a"};
    governed.clearance_required = "confidential";
    struct Case {
        std::string args;
        std::optional<double> cost;
        std::string metadata;
        std::string level;
        std::string reason;
    };
    // Rows that break several rules show which one answers. In the first, b is denied and c
    // unlisted, and the denial wins. The NaN and -1 rows also lack a clearance, yet the cost is
    // named, so that check runs first despite its higher layer number. For a max_cost of 10, a
    // cost of 8 passes unflagged, 10 is flagged and 10.01 is blocked; with no estimate, the cost
    // limit does not apply.
    const Case cases[] = {
        {R"({"b":1,"c":2})", 1, R"({"caller_clearance":"secret"})", "blocked", R"(arguments ["b"] are denied by tool policy)"},
        {R"({"a":1,"c":2})", 1, R"({"caller_clearance":"secret"})", "blocked", R"(arguments ["c"] are not in the allowed-args set)"},
        {"[1]", std::nan(""), "null", "blocked", "cost_estimate is not finite \u2014 fail-closed (Layer 3)"},
        {"null", -1, "null", "blocked", "cost_estimate is negative \u2014 fail-closed (Layer 3)"},
        {"null", 1, "null", "blocked", "metadata.caller_clearance not supplied \u2014 fail-closed (Layer 2)"},
        {"null", 1, R"({"caller_clearance":"Secret"})", "blocked", "metadata.caller_clearance is not a recognized level \u2014 fail-closed (Layer 2)"},
        {"null", 1, R"({"caller_clearance":"public"})", "blocked", "caller clearance 'public' is below required 'confidential'"},
        {"null", 10.01, R"({"caller_clearance":"secret"})", "blocked", "cost_estimate $10.01 exceeds max_cost $10.00"},
        {"null", 10, R"({"caller_clearance":"secret"})", "flagged", "cost_estimate $10.00 is within 20% of max_cost $10.00"},
        {"null", 8, R"({"caller_clearance":"secret"})", "auto_approved", "tool call within all governance constraints"},
        {"null", std::nullopt, R"({"caller_clearance":"confidential"})", "auto_approved", "tool call within all governance constraints"},
    };
    // One enforcer serves the whole table. The policy sets no rate_limit, so early rows cannot use
    // up a count that later ones need.
    Ladder l(with(governed));
    for (const auto& k : cases) {
        l.ctx.args = json(k.args);
        l.ctx.cost_estimate = k.cost;
        l.ctx.metadata = json(k.metadata);
        auto d = l.check();
        EXPECT_EQ(d.level, k.level) << k.reason;
        EXPECT_EQ(d.reason, k.reason);
        EXPECT_TRUE(d.policy_snapshot.has_value());
    }
    // ctx still holds the last row. The snapshot spells out defaults such as the null rate_limit
    // and the empty description, which the policy's own JSON form omits.
    EXPECT_EQ(json_text(*l.check().policy_snapshot),
              R"({"allowed_args":["a"],"clearance_required":"confidential","denied_args":["b"],"description":"","max_cost":10.0,"rate_limit":null,"tool_name":"t"})");

    // Level names are case-sensitive. create() accepts the unknown level, and each call is then
    // blocked instead of running as if no clearance were required.
    auto bad_level = policy("t");
    bad_level.clearance_required = "Secret";
    EXPECT_EQ(Ladder(with(bad_level)).check().reason, "policy clearance_required is not a recognized level \u2014 fail-closed (Layer 2)");
    // A max_cost of 0 admits only free calls: 0 is approved, without the near-limit flag that 10
    // of 10 gets above, and 0.01 is over the limit.
    auto free = policy("t");
    free.max_cost = 0;
    Ladder zero(with(free));
    zero.ctx.cost_estimate = 0;
    EXPECT_EQ(zero.check().level, "auto_approved");
    zero.ctx.cost_estimate = 0.01;
    EXPECT_EQ(zero.check().level, "blocked");
}

TEST(McpGovernanceEnforcer, CallersTenantsAndHeldCalls) {
    McpGovernanceConfig c = with(policy("t"));
    // Once the allow list has entries, a caller missing from it is refused. bob is listed with no
    // grants, so his refusal differs from carol's. Tenant grants hold tool names and resource URIs
    // side by side.
    c.caller_allow_list = {{"alice", {"t"}}, {"bob", {}}};
    c.tenant_grants = {{"t1", {"t", "mem://a"}}};
    Ladder l(c);
    struct Case {
        std::string agent;
        std::string metadata;
        std::string reason;
    };
    // carol and bob send no tenant either, yet get the caller's refusal, so that check comes
    // before the tenant's. Tenant ids are trimmed: three spaces count as absent, and " t1 "
    // matches t1.
    const Case cases[] = {
        {"carol", "null", "caller is not registered in caller_allow_list (Layer 1 \u2014 RBAC default-deny)"},
        {"bob", "null", "caller has no grant for this tool (Layer 1 \u2014 RBAC default-deny)"},
        {"alice", R"({"tenant_id":"   "})", "tenant context absent \u2014 fail-closed (Layer 1t \u2014 tenant isolation)"},
        {"alice", R"({"tenant_id":"t9"})", "caller tenant is not recognized (Layer 1t \u2014 tenant isolation)"},
        {"alice", R"({"tenant_id":" t1 "})", "tool call within all governance constraints"},
    };
    for (const auto& k : cases) {
        l.ctx.agent_id = k.agent;
        l.ctx.metadata = json(k.metadata);
        EXPECT_EQ(l.check().reason, k.reason);
    }
    EXPECT_EQ(l.enforcer->check_resource_access("mem://b", "alice", "t1").reason,
              "caller tenant is not authorized for this resource (Layer 1t \u2014 tenant isolation)");
    // alice's own list names only the tool "t", so for a resource the tenant's grant is enough
    // here.
    EXPECT_EQ(l.enforcer->check_resource_access("mem://a", "alice", "t1").level, "auto_approved");

    auto approval = policy("t");
    approval.requires_approval = true;
    approval.max_cost = 10;
    approval.rate_limit = 1;
    Ladder held(with(approval));
    testing::GlobalCapture capture;
    // 9 is within 20% of 10, so the cost check says flagged first. The approval step then turns
    // that into held, and the reason keeps the earlier verdict.
    held.ctx.cost_estimate = 9;
    auto d = held.check();
    EXPECT_EQ(d.level, "held");
    EXPECT_EQ(d.reason, "tool 't' requires human approval before it may run (Layer 6 \u2014 held); the prior verdict was 'flagged'");
    EXPECT_FALSE(d.allowed());
    EXPECT_EQ(capture.events_with_message("mcp.governance.held_with_no_review_queue").size(), 1u);
    // The held call counted against the rate limit.
    EXPECT_EQ(held.check().reason, "rate limit exceeded: 1 invocations within 60s window for tool 't' (Layer 5)");
    // The decision writes its UTC offset as +00:00, while an audit entry writes the same moment
    // with Z.
    auto j = json_text(d.to_json_value());
    EXPECT_NE(j.find(R"("timestamp":"2023-11-14T22:13:20+00:00")"), std::string::npos) << j;
    EXPECT_NE(j.find(R"("allowed":false)"), std::string::npos);
}

TEST(McpGovernanceEnforcer, RateLimitsOnAFixedClock) {
    auto limited = policy("t");
    limited.rate_limit = 2;
    Ladder l(with(limited));
    // Places a call at a chosen second, so a minute passes without sleeping. Leaving metadata out
    // resets it to null, which keeps one call's tenant from carrying over to the next.
    auto at = [&](std::int64_t secs, std::string metadata = "null") {
        l.ctx.timestamp = base::DateTime{1'000 + secs, 0};
        l.ctx.metadata = json(metadata);
        return l.check();
    };
    EXPECT_EQ(at(0).level, "auto_approved");
    EXPECT_EQ(at(1).level, "auto_approved");
    EXPECT_EQ(at(2).reason, "rate limit exceeded: 2 invocations within 60s window for tool 't' (Layer 5)");
    EXPECT_EQ(at(2, R"({"tenant_id":"other"})").level, "auto_approved");  // own count per tenant
    EXPECT_EQ(at(3, R"({"tenant_id":"  "})").level, "blocked");            // blank tenant = no tenant
    // At second 60 the call from second 0 is exactly 60 seconds old and no longer counts, leaving
    // the one from second 1. The refused calls at 2 and 3 were not counted, or the window would
    // still be full.
    EXPECT_EQ(at(60).level, "auto_approved");  // the first call has left the window

    // An envelope may tighten the policy, never widen it; bad ones are ignored.
    auto per_second = policy("u");
    per_second.rate_limit = 60;
    Ladder e(with(per_second));
    e.ctx.tool_name = "u";
    auto call = [&](std::int64_t secs, std::string metadata) {
        e.ctx.timestamp = base::DateTime{5'000 + secs, 0};
        e.ctx.agent_id = metadata;  // a count of its own per case
        e.ctx.metadata = json(metadata);
        return e.check().level;
    };
    // One call per 10 seconds: the second comes 5 seconds after the first and is blocked, though
    // the policy alone would allow 60 a minute.
    const std::string tight = R"({"rate_limit":{"max_count":1,"window_seconds":10}})";
    EXPECT_EQ(call(0, tight), "auto_approved");
    EXPECT_EQ(call(5, tight), "blocked");
    // The envelope asks for 120 a minute, but the 61st call in the same second is refused, so the
    // policy's 60 still holds.
    const std::string wide = R"({"rate_limit":{"max_count":120,"window_seconds":60}})";
    for (int i = 0; i < 60; ++i) EXPECT_EQ(call(0, wide), "auto_approved");
    EXPECT_EQ(call(0, wide), "blocked");
    // A zero-length window and a fractional count are passed over, not turned into a refusal, and
    // the policy's 60 a minute applies.
    for (std::string bad : {R"({"rate_limit":{"max_count":1,"window_seconds":0}})", R"({"rate_limit":{"max_count":2.5,"window_seconds":10}})"}) {
        EXPECT_EQ(call(0, bad), "auto_approved");
        EXPECT_EQ(call(0, bad), "auto_approved");
    }
}

TEST(McpGovernanceEnforcer, AuditLogIsBounded) {
    auto c = with(policy("t"));
    c.max_audit_entries = 2;
    Ladder l(c);
    // Three calls go into a log of two: the oldest entry falls out, and the rest are returned
    // oldest first.
    for (const char* agent : {"a", "b", "c"}) {
        l.ctx.agent_id = agent;
        l.check();
    }
    auto entries = l.enforcer->audit_entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].agent_id, "b");
    EXPECT_EQ(entries[1].agent_id, "c");
    // The log adds argument names under args_keys, but metadata that already has that key keeps
    // its own value, so "mine" stays and the real names do not appear.
    l.ctx.args = json(R"({"y":1,"x":2})");
    l.ctx.metadata = json(R"({"args_keys":"mine","k":1})");
    l.check();
    EXPECT_EQ(json_text(l.enforcer->audit_entries().back().metadata), R"({"args_keys":"mine","k":1})");
    // With null metadata the entry gets an object holding just the argument names, sorted. Their
    // values, 1 and 2, stay out of the log.
    l.ctx.metadata = JsonValue::null();
    l.check();
    EXPECT_EQ(json_text(l.enforcer->audit_entries().back().to_json_value()),
              R"({"agent_id":"c","cost_estimate":null,"decision":"auto_approved","metadata":{"args_keys":["x","y"]},"reason":"tool call within all governance constraints","timestamp":"2023-11-14T22:13:20Z","tool_name":"t"})");

    c.audit_enabled = false;
    Ladder silent(c);
    silent.check();
    EXPECT_EQ(silent.enforcer->audit_len(), 0u);
}

}  // namespace
}  // namespace vantiro::mcp
