// Tool permissions, the caller-identity gate and the Host/Origin decisions.
#include <gtest/gtest.h>

#include "mcp/server/origin_allow_list.hpp"
#include "test_server.hpp"

namespace vantiro::mcp {
namespace {

using testing::json;
using testing::reply;
using testing::TestHandler;

// A tool is refused unless a scope held by the caller lists it, so an empty table refuses
// everything.
TEST(PermissionManager, FailsClosedAndMatchesExactly) {
    PermissionManager pm;
    EXPECT_FALSE(pm.is_allowed({"docs:read"}, "search_documents"));
    EXPECT_EQ(pm.scope_count(), 0u);
    pm.register_tool("docs:read", "search_documents");
    // Registering the same pair again has no effect, and the tool is still listed once below.
    pm.register_tool("docs:read", "search_documents");
    // An empty tool list still creates the scope, which is why the count becomes 2.
    pm.register_many("docs:write", {});
    EXPECT_EQ(pm.scope_count(), 2u);
    EXPECT_EQ(pm.tools_for_scope("docs:read"), std::vector<std::string>{"search_documents"});
    // One matching scope is enough, and an unknown scope beside it does no harm.
    EXPECT_TRUE(pm.is_allowed({"unknown", "docs:read"}, "search_documents"));
    EXPECT_FALSE(pm.is_allowed({"docs:read"}, "create_document"));
    // Scopes are compared case-sensitively, so "Docs:read" does not match "docs:read".
    EXPECT_FALSE(pm.is_allowed({"Docs:read"}, "search_documents"));
    EXPECT_FALSE(pm.is_allowed({}, "search_documents"));
    PermissionManager shared = pm;  // copies share the table
    // Clearing through the copy empties the original as well. Code that passes a manager by value
    // therefore hands over the live table, not a snapshot.
    shared.clear();
    EXPECT_FALSE(pm.is_allowed({"docs:read"}, "search_documents"));
    EXPECT_EQ(pm.scope_count(), 0u);
    EXPECT_EQ((PermissionDenied{"t", 2}.to_string()), "permission denied for tool 't' (scope_count=2)");
}

// Scopes come from the verified caller when there is one. Without one, they are read from the
// request, and only if self-asserted callers are enabled.
TEST(PermissionManager, AuthorizesByVerifiedOrSelfAssertedScopes) {
    PermissionManager pm;
    pm.register_tool("s", "t");
    using K = PermissionOutcome::Kind;
    const CallerIdentity no_scopes{"alice", {}, {}, {}, {}};
    const CallerIdentity granted{"alice", {"s"}, {}, {}, {}};
    struct Case {
        const PermissionManager* manager;
        const CallerIdentity* caller;
        std::string params;
        bool self;
        K expected;
        // Number of scopes the caller presented. It is compared only for Denied outcomes, so the
        // zeros in other rows are placeholders.
        std::uint64_t count;
    };
    // A verified caller without scopes is denied although the params claim "s". The entry 5 is
    // skipped and "s" still counts. A scopes value that is not an array falls back to metadata,
    // but an empty array is a real answer and does not, so that row is denied with count 0. Params
    // that are not an object yield no scopes.
    const Case cases[] = {
        {nullptr, nullptr, "{}", false, K::NotConfigured, 0},
        {&pm, &granted, "{}", false, K::Allowed, 0},
        {&pm, &no_scopes, R"({"scopes":["s"]})", true, K::Denied, 0},
        {&pm, nullptr, R"({"scopes":["s"]})", false, K::CallerUnauthenticated, 0},
        {&pm, nullptr, R"({"scopes":["s",5]})", true, K::Allowed, 0},
        {&pm, nullptr, R"({"scopes":"s","metadata":{"scopes":["s"]}})", true, K::Allowed, 0},
        {&pm, nullptr, R"({"scopes":[],"metadata":{"scopes":["s"]}})", true, K::Denied, 0},
        {&pm, nullptr, R"({"scopes":["x","y"]})", true, K::Denied, 2},
        {&pm, nullptr, "[1]", true, K::Denied, 0},
    };
    for (const auto& k : cases) {
        auto out = authorize_tool_call(k.manager, k.caller, json(k.params), k.self, "t", true);
        EXPECT_EQ(out.kind, k.expected) << k.params;
        if (out.kind == K::Denied) { EXPECT_EQ(out.denied.scope_count, k.count) << k.params; }
    }
}

// The same call is sent with no caller, with the wrong scopes and with the right one. The
// handler's call counter shows which of them got through.
TEST(McpServerGates, PermissionRefusalsNeverReachTheHandler) {
    auto h = std::make_shared<TestHandler>();
    PermissionManager pm;
    pm.register_tool("s", "t");
    auto c = McpServerCore::create(h, {.permissions = pm});
    // The params claim the very scope that is needed, so the refusals below show that the claim is
    // ignored while self-asserted callers are not enabled.
    const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t","scopes":["s"]}})";
    EXPECT_EQ(reply(*c, call),
              R"j({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"tool execution error: permission denied: authenticated caller identity required; no verified caller was supplied and self-asserted callers are not enabled (see McpServerCore::allow_self_asserted_caller)"}})j");
    // The count of 2 comes from the verified scopes "x" and "y", not from the single scope in the
    // params.
    EXPECT_EQ(reply(*c, call, CallerIdentity{"a", {"x", "y"}, {}, {}, {}}),
              R"j({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"tool execution error: permission denied: permission denied for tool 't' (scope_count=2)"}})j");
    EXPECT_EQ(h->calls, 0);
    EXPECT_NE(reply(*c, call, CallerIdentity{"a", {"s"}, {}, {}, {}}).find("\"result\""), std::string::npos);
    EXPECT_EQ(h->calls, 1);
}

// The enforcer sees what the gate built.
struct Recorder {
    std::shared_ptr<McpGovernanceEnforcer> enforcer;
    // Needs at least one audited call beforehand, because back() on an empty list is undefined.
    // The entry is returned by value, so later calls do not change it.
    McpAuditEntry last() const { return enforcer->audit_entries().back(); }
};

// Builds an enforcer whose one tool policy names "t" and leaves its other fields at their
// defaults. Passing tenant_grants is what switches on the resource gate tested further down.
Recorder recorder(bool allow = true, std::map<std::string, std::set<std::string>> tenant_grants = {}) {
    McpGovernanceConfig config;
    config.default_policy = allow ? DefaultPolicy::Allow : DefaultPolicy::Deny;
    config.tenant_grants = std::move(tenant_grants);
    McpToolPolicy t;
    t.tool_name = "t";
    config.tool_policies.emplace("t", t);
    return {*McpGovernanceEnforcer::create(std::move(config))};
}

// Both cores share one handler and one enforcer, so the call counter and the last audit entry
// cover whichever core was called most recently.
TEST(McpServerGates, CallerIdentityGate) {
    auto h = std::make_shared<TestHandler>();
    auto rec = recorder();
    auto strict = McpServerCore::create(h, {.governance = rec.enforcer});
    auto open = McpServerCore::create(h, {.governance = rec.enforcer, .allow_self_asserted_caller = true});
    // For refusals only: it uses the error member without checking that the reply has one.
    auto message = [](const std::string& r) { return json(r).find("error")->find("message")->as_string(); };
    testing::GlobalCapture capture;

    const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t"}})";
    // A subject of two spaces counts as empty. Being supplied as a verified caller does not help,
    // since authorization is keyed on the subject.
    EXPECT_EQ(message(reply(*strict, call, CallerIdentity{"  ", {}, {}, {}, {}})),
              "tool execution error: governance blocked: verified caller has an empty subject; a non-empty principal "
              "identity is required to key authorization");
    auto denied = capture.events_with_message("mcp.governance.caller_empty_subject_denied");
    ASSERT_EQ(denied.size(), 1u);
    EXPECT_EQ(denied[0].value("tool"), "t");
    EXPECT_EQ(message(reply(*strict, call)),
              "tool execution error: governance blocked: authenticated caller identity required; no verified caller was "
              "supplied and self-asserted callers are not enabled (see McpServerCore::allow_self_asserted_caller)");
    // Both refusals came before the handler was called.
    EXPECT_EQ(h->calls, 0);

    // Self-asserted: the agent id from params, then metadata; metadata kept as sent.
    reply(*open, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t","agent_id":5,"metadata":{"agent_id":"a-2","tenant_id":"x"}}})");
    // The agent_id in params is the number 5, not a string, so the lookup moves on to metadata and
    // finds "a-2".
    EXPECT_EQ(rec.last().agent_id, "a-2");
    // The gate adds args_keys to what the client sent. The client's tenant_id stays because no
    // verified caller is there to override it.
    EXPECT_EQ(json_text(rec.last().metadata), R"({"agent_id":"a-2","args_keys":[],"tenant_id":"x"})");
    reply(*open, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t","metadata":"plain"}})");
    // With metadata that is not an object there is no agent id to find. The id is then empty and
    // the call still runs, as the count of 2 shows.
    EXPECT_EQ(rec.last().agent_id, "");
    EXPECT_EQ(h->calls, 2);

    // Cost: a number is carried, anything else refused; metadata's is ignored.
    EXPECT_EQ(message(reply(*open, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t","cost_estimate":"0.5"}})")),
              "tool execution error: governance blocked: cost_estimate is present but is not a number, so the spending "
              "limit cannot be evaluated");
    reply(*open, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t","cost_estimate":0.5}})");
    EXPECT_EQ(rec.last().cost_estimate, 0.5);
    reply(*open, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t","metadata":{"cost_estimate":1}}})");
    // The 1 inside metadata is not taken as the cost, so the entry records no estimate at all
    // instead of zero.
    EXPECT_EQ(rec.last().cost_estimate, std::nullopt);

    // Verified facts replace the client's claims.
    const std::string claiming = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t","metadata":{"tenant_id":"evil","caller_clearance":"top_secret"}}})";
    reply(*strict, claiming, CallerIdentity{"alice", {}, "iss", "t1", std::nullopt});
    // "evil" is replaced by the verified "t1". The claimed clearance is removed although the
    // caller has none to put in its place, so a client cannot fill a gap in the verified identity.
    EXPECT_EQ(json_text(rec.last().metadata), R"({"args_keys":[],"tenant_id":"t1"})");
    reply(*strict, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t","metadata":"plain"}})",
          CallerIdentity{"alice", {}, {}, std::nullopt, "secret"});
    // Metadata that is not an object is replaced by a new object, so the verified clearance still
    // reaches the enforcer.
    EXPECT_EQ(json_text(rec.last().metadata), R"({"args_keys":[],"caller_clearance":"secret"})");
    // For a verified caller the audited agent id is the subject.
    EXPECT_EQ(rec.last().agent_id, "alice");

    // A held decision refuses with its level and reason.
    McpGovernanceConfig held_config;
    McpToolPolicy held;
    held.tool_name = "t";
    // Approval overrides an otherwise positive decision: the message below names the prior verdict
    // as 'auto_approved', yet the call is held.
    held.requires_approval = true;
    held_config.tool_policies.emplace("t", held);
    auto held_core = McpServerCore::create(h, {.governance = *McpGovernanceEnforcer::create(held_config)});
    EXPECT_EQ(message(reply(*held_core, call, CallerIdentity{"alice", {}, {}, {}, {}})),
              "tool execution error: governance held: tool 't' requires human approval before it may run (Layer 6 "
              "\u2014 held); the prior verdict was 'auto_approved'");
}

// Reading a resource needs a caller identity only when the enforcer has tenant grants. From then
// on the caller's tenant must be known to those grants.
TEST(McpServerGates, ResourceGateOnlyWithTenantGrants) {
    auto h = std::make_shared<TestHandler>();
    // Returns "ok" for a reply without an error, so one helper covers both allowed and refused
    // reads.
    auto message = [](const std::string& r) {
        auto v = json(r);
        return v.find("error") ? v.find("error")->find("message")->as_string() : std::string("ok");
    };
    // The metadata claims tenant t1 in every read below, which makes it visible when a verified
    // tenant takes precedence.
    const std::string read = R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"mem://a","metadata":{"tenant_id":"t1"}}})";
    auto ungoverned = McpServerCore::create(h, {.governance = recorder().enforcer});
    // Without grants the read passes with no caller at all, although self-asserted callers are not
    // enabled here.
    EXPECT_EQ(message(reply(*ungoverned, read)), "ok");
    auto rec = recorder(true, {{"t1", {"mem://a"}}});
    auto strict = McpServerCore::create(h, {.governance = rec.enforcer});
    auto open = McpServerCore::create(h, {.governance = rec.enforcer, .allow_self_asserted_caller = true});
    EXPECT_EQ(message(reply(*strict, read)),
              "tool execution error: governance blocked: authenticated caller identity required for tenant-scoped "
              "resource access; no verified caller was supplied and self-asserted callers are not enabled");
    EXPECT_EQ(message(reply(*strict, read, CallerIdentity{" ", {}, {}, {}, {}})),
              "tool execution error: governance blocked: verified caller has an empty subject; a non-empty principal "
              "identity is required to key tenant-scoped resource access");
    EXPECT_EQ(message(reply(*open, read)), "ok");
    // The verified tenant t2 wins over the claimed t1. The grants have no entry for t2, so the
    // read is refused as an unrecognized tenant.
    EXPECT_EQ(message(reply(*strict, read, CallerIdentity{"a", {}, {}, "t2", {}})),
              "tool execution error: governance blocked: caller tenant is not recognized (Layer 1t \u2014 tenant isolation)");
    EXPECT_EQ(message(reply(*strict, read, CallerIdentity{"a", {}, {}, "t1", {}})), "ok");
}

