/*
 * Decides whether one policy allows a request, and gives policies and outcomes their text forms.
 * Every rule is reduced to pass or fail whatever its kind, and the combination mode turns the
 * number of passes and the first failure into an allow or a deny with its reason. A policy without
 * rules gives no decision instead. Evaluation keeps no state between calls, and a custom rule that
 * cannot be evaluated is logged and counted as failed.
 */
#include "enterprise/policy/policy.hpp"

#include <chrono>

#include <fmt/core.h>

#include "base/debug/debug_text.hpp"
#include "base/diag/event.hpp"
#include "enterprise/utc_clock.hpp"
#include "base/json/codec.hpp"
#include "enterprise/abac/operators.hpp"

namespace vantiro::enterprise {

namespace {

constexpr std::string_view k_engine_target = "vantiro_enterprise::policy::engine";

// The star works only as the whole pattern: "doc:*" is compared literally here, unlike in
// resource_matches of the role-based permissions.
bool wildcard_or_equal(std::string_view pattern, std::string_view value) {
    return pattern == "*" || pattern == value;
}

bool rule_passes(const PolicyRule& rule, const EvaluationContext& ctx) {
    if (const auto* r = std::get_if<RbacRule>(&rule.value)) {
        bool has_role = false;
        for (const std::string& role : ctx.user.roles) has_role = has_role || role == r->role;
        return has_role && wildcard_or_equal(r->resource, ctx.resource) && wildcard_or_equal(r->action, ctx.action);
    }
    // This kind carries no action, so it applies to whatever action is requested. A user without
    // the attribute fails the rule.
    if (const auto* r = std::get_if<AbacRule>(&rule.value)) {
        if (!wildcard_or_equal(r->resource, ctx.resource)) return false;
        auto it = ctx.user.attributes.find(r->attribute);
        return it != ctx.user.attributes.end() && it->second == r->value;
    }
    // The two tests above leave CustomRule as the last alternative; a further kind added to the
    // variant would make this get throw until it has a branch of its own.
    const auto& custom = std::get<CustomRule>(rule.value);
    auto result = evaluate_expression(custom.expression, ctx);
    // The test asks whether there is a value, not whether it is true, so an expression that yields
    // false returns here without a log entry.
    if (result) return *result;
    VANTIRO_EVENT(diag::Level::Warn, k_engine_target, "custom expression evaluation failed, treating as deny",
                  diag::str("expression", custom.expression), diag::str("error", result.error().to_string()));
    // The error costs this one rule only: under AnyMustPass another passing rule still allows the
    // request.
    return false;
}

}  // namespace

std::string_view combination_text(PolicyCombination c) noexcept {
    // The enumerator's number is the index, so the texts must stay in the order of the enum.
    return base::json::EnumTexts<PolicyCombination>::texts[static_cast<std::size_t>(c)];
}

Policy Policy::make(std::string id, std::string name) {
    const base::DateTime now = utc_now();
    return Policy{std::move(id), "1.0", std::move(name), std::nullopt, {}, PolicyCombination::AllMustPass, now, now};
}

base::Result<Policy, std::string> read_policy_json(std::string_view text) {
    auto policy = base::json::from_json<Policy>(text);
    if (!policy) return base::unexpected(policy.error().to_string());
    return std::move(*policy);
}

std::string PolicyOutcome::debug_text() const {
    switch (kind) {
        case Kind::Allow: return "Allow";
        case Kind::Deny: {
            std::string out = "Deny(";
            debug::write_text(out, reason);
            return out + ")";
        }
        case Kind::NoDecision: break;
    }
    switch (no_decision.kind) {
        case NoDecisionReason::Kind::NoPoliciesConfigured: return "NoDecision(NoPoliciesConfigured)";
        case NoDecisionReason::Kind::PolicyNotFound: {
            std::string out = "NoDecision(PolicyNotFound(";
            debug::write_text(out, no_decision.policy_id);
            return out + "))";
        }
        case NoDecisionReason::Kind::PolicyHasNoRules: {
            std::string out = "NoDecision(PolicyHasNoRules(";
            debug::write_text(out, no_decision.policy_id);
            return out + "))";
        }
    }
    return {};
}

PolicyOutcome evaluate_policy(const Policy& policy, const EvaluationContext& ctx) {
    // Without this exit an empty list would have no first failure, and AllMustPass would allow it.
    if (policy.rules.empty()) return PolicyOutcome::none(NoDecisionReason::Kind::PolicyHasNoRules, policy.id);
    std::size_t passed = 0;
    std::optional<std::size_t> first_failure;
    // The loop does not stop early, since MajorityPass needs the full count.
    for (std::size_t i = 0; i < policy.rules.size(); ++i) {
        if (rule_passes(policy.rules[i], ctx)) {
            ++passed;
        } else if (!first_failure) {
            first_failure = i;
        }
    }
    const std::size_t total = policy.rules.size();
    switch (policy.combination) {
        case PolicyCombination::AllMustPass:
            if (!first_failure) return PolicyOutcome::allow();
            // The index counts from 0, so a failing first rule is reported as rule 0.
            return PolicyOutcome::deny(
                fmt::format("policy '{}' denied: rule {} failed (all_must_pass)", policy.id, *first_failure));
        case PolicyCombination::AnyMustPass:
            if (passed > 0) return PolicyOutcome::allow();
            return PolicyOutcome::deny(fmt::format("policy '{}' denied: no rules passed (any_must_pass)", policy.id));
        case PolicyCombination::MajorityPass:
            // A strict majority in whole numbers: 2 of 3 gives 4 > 3 and allows, 2 of 4 gives 4 >
            // 4 and denies.
            if (2 * passed > total) return PolicyOutcome::allow();
            return PolicyOutcome::deny(fmt::format(
                "policy '{}' denied: {}/{} rules passed (majority_pass requires >50%)", policy.id, passed, total));
    }
    return PolicyOutcome::deny(fmt::format("policy '{}' denied", policy.id));
}

}  // namespace vantiro::enterprise
