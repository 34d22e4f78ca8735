/*
 * Checks how an ABAC policy is matched against a request and how the matches of several policies
 * become one decision. Small helpers build policies and run an evaluator with a fixed subject and
 * empty maps for the other attributes, so a case differs only in its policies and action. The
 * tests go from the default denial, through the matching of single policies, to the two
 * strategies, where the order in which policies are added matters.
 */
#include <gtest/gtest.h>

#include "enterprise/abac/evaluator.hpp"

namespace vantiro::enterprise {
namespace {

using core::Value;
using core::ValueMap;

AbacPolicy pol(std::string id, PolicyEffect effect, std::optional<std::string> action,
               std::vector<AbacCondition> subject = {}) {
    AbacPolicy p;
    p.id = std::move(id);
    p.effect = effect;
    p.action = std::move(action);
    p.subject_conditions = std::move(subject);
    return p;
}

// "department" is the only attribute present, so a condition on "clearance" exercises the
// missing-attribute path.
const ValueMap k_subject{{"department", Value("eng")}};
const ValueMap k_empty;

AbacDecision decide(const AbacEvaluator& e, std::string_view action = "read") {
    return e.evaluate(k_subject, k_empty, action, k_empty);
}

TEST(AbacEvaluator, DefaultDenialAndUnconstrainedPolicies) {
    for (auto s : {AbacStrategy::FirstApplicable, AbacStrategy::DenyOverride}) {
        AbacEvaluator e(s);
        auto d = decide(e);
        EXPECT_FALSE(d.allowed);
        EXPECT_FALSE(d.effect);
        EXPECT_FALSE(d.matched_policy_id);
        EXPECT_EQ(d.reason, "no applicable ABAC policy found, denied by default");
        // With neither an action nor a condition, an Allow policy must not open everything: it
        // applies to nothing and its id is reported instead.
        e.add_policy(pol("open", PolicyEffect::Allow, std::nullopt));
        EXPECT_FALSE(decide(e).allowed);
        EXPECT_EQ(e.unconstrained_policy_ids(), std::vector<std::string>{"open"});
        // An explicit "*" does count as a constraint, so this policy applies to whatever action is
        // asked for.
        e.add_policy(pol("star", PolicyEffect::Allow, "*"));
        EXPECT_TRUE(decide(e, "anything").allowed);
        EXPECT_EQ(e.policy_count(), 2u);
    }
}

TEST(AbacEvaluator, MatchingRules) {
    const auto eng = AbacCondition{"department", AbacOperator::Equals, Value("eng")};
    const auto lacks = AbacCondition{"clearance", AbacOperator::GreaterThan, Value(1)};
    const auto lacks_null = AbacCondition{"clearance", AbacOperator::IsNull, Value()};
    EXPECT_EQ(pol("p", PolicyEffect::Allow, "read").matches(k_subject, k_empty, k_empty, "Read"), AbacMatch::NotApplicable);
    // Only a lone "*" is a wildcard; "re*" is compared literally and so differs from "read".
    EXPECT_EQ(pol("p", PolicyEffect::Allow, "re*").matches(k_subject, k_empty, k_empty, "read"), AbacMatch::NotApplicable);
    EXPECT_EQ(pol("p", PolicyEffect::Allow, std::nullopt, {eng}).matches(k_subject, k_empty, k_empty, "x"), AbacMatch::Applies);
    // All conditions must hold: the department matches, but the absent clearance fails
    // GreaterThan.
    EXPECT_EQ(pol("p", PolicyEffect::Allow, "read", {eng, lacks}).matches(k_subject, k_empty, k_empty, "read"),
              AbacMatch::NotApplicable);
    EXPECT_EQ(pol("p", PolicyEffect::Allow, "read", {lacks_null}).matches(k_subject, k_empty, k_empty, "read"),
              AbacMatch::Applies);
    AbacPolicy env_only = pol("p", PolicyEffect::Allow, std::nullopt);
    // The department is in the subject map only, so an environment condition on it must not find
    // it there.
    env_only.environment_conditions = {{"department", AbacOperator::Equals, Value("eng")}};
    EXPECT_EQ(env_only.matches(k_subject, k_empty, k_empty, "read"), AbacMatch::NotApplicable);
}

TEST(AbacEvaluator, Strategies) {
    AbacEvaluator first(AbacStrategy::FirstApplicable);
    first.add_policy(pol("A", PolicyEffect::Allow, "read"));
    // A was added first and applies, so evaluation ends with it and this Deny has no effect.
    first.add_policy(pol("C", PolicyEffect::Deny, "read"));
    auto d = decide(first);
    EXPECT_TRUE(d.allowed);
    EXPECT_EQ(d.reason, "policy 'A' matched with effect Allow");

    AbacEvaluator over(AbacStrategy::DenyOverride);
    over.add_policy(pol("A", PolicyEffect::Allow, "read"));
    over.add_policy(pol("B", PolicyEffect::Allow, "*"));
    over.add_policy(pol("X", PolicyEffect::Deny, "write"));  // does not apply
    d = decide(over);
    EXPECT_TRUE(d.allowed);
    // Both A and B apply; the one added first is reported.
    EXPECT_EQ(d.matched_policy_id, "A");
    EXPECT_EQ(d.reason, "allowed: no deny policies matched");
    // Added last, yet it wins over two matching Allow policies, so position does not weaken a
    // deny.
    over.add_policy(pol("C", PolicyEffect::Deny, "read"));
    d = decide(over);
    EXPECT_FALSE(d.allowed);
    EXPECT_EQ(d.effect, PolicyEffect::Deny);
    EXPECT_EQ(d.matched_policy_id, "C");
    EXPECT_EQ(d.reason, "deny override: policy 'C' denied access");
}

}  // namespace
}  // namespace vantiro::enterprise
