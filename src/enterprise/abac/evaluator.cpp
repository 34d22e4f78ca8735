#include "enterprise/abac/evaluator.hpp"

#include <fmt/core.h>

namespace vantiro::enterprise {

std::string_view effect_text(PolicyEffect e) noexcept { return e == PolicyEffect::Allow ? "Allow" : "Deny"; }

std::string_view strategy_text(AbacStrategy s) noexcept {
    return s == AbacStrategy::FirstApplicable ? "first_applicable" : "deny_override";
}

namespace {

bool all_hold(const std::vector<AbacCondition>& conditions, const core::ValueMap& attributes) {
    for (const AbacCondition& c : conditions) {
        if (!c.holds(attributes)) return false;
    }
    return true;
}

}  // namespace

bool AbacPolicy::is_constrained() const {
    return action.has_value() || !subject_conditions.empty() || !resource_conditions.empty() ||
           !environment_conditions.empty();
}

AbacMatch AbacPolicy::matches(const core::ValueMap& subject, const core::ValueMap& resource,
                              const core::ValueMap& environment, std::string_view requested) const {
    if (action && *action != requested && *action != "*") return AbacMatch::NotApplicable;
    if (!is_constrained()) return AbacMatch::Unconstrained;
    if (!all_hold(subject_conditions, subject) || !all_hold(resource_conditions, resource) ||
        !all_hold(environment_conditions, environment)) {
        return AbacMatch::NotApplicable;
    }
    return AbacMatch::Applies;
}

std::vector<std::string> AbacEvaluator::unconstrained_policy_ids() const {
    std::vector<std::string> out;
    for (const AbacPolicy& p : policies_) {
        if (!p.is_constrained()) out.push_back(p.id);
    }
    return out;
}

AbacDecision AbacEvaluator::evaluate(const core::ValueMap& subject, const core::ValueMap& resource,
                                     std::string_view action, const core::ValueMap& environment) const {
    const AbacPolicy* first_allow = nullptr;
    for (const AbacPolicy& p : policies_) {
        if (p.matches(subject, resource, environment, action) != AbacMatch::Applies) continue;
        if (strategy_ == AbacStrategy::FirstApplicable) {
            return AbacDecision{p.effect == PolicyEffect::Allow, p.effect, p.id,
                                fmt::format("policy '{}' matched with effect {}", p.id, effect_text(p.effect))};
        }
        if (p.effect == PolicyEffect::Deny) {
            return AbacDecision{false, PolicyEffect::Deny, p.id,
                                fmt::format("deny override: policy '{}' denied access", p.id)};
        }
        if (first_allow == nullptr) first_allow = &p;
    }
    if (first_allow != nullptr) {
        return AbacDecision{true, PolicyEffect::Allow, first_allow->id, "allowed: no deny policies matched"};
    }
    return AbacDecision{false, std::nullopt, std::nullopt, std::string(k_abac_default_denial)};
}

}  // namespace vantiro::enterprise
