/*
 * Tests the node that decides access from attribute-based policies, running it through its factory
 * and comparing the whole outcome as JSON text. Most tests go through one helper that fixes the
 * resource and action and varies the policies and strategy. Three kinds of outcome are kept apart:
 * a decision, a denial because a policy could not be parsed, and a failed run because a required
 * input is missing or has the wrong type. Because full strings are compared, a change of wording
 * or key order in the output shows up here.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/diag/capture.hpp"
#include "core/nodes/admin/admin_nodes.hpp"
#include "core/nodes/builtin_registry.hpp"
#include "core/value_json.hpp"
#include "support/node_runner.hpp"

namespace vantiro::core {
namespace {

using testing::inputs_of;
using testing::outcome_json;

// Policies and subject are pasted into the input as raw JSON, so callers must pass valid JSON
// text. An empty strategy leaves the key out of the config, which tests the node's default and not
// an empty setting.
std::string run(std::string_view policies, std::string_view strategy = "", std::string_view subject = R"({"dept":"eng"})") {
    ValueMap config;
    if (!strategy.empty()) config.insert_or_assign("strategy", Value(strategy));
    auto factory = make_abac_node_factory();
    NodePtr node = testing::make_node(*factory, std::move(config));
    // Doubled braces are fmt's escape for literal ones; the single pairs are filled with subject
    // and policies. No environment is given, so this also runs the node without that input.
    const std::string in = fmt::format(R"({{"subject":{},"resource":{{"owner":"u1"}},"action":"read","policies":{}}})",
                                       subject, policies);
    return outcome_json(testing::run_node(*node, inputs_of(in)));
}

// Holds the text unescaped, with plain quotes around action and the star. Compare it with node
// output only after json_escaped, since there it sits inside a JSON string.
constexpr std::string_view k_catch_all_expected =
    "at least one of 'action', 'subject_conditions', 'resource_conditions' or 'environment_conditions'; "
    "a deliberate catch-all is spelled \"action\": \"*\"";

// The text as it appears inside a JSON string.
std::string json_escaped(std::string_view text) {
    // Escapes double quotes and nothing else, which is enough for the constant above: its four
    // quotes each gain a backslash, so 146 characters become 150. Text with backslashes or control
    // characters would need more.
    std::string out;
    for (char c : text) {
        if (c == '"') out += '\\';
        out += c;
    }
    return out;
}

TEST(AbacNode, MetadataAndRegistration) {
    const NodeMetadata m = abac_node_metadata();
    EXPECT_EQ(m.type_name, "ABACPermissionEvaluatorNode");
    EXPECT_EQ(m.description, "Attribute-based access control evaluation with 16 operators");
    EXPECT_EQ(m.category, "admin");
    EXPECT_EQ(m.version, "0.1.0");
    EXPECT_EQ(m.author, "Vantiro Authors");
    EXPECT_EQ(m.tags, (std::vector<std::string>{"admin", "abac", "authorization", "security", "attribute"}));
    ASSERT_EQ(m.inputs.size(), 5u);
    ASSERT_EQ(m.outputs.size(), 4u);
    // The inputs are checked by position below, so reordering them in the metadata breaks this
    // test even if their names stay the same.
    for (const auto& p : m.inputs) EXPECT_FALSE(p.description);
    EXPECT_EQ(m.inputs[4].param_type, ParamType::array_of(ParamKind::Object));
    EXPECT_FALSE(m.inputs[3].required);
    EXPECT_EQ(k_catch_all_expected.size(), 146u);

    // The built-in registry already holds this node, so the explicit registration below is a
    // repeat and must be harmless.
    NodeRegistry registry = make_builtin_registry();
    EXPECT_NE(registry.metadata("ABACPermissionEvaluatorNode"), nullptr);
    register_abac_node(registry);  // a second registration is ignored
}

// The same allow and deny pair runs under two strategies. With deny_override the later policy 'd'
// beats the earlier 'a'; with the unknown name "other" the first match, 'a', decides. An effect
// spelled "ALLOW" still matches but counts as Deny, while "allow" and "Allow" both grant.
TEST(AbacNode, Decisions) {
    struct Case { std::string policies, strategy, want; };
    // The default subject has dept but no clearance. is_null holds for the missing attribute,
    // while not_equals 1 does not match it, so a missing attribute cannot grant access through a
    // negative test. Null for an action or a condition list reads as absent. In the regex case the
    // doubled backslash is JSON escaping, so the pattern is ^u\d$ and matches the owner u1.
    const Case cases[] = {
        {"[]", "", R"({"allowed":false,"effect":"Deny","reason":"no applicable ABAC policy found, denied by default"})"},
        {R"([{"id":"a","effect":"allow","action":"*"}])", "",
         R"({"allowed":true,"effect":"Allow","matched_policy":"a","reason":"policy 'a' matched with effect Allow"})"},
        {R"([{"id":"a","effect":"ALLOW","action":"*"}])", "",
         R"({"allowed":false,"effect":"Deny","matched_policy":"a","reason":"policy 'a' matched with effect Deny"})"},
        {R"([{"id":"a","effect":"Allow","action":"*"},{"id":"d","effect":"deny","action":"read"}])", "deny_override",
         R"({"allowed":false,"effect":"Deny","matched_policy":"d","reason":"deny override: policy 'd' denied access"})"},
        {R"([{"id":"a","effect":"Allow","action":"*"},{"id":"d","effect":"deny","action":"read"}])", "other",
         R"({"allowed":true,"effect":"Allow","matched_policy":"a","reason":"policy 'a' matched with effect Allow"})"},
        {R"([{"id":"a","effect":"allow","action":null,"resource_conditions":null,"subject_conditions":[{"attribute":"clearance","operator":"is_null"}]}])", "",
         R"({"allowed":true,"effect":"Allow","matched_policy":"a","reason":"policy 'a' matched with effect Allow"})"},
        {R"([{"id":"a","effect":"allow","subject_conditions":[{"attribute":"clearance","operator":"not_equals","value":1}]}])",
         "", R"({"allowed":false,"effect":"Deny","reason":"no applicable ABAC policy found, denied by default"})"},
        {R"([{"id":"a","effect":"allow","resource_conditions":[{"attribute":"owner","operator":"regex_match","value":"^u\\d$"}]}])",
         "", R"({"allowed":true,"effect":"Allow","matched_policy":"a","reason":"policy 'a' matched with effect Allow"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.policies, c.strategy), c.want) << c.policies;
}

// One malformed policy denies the whole request: in the first case the valid catch-all allow at
// index 0 does not help, because index 1 has neither action nor conditions. The run itself still
// succeeds, with the parse error as the reason.
TEST(AbacNode, MalformedPoliciesDenyWithoutFailing) {
    // Left open on purpose: the loop appends the case's reason, then the closing quote and brace.
    // The reasons must therefore be written as they look inside a JSON string, with quotes
    // escaped.
    const std::string deny = R"({"allowed":false,"effect":"Deny","reason":"policy parse error: )";
    struct Case { std::string policies, reason; };
    const Case cases[] = {
        {R"([{"id":"ok","effect":"allow","action":"*"},{"id":"p"}])",
         "invalid input 'policies[1]': expected " + json_escaped(k_catch_all_expected) +
             ", got a policy with no action and no conditions"},
        {R"([5])", "invalid input 'policies[]': expected Object, got Integer(5)"},
        {R"([{"action":"*"}])", "invalid input 'policies[].id': expected String, got missing or non-string"},
        {R"([{"id":"a","subject_conditions":[{"attribute":"d","operator":"equal"}]}])",
         R"(invalid input 'condition.operator': expected valid operator string, got Some(\"equal\"))"},
        {R"([{"id":"a","subject_conditions":[{"attribute":"d"}]}])",
         "invalid input 'condition.operator': expected valid operator string, got None"},
        {R"([{"id":"a","subject_conditions":[{"operator":"equals"}]}])",
         "invalid input 'condition.attribute': expected String, got missing"},
        {R"([{"id":"a","subject_conditions":["x"]}])",
         R"(invalid input 'condition': expected Object, got String(\"x\"))"},
        // Mistyped lists and actions are refused, not read as absent.
        {R"([{"id":"a","effect":"allow","action":"*","subject_conditions":{"attribute":"dept"}}])",
         R"(invalid input 'policies[].subject_conditions': expected Array, got Object({\"attribute\": String(\"dept\")}))"},
        {R"([{"id":"a","effect":"allow","action":["read"],"subject_conditions":[{"attribute":"dept","operator":"is_not_null"}]}])",
         R"(invalid input 'policies[].action': expected String, got Array([String(\"read\")]))"},
    };
    // Must exist before the loop, since the count afterwards expects one diagnostic event per
    // case, including the case with two policies.
    diag::ScopedCapture capture;
    for (const auto& c : cases) EXPECT_EQ(run(c.policies), deny + c.reason + "\"}") << c.policies;
    EXPECT_EQ(capture.events_with_message("failed to parse ABAC policy, skipping").size(), std::size(cases));
}

// Here the run fails outright, so the outcome is the bare error text and not a JSON decision. A
// required input of the wrong type is reported as missing: a string subject, a numeric action, an
// object for policies.
TEST(AbacNode, RequiredInputs) {
    auto factory = make_abac_node_factory();
    // One node serves all the runs below, so a failed run must not affect the next.
    NodePtr node = testing::make_node(*factory);
    EXPECT_EQ(outcome_json(testing::run_node(*node, inputs_of(R"({"subject":"x","resource":{},"action":"r","policies":[]})"))),
              "missing required input: subject");
    EXPECT_EQ(outcome_json(testing::run_node(*node, inputs_of(R"({"subject":{},"resource":{},"action":5,"policies":[]})"))),
              "missing required input: action");
    EXPECT_EQ(outcome_json(testing::run_node(*node, inputs_of(R"({"subject":{},"resource":{},"action":"r","policies":{}})"))),
              "missing required input: policies");
    // A non-object environment is read as empty.
    EXPECT_EQ(outcome_json(testing::run_node(
                  *node, inputs_of(R"({"subject":{},"resource":{},"action":"r","environment":5,"policies":[{"id":"a","effect":"allow","environment_conditions":[{"attribute":"x","operator":"is_null"}]}]})"))),
              R"({"allowed":true,"effect":"Allow","matched_policy":"a","reason":"policy 'a' matched with effect Allow"})");
}

}  // namespace
}  // namespace vantiro::core