TEST(OriginAllowList, HostAndOriginDecisions) {
    using Set = std::set<std::string, std::less<>>;
    // An empty host list means no restriction. The origin check below differs: its empty list
    // refuses an origin that is present.
    EXPECT_TRUE(host_allowed({}, "anything"));
    EXPECT_TRUE(host_allowed(Set{"*"}, "anything"));
    EXPECT_TRUE(host_allowed(Set{"localhost:8000"}, "localhost:8000"));
    EXPECT_FALSE(host_allowed(Set{"localhost:8000"}, "LOCALHOST:8000"));
    // "*" is a wildcard only when it is the sole entry. Next to "a" it is an ordinary string, so
    // "b" is refused.
    EXPECT_FALSE(host_allowed(Set{"*", "a"}, "b"));

    using O = ObservedOrigin;
    using V = OriginVerdict;
    // Absent and unreadable are separate kinds because they lead to different verdicts, even
    // though both carry empty text.
    const O absent{O::Kind::Absent, ""}, unreadable{O::Kind::Unreadable, ""}, site{O::Kind::Present, "https://a.example"};
    struct Case {
        Set allowed;
        bool allow_absent;
        O observed;
        V expected;
    };
    const Case cases[] = {
        {{}, false, site, V::NotAllowed},       {{}, false, absent, V::Absent},
        {{}, true, absent, V::Allowed},         {{"*"}, false, absent, V::Allowed},
        {{"*"}, false, unreadable, V::Allowed}, {{}, true, unreadable, V::Unreadable},
        {{"https://a.example"}, false, site, V::Allowed},
        {{"*", "https://b.example"}, false, site, V::NotAllowed},
        {{"*", "https://b.example"}, false, O{O::Kind::Present, "*"}, V::Allowed},
    };
    for (const auto& k : cases) EXPECT_EQ(check_origin(k.allowed, k.allow_absent, k.observed), k.expected);
}

}  // namespace
}  // namespace vantiro::mcp
