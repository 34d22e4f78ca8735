/*
 * Keeps the current policy of each id in one map and its replaced versions in a second, and
 * evaluates requests against the current ones. Both reload_policy and rollback_policy swap the
 * current policy and append the replaced one to its history. add_policy and reload_policy validate
 * custom expressions before they store anything, so a refused policy leaves both maps as they
 * were.
 */
#include "enterprise/policy/engine.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "base/diag/event.hpp"

namespace vantiro::enterprise {

namespace {

constexpr std::string_view k_target = "vantiro_enterprise::policy::engine";
using Kind = EnterpriseError::Kind;

// Only a CustomRule holds an expression to check, so other rules are passed over. The first
// invalid expression ends the walk, and its message is wrapped with the policy id.
EnterpriseResult<Unit> check_expressions(const Policy& policy) {
    for (const PolicyRule& rule : policy.rules) {
        const auto* custom = std::get_if<CustomRule>(&rule.value);
        if (custom == nullptr) continue;
        if (auto ok = validate_expression(custom->expression); !ok) {
            return unexpected(EnterpriseError::of(
                Kind::PolicyExpression,
                fmt::format("policy '{}' has invalid expression: {}", policy.id, ok.error().to_string())));
        }
    }
    return Unit{};
}

EnterpriseError not_found(std::string_view id) { return EnterpriseError::of(Kind::PolicyNotFound, std::string(id)); }

}  // namespace

EnterpriseResult<Unit> PolicyEngine::add_policy(Policy policy) {
    if (policies_.contains(policy.id)) return unexpected(EnterpriseError::of(Kind::PolicyAlreadyExists, policy.id));
    if (auto ok = check_expressions(policy); !ok) return ok;
    VANTIRO_EVENT(diag::Level::Info, k_target, "policy added", diag::str("policy_id", policy.id),
                  diag::str("version", policy.version), diag::str("name", policy.name),
                  diag::uint("rule_count", policy.rules.size()));
    // The key needs a string of its own, because the same call moves policy, and its id with it,
    // into the map.
    std::string id = policy.id;
    policies_.emplace(std::move(id), std::move(policy));
    return Unit{};
}

const Policy* PolicyEngine::get_policy(std::string_view id) const {
    auto it = policies_.find(id);
    return it == policies_.end() ? nullptr : &it->second;
}

std::vector<Policy> PolicyEngine::list_policies() const {
    std::vector<Policy> out;
    out.reserve(policies_.size());
    for (const auto& [id, p] : policies_) out.push_back(p);
    return out;
}

EnterpriseResult<Unit> PolicyEngine::remove_policy(std::string_view id) {
    auto it = policies_.find(id);
    if (it == policies_.end()) return unexpected(not_found(id));
    policies_.erase(it);
    // The history goes too, so a policy added later under the same id starts with no versions to
    // roll back to.
    if (auto h = history_.find(id); h != history_.end()) history_.erase(h);
    VANTIRO_EVENT(diag::Level::Info, k_target, "policy removed", diag::str("policy_id", id));
    return Unit{};
}

EnterpriseResult<Unit> PolicyEngine::reload_policy(std::string_view id, Policy policy) {
    auto it = policies_.find(id);
    if (it == policies_.end()) return unexpected(not_found(id));
    if (auto ok = check_expressions(policy); !ok) return ok;
    auto h = history_.find(id);
    // The history entry is created at the first reload; until then rollback_policy reports the
    // version as not found and policy_versions returns an empty list.
    if (h == history_.end()) h = history_.emplace(std::string(id), std::vector<Policy>{}).first;
    // Copied, not moved, because the event below still reads the old version from the current
    // policy.
    h->second.push_back(it->second);
    VANTIRO_EVENT(diag::Level::Info, k_target, "policy reloaded", diag::str("policy_id", id),
                  diag::str("old_version", it->second.version), diag::str("new_version", policy.version));
    it->second = std::move(policy);
    return Unit{};
}

// Expressions are not validated again: history entries were all current policies once, and so
// passed the check on add or reload.
EnterpriseResult<Unit> PolicyEngine::rollback_policy(std::string_view id, std::string_view version) {
    auto it = policies_.find(id);
    if (it == policies_.end()) return unexpected(not_found(id));
    auto h = history_.find(id);
    auto missing = [&] {
        return unexpected(EnterpriseError::policy_version_not_found(std::string(id), std::string(version)));
    };
    if (h == history_.end()) return missing();
    auto& versions = h->second;
    // The search starts at the oldest entry, so if several share a version text, the oldest of
    // them is restored.
    auto entry = std::find_if(versions.begin(), versions.end(), [&](const Policy& p) { return p.version == version; });
    if (entry == versions.end()) return missing();
    // Taken out before the erase, which destroys or overwrites the element that entry points to.
    Policy restored = std::move(*entry);
    versions.erase(entry);
    // The replaced policy joins the end of the history, so a rollback can itself be undone. With
    // current 3 and history 1, 2, a rollback to 1 leaves current 1 and history 2, 3.
    versions.push_back(it->second);
    VANTIRO_EVENT(diag::Level::Info, k_target, "policy rolled back", diag::str("policy_id", id),
                  diag::str("rollback_to", version), diag::str("current_version", it->second.version));
    it->second = std::move(restored);
    return Unit{};
}

std::vector<Policy> PolicyEngine::policy_versions(std::string_view id) const {
    auto h = history_.find(id);
    return h == history_.end() ? std::vector<Policy>{} : h->second;
}

PolicyOutcome PolicyEngine::evaluate(std::string_view id, const EvaluationContext& ctx) const {
    auto it = policies_.find(id);
    if (it == policies_.end()) {
        VANTIRO_EVENT(diag::Level::Warn, k_target, "policy not found during evaluation", diag::str("policy_id", id));
        return PolicyOutcome::none(NoDecisionReason::Kind::PolicyNotFound, std::string(id));
    }
    return evaluate_policy(it->second, ctx);
}

PolicyOutcome PolicyEngine::evaluate_all(const EvaluationContext& ctx) const {
    // Without this check an empty engine would skip the loop and end in allow().
    if (policies_.empty()) return PolicyOutcome::none(NoDecisionReason::Kind::NoPoliciesConfigured);
    for (const auto& [id, policy] : policies_) {
        PolicyOutcome outcome = evaluate_policy(policy, ctx);
        // Every policy has to allow. The first outcome that does not ends the walk and is returned
        // unchanged, so later policies are not evaluated.
        if (outcome.allowed()) continue;
        VANTIRO_EVENT(diag::Level::Debug, k_target, "evaluate_all: not allowed by policy", diag::str("policy_id", id),
                      diag::str("decision", outcome.debug_text()));
        return outcome;
    }
    return PolicyOutcome::allow();
}

EnterpriseResult<Unit> PolicyEngine::load_from_json(std::string_view text) {
    auto policy = read_policy_json(text);
    // A reading failure becomes PolicyDefinition; a duplicate id or an invalid expression keeps
    // the error kind that add_policy gives it.
    if (!policy) return unexpected(EnterpriseError::of(Kind::PolicyDefinition, "invalid JSON: " + policy.error()));
    return add_policy(std::move(*policy));
}

}  // namespace vantiro::enterprise
