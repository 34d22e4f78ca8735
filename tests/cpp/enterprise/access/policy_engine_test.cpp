/*
 * Checks how access policies are judged, read from JSON and kept in an engine with a version
 * history. Small builders make rules, policies and one fixed admin context, and decisions are
 * often compared through their debug text, so the exact wording of a denial is part of the
 * contract. The first tests judge a lone policy with evaluate_policy, and the engine tests then
 * add, reload, roll back and remove policies by id. Those engine tests depend on call order, since
 * each step works on the state left by the one before.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/diag/capture.hpp"
#include "enterprise/policy/engine.hpp"

namespace vantiro::enterprise {
namespace {

using core::Value;
using K = EnterpriseError::Kind;

// The wildcard defaults leave the role as the deciding part, so a test that passes just a role is
// not affected by the context's resource or action.
PolicyRule rbac(std::string role, std::string resource = "*", std::string action = "*") {
    return PolicyRule{RbacRule{std::move(role), std::move(resource), std::move(action)}};
}
PolicyRule abac(std::string attribute, Value value, std::string resource = "*") {
    return PolicyRule{AbacRule{std::move(attribute), std::move(value), std::move(resource)}};
}
PolicyRule custom(std::string expression) { return PolicyRule{CustomRule{std::move(expression)}}; }

// The name is fixed and the version defaults to "1.0", so a test that builds a history must pass
// its own versions to tell the entries apart.
Policy policy(std::string id, std::vector<PolicyRule> rules, PolicyCombination c = PolicyCombination::AllMustPass,
              std::string version = "1.0") {
    Policy p = Policy::make(std::move(id), "name");
    p.version = std::move(version);
    p.rules = std::move(rules);
    p.combination = c;
    return p;
}

// Several tests rely on these exact values: level is the integer 5, the resource is "docs" and the
// action is "read".
EvaluationContext admin_ctx() {
    return EvaluationContext::make(PolicyUser::make("u").with_role("admin").with_attribute("level", Value(5)), "docs",
                                   "read");
}

// Keeps the order of policy_versions, which the rollback test reads as oldest first. The current
// version is not in the list: after 2.0 replaces 1.0, the result is just 1.0.
std::vector<std::string> versions(const PolicyEngine& e, std::string_view id) {
    std::vector<std::string> out;
    for (const Policy& p : e.policy_versions(id)) out.push_back(p.version);
    return out;
}

TEST(Policy, CombinationsAndMessages) {
    const auto ctx = admin_ctx();
    const PolicyRule pass = rbac("admin"), fail = rbac("nobody");
    using C = PolicyCombination;
    struct Case { std::vector<PolicyRule> rules; C c; std::string want; };
    // A policy without rules yields NoDecision rather than a denial, even under AnyMustPass. Under
    // AllMustPass the message gives the zero-based index of the first failure, so pass, fail, fail
    // reports rule 1. A majority must be more than half: 2 of 4 is denied, while 3 of 4 and 1 of 1
    // are allowed.
    const Case cases[] = {
        {{}, C::AnyMustPass, "NoDecision(PolicyHasNoRules(\"p\"))"},
        {{pass, fail, fail}, C::AllMustPass, "Deny(\"policy 'p' denied: rule 1 failed (all_must_pass)\")"},
        {{pass, pass}, C::AllMustPass, "Allow"},
        {{fail, fail}, C::AnyMustPass, "Deny(\"policy 'p' denied: no rules passed (any_must_pass)\")"},
        {{pass, pass, fail, fail}, C::MajorityPass,
         "Deny(\"policy 'p' denied: 2/4 rules passed (majority_pass requires >50%)\")"},
        {{pass, pass, pass, fail}, C::MajorityPass, "Allow"},
        {{pass}, C::MajorityPass, "Allow"},
        {{fail}, C::MajorityPass, "Deny(\"policy 'p' denied: 0/1 rules passed (majority_pass requires >50%)\")"},
    };
    for (const auto& c : cases) EXPECT_EQ(evaluate_policy(policy("p", c.rules, c.c), ctx).debug_text(), c.want);
}

TEST(Policy, RuleKinds) {
    // The zone is put in the environment alone and not on the user, so the abac case on it shows
    // where attributes are looked up.
    const auto ctx = admin_ctx().with_environment("zone", Value("eu"));
    struct Case { PolicyRule rule; bool passes; };
    // For the role "*" is no wildcard, although it is one for the resource and action, and role
    // names are case-sensitive. Attribute values must agree in type as well as amount: the user's
    // integer 5 equals neither 5.0 nor "5".
    const Case cases[] = {
        {rbac("*"), false},
        {rbac("admin", "docs", "read"), true},
        {rbac("admin", "docs", "write"), false},
        {rbac("Admin"), false},
        {abac("level", Value(5)), true},
        {abac("level", Value(5.0)), false},
        {abac("level", Value("5")), false},
        {abac("level", Value(5), "other"), false},
        {abac("zone", Value("eu")), false},  // the environment is not consulted
        {custom("user.level >= 5 AND resource == \"docs\""), true},
    };
    for (const auto& c : cases) {
        // With a single rule under the default AllMustPass, the policy's result is that rule's
        // result.
        EXPECT_EQ(evaluate_policy(policy("p", {c.rule}), ctx).allowed(), c.passes);
    }
}

TEST(Policy, FailedExpressionFailsTheRuleAndWarns) {
    // The capture has to be alive while the policy is evaluated, because the warning is emitted
    // during that call.
    diag::ScopedCapture capture;
    // The user has no flag attribute, so the left side of AND is not a boolean and the expression
    // fails. AnyMustPass lets the admin rule after it still allow, which shows that the error
    // costs one rule and not the whole policy.
    const auto p = policy("p", {custom("user.flag AND action == \"read\""), rbac("admin")}, PolicyCombination::AnyMustPass);
    EXPECT_TRUE(evaluate_policy(p, admin_ctx()).allowed());
    auto events = capture.events_with_message("custom expression evaluation failed, treating as deny");
    // Stopping the test on a wrong count keeps the events[0] reads below from touching an empty
    // list.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "vantiro_enterprise::policy::engine");
    EXPECT_EQ(events[0].value("expression"), "user.flag AND action == \"read\"");
    EXPECT_EQ(events[0].value("error"), "Policy expression error: AND requires boolean operands");
}

// Mixes the accepted shapes: a rule whose type tag is not its first key, a rule written as an
// array, and a custom rule with an extra role key that is ignored. The combination is an object
// with a null payload instead of a plain string.
constexpr const char* k_doc = R"({"id":"p1","version":"1.0","name":"Docs","description":null,
  "rules":[{"resource":"docs","action":"read","type":"rbac","role":"admin"},
           ["abac","level",9223372036854775808,"*"],
           {"type":"custom","expression":"action == \"read\"","role":"ignored"}],
  "combination":{"majority_pass":null},
  "created_at":"2024-03-01T10:00:00+02:00","updated_at":"2024-03-01T08:00:00.5Z"})";

TEST(PolicyJson, ReadsBothFormsAndConvertsTimes) {
    auto p = read_policy_json(k_doc);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->rules.size(), 3u);
    EXPECT_EQ(std::get<RbacRule>(p->rules[0].value).role, "admin");
    // 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold, so the number
    // is kept as a float instead of being rejected or wrapped.
    EXPECT_TRUE(std::get<AbacRule>(p->rules[1].value).value.is_float());
    EXPECT_EQ(p->combination, PolicyCombination::MajorityPass);
    // The offset is applied while reading: 10:00 at +02:00 becomes 08:00 in UTC.
    EXPECT_EQ(p->created_at.to_rfc3339(), "2024-03-01T08:00:00Z");
    EXPECT_FALSE(p->description);
    // In the array form position replaces the key, so the eight values must come in field order,
    // with null holding the place of the description.
    auto arr = read_policy_json(R"(["p","1","n",null,[],"any_must_pass","2024-01-01T00:00:00Z","2024-01-01T00:00:00Z"])");
    ASSERT_TRUE(arr) << arr.error();
}

TEST(PolicyJson, ErrorsNameTheFieldWithPosition) {
    struct Case { std::string text; std::string want; };
    // Completes an object whose text stops after its rules, so that the broken rule is the one
    // thing wrong with it.
    const std::string tail = R"("combination":"all_must_pass","created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-01T00:00:00Z"})";
    // The first case pins the position as well: its text is 112 characters long, so the missing
    // field is reported at the closing brace. Cases without the tail, such as the repeated id,
    // show that a bad field is reported as soon as it is met, before absent fields are considered.
    const Case cases[] = {
        {R"({"id":"p","version":"1","name":"n","rules":[],"combination":"all_must_pass","updated_at":"2024-01-01T00:00:00Z"})",
         "missing field `created_at` at line 1 column 112"},
        {R"({"id":"p","version":"1","name":"n","rules":[{"type":"RBAC"}],)" + tail,
         "unknown variant `RBAC`, expected one of `rbac`, `abac`, `custom`"},
        {R"({"id":"p","id":"q"})", "duplicate field `id`"},
        {R"({"id":1})", "invalid type: integer `1`, expected a string"},
        {R"({"id":"p","version":"1","name":"n","rules":[],"combination":"ALL_MUST_PASS"})",
         "unknown variant `ALL_MUST_PASS`, expected one of `all_must_pass`, `any_must_pass`, `majority_pass`"},
        {R"({"id":"p","version":"1","name":"n","rules":[["custom"]],)" + tail,
         "invalid length 0, expected struct variant PolicyRule::Custom with 1 element"},
        {R"({"id":"p","version":"1","name":"n","rules":[["custom","a","b"]],)" + tail,
         "invalid length 2, expected 1 element in sequence"},
        {R"({"id":"p","version":"1","name":"n","rules":[{"type":"abac","attribute":"d","resource":"r"}],)" + tail,
         "missing field `value`"},
        {R"({"version":"1","name":"n"})", "missing field `id`"},
        {R"(["p","1"])", "invalid length 2, expected struct Policy with 8 elements"},
        {"5", "invalid type: integer `5`, expected struct Policy"},
        {R"({"id":"p","version":"1","name":"n","rules":[5],)" + tail,
         "invalid type: integer `5`, expected internally tagged enum PolicyRule"},
    };
    for (const auto& c : cases) {
        auto r = read_policy_json(c.text);
        ASSERT_FALSE(r) << c.text;
        // Comparing just the start lets a case leave out the line and column; the check after it
        // still demands that a position is given.
        EXPECT_TRUE(r.error().starts_with(c.want)) << r.error();
        EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
    }
}

TEST(PolicyEngine, AddRemoveAndExpressionChecks) {
    PolicyEngine e;
    ASSERT_TRUE(e.add_policy(policy("p", {rbac("admin")})));
    auto dup = e.add_policy(policy("p", {}));
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().to_string(), "Policy already exists: p");
    // The rejected duplicate had no rules, so a count of one shows that the stored policy was not
    // overwritten.
    EXPECT_EQ(e.get_policy("p")->rules.size(), 1u);

    // The broken expression sits in the second rule, so the check must go on past a valid first
    // one. The error prefix appears twice in the message because the parser's own error text is
    // wrapped whole.
    auto bad = e.add_policy(policy("q", {rbac("x"), custom("user.x == \"abc")}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(),
              "Policy expression error: policy 'q' has invalid expression: Policy expression error: unterminated string literal");
    EXPECT_EQ(e.get_policy("q"), nullptr);

    // The JSON itself is well formed, so loading gets as far as the expression check and reports
    // that kind instead of a definition error.
    auto json_bad = e.load_from_json(R"({"id":"q","version":"1","name":"n","rules":[{"type":"custom","expression":"user.x == \"abc"}],"combination":"all_must_pass","created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-01T00:00:00Z"})");
    ASSERT_FALSE(json_bad);
    EXPECT_EQ(json_bad.error().kind(), K::PolicyExpression);

    auto missing_rules = e.load_from_json(R"({"id":"q","version":"1","name":"n"})");
    ASSERT_FALSE(missing_rules);
    EXPECT_TRUE(missing_rules.error().to_string().starts_with("Policy definition error: invalid JSON: missing field `rules`"))
        << missing_rules.error().to_string();
    ASSERT_TRUE(e.load_from_json(k_doc));
    // Two of the three rules pass: the role rule and the action expression match, while level 5
    // does not equal 2^63. Two of three is more than half, so majority_pass allows.
    EXPECT_TRUE(e.evaluate("p1", admin_ctx()).allowed());

    EXPECT_EQ(e.remove_policy("zz").error().to_string(), "Policy not found: zz");
    // The reload moves version 1.0 into the history, which gives the removal below something to
    // discard.
    ASSERT_TRUE(e.reload_policy("p", policy("p", {}, PolicyCombination::AllMustPass, "2.0")));
    ASSERT_TRUE(e.remove_policy("p"));
    // Adding the same id again starts with an empty history, so versions of the removed policy
    // cannot be rolled back into the new one.
    ASSERT_TRUE(e.add_policy(policy("p", {})));
    EXPECT_TRUE(versions(e, "p").empty());
}

TEST(PolicyEngine, ReloadAndRollbackHistories) {
    PolicyEngine e;
    ASSERT_TRUE(e.add_policy(policy("p", {rbac("a")}, PolicyCombination::AllMustPass, "1.0")));
    ASSERT_TRUE(e.reload_policy("p", policy("p", {rbac("b")}, PolicyCombination::AllMustPass, "2.0")));
    EXPECT_EQ(versions(e, "p"), (std::vector<std::string>{"1.0"}));
    // Rollback is a swap: 1.0 leaves the history to become current, and the displaced 2.0 takes
    // its place there.
    ASSERT_TRUE(e.rollback_policy("p", "1.0"));
    EXPECT_EQ(e.get_policy("p")->version, "1.0");
    EXPECT_EQ(versions(e, "p"), (std::vector<std::string>{"2.0"}));

    PolicyEngine f;
    ASSERT_TRUE(f.add_policy(policy("p", {rbac("first")}, PolicyCombination::AllMustPass, "1.0")));
    ASSERT_TRUE(f.reload_policy("p", policy("p", {}, PolicyCombination::AllMustPass, "2.0")));
    // Version strings need not be unique. The current policy and the oldest history entry are now
    // both 1.0 and can be told apart by their role.
    ASSERT_TRUE(f.reload_policy("p", policy("p", {rbac("third")}, PolicyCombination::AllMustPass, "1.0")));
    EXPECT_EQ(versions(f, "p"), (std::vector<std::string>{"1.0", "2.0"}));
    // The first matching entry is taken out and the replaced policy is appended, so [1.0, 2.0]
    // becomes [2.0, 1.0], where the last entry is now the "third" policy.
    ASSERT_TRUE(f.rollback_policy("p", "1.0"));
    EXPECT_EQ(std::get<RbacRule>(f.get_policy("p")->rules[0].value).role, "first");  // the oldest entry
    EXPECT_EQ(versions(f, "p"), (std::vector<std::string>{"2.0", "1.0"}));

    // The policy exists but has no such version, which is a different error from the unknown id in
    // the next call.
    auto same = f.rollback_policy("p", "3.0");
    EXPECT_EQ(same.error().to_string(), "Policy version not found: policy=p, version=3.0");
    EXPECT_EQ(f.rollback_policy("zz", "1.0").error().kind(), K::PolicyNotFound);
    EXPECT_EQ(f.reload_policy("zz", policy("zz", {})).error().to_string(), "Policy not found: zz");
    EXPECT_TRUE(versions(f, "zz").empty());

    // A reload with a broken expression changes nothing.
    EXPECT_FALSE(f.reload_policy("p", policy("p", {custom("!")}, PolicyCombination::AllMustPass, "9")));
    EXPECT_EQ(versions(f, "p").size(), 2u);
}

TEST(PolicyEngine, EvaluateAllVisitsPoliciesInIdOrder) {
    PolicyEngine e;
    diag::ScopedCapture capture;
    EXPECT_EQ(e.evaluate_all(admin_ctx()).debug_text(), "NoDecision(NoPoliciesConfigured)");
    EXPECT_EQ(e.evaluate("nope", admin_ctx()).debug_text(), "NoDecision(PolicyNotFound(\"nope\"))");
    // The count of one also shows that evaluate_all on an empty engine does not log this message.
    EXPECT_EQ(capture.events_with_message("policy not found during evaluation").size(), 1u);
    // Policies are added as b, a, c so that insertion order and id order differ.
    ASSERT_TRUE(e.add_policy(policy("b", {rbac("nobody")})));
    ASSERT_TRUE(e.add_policy(policy("a", {})));
    ASSERT_TRUE(e.add_policy(policy("c", {rbac("admin")})));
    // Evaluation stops at the first policy that does not allow. That is "a", whose NoDecision is
    // returned before "b" gets a chance to deny.
    EXPECT_EQ(e.evaluate_all(admin_ctx()).debug_text(), "NoDecision(PolicyHasNoRules(\"a\"))");
    ASSERT_TRUE(e.remove_policy("a"));
    EXPECT_EQ(e.evaluate_all(admin_ctx()).debug_text(),
              "Deny(\"policy 'b' denied: rule 0 failed (all_must_pass)\")");
    auto debug = capture.events_with_message("evaluate_all: not allowed by policy");
    ASSERT_FALSE(debug.empty());
    // The capture spans several evaluations, so the last event is the one that belongs to the
    // latest call.
    EXPECT_EQ(debug.back().value("policy_id"), "b");
    ASSERT_TRUE(e.remove_policy("b"));
    EXPECT_TRUE(e.evaluate_all(admin_ctx()).allowed());
    ASSERT_EQ(e.list_policies().size(), 1u);
}

}  // namespace
}  // namespace vantiro::enterprise
