/*
 * Decides access requests by testing stored policies in the order they were added. add_policy
 * gives every attribute name used in a condition a slot number, and evaluate uses these numbers to
 * index a per-call cache of attribute lookups. applies tests one policy against that cache, and
 * the strategy then decides whether the first applicable policy settles the matter or a later deny
 * can still win. When no policy applies, the request is denied.
 */
#include "enterprise/abac/evaluator.hpp"

#include <algorithm>
#include <array>

#include <fmt/core.h>

namespace vantiro::enterprise {

std::string_view effect_text(PolicyEffect e) noexcept { return e == PolicyEffect::Allow ? "Allow" : "Deny"; }

std::string_view strategy_text(AbacStrategy s) noexcept {
    return s == AbacStrategy::FirstApplicable ? "first_applicable" : "deny_override";
}

namespace {

// An empty list holds, so a policy is not held back by a map it sets no conditions on.
bool all_hold(const std::vector<AbacCondition>& conditions, const core::ValueMap& attributes) {
    for (const AbacCondition& c : conditions) {
        if (!c.holds(attributes)) return false;
    }
    return true;
}

}  // namespace

// An action of "*" counts as a constraint too, which is what makes an intended catch-all policy
// applicable.
bool AbacPolicy::is_constrained() const {
    return action.has_value() || !subject_conditions.empty() || !resource_conditions.empty() ||
           !environment_conditions.empty();
}

AbacMatch AbacPolicy::matches(const core::ValueMap& subject, const core::ValueMap& resource,
                              const core::ValueMap& environment, std::string_view requested) const {
    // The wildcard works only on the policy's side: a requested "*" does not match a policy whose
    // action is "read".
    if (action && *action != requested && *action != "*") return AbacMatch::NotApplicable;
    if (!is_constrained()) return AbacMatch::Unconstrained;
    if (!all_hold(subject_conditions, subject) || !all_hold(resource_conditions, resource) ||
        !all_hold(environment_conditions, environment)) {
        return AbacMatch::NotApplicable;
    }
    return AbacMatch::Applies;
}

// Returns the number of a name, giving a new name the next free one: "role", "dept", "role" yield
// 0, 1, 0. The number is also the name's position in names_, so names_.size() is the count of
// slots per map.
std::uint32_t AbacEvaluator::slot_of(const std::string& name) {
    auto [it, inserted] = name_index_.try_emplace(name, static_cast<std::uint32_t>(names_.size()));
    if (inserted) names_.push_back(name);
    return it->second;
}

void AbacEvaluator::add_policy(AbacPolicy policy) {
    Slots slots;
    // The slots must be collected before the policy is moved away below. Slot i of a list belongs
    // to condition i of the same list, and slots_ and policies_ share their index; applies depends
    // on both.
    for (const auto& c : policy.subject_conditions) slots.subject.push_back(slot_of(c.attribute));
    for (const auto& c : policy.resource_conditions) slots.resource.push_back(slot_of(c.attribute));
    for (const auto& c : policy.environment_conditions) slots.environment.push_back(slot_of(c.attribute));
    policies_.push_back(std::move(policy));
    slots_.push_back(std::move(slots));
}

namespace {

// Marks a cache entry not yet looked up (a found value or null otherwise).
const core::Value* const k_unresolved = reinterpret_cast<const core::Value*>(&k_abac_default_denial);

// Expects cache to point at the section of the given map. It keeps the rule of
// AbacCondition::holds that a missing attribute satisfies only IsNull.
bool all_hold_cached(const std::vector<AbacCondition>& conditions, const std::vector<std::uint32_t>& slots,
                     const core::ValueMap& attributes, const core::Value** cache) {
    for (std::size_t i = 0; i < conditions.size(); ++i) {
        const AbacCondition& c = conditions[i];
        // A reference, so that the lookup result is written back for later policies. A missing
        // attribute is stored as null, which differs from the unresolved mark, so it is not looked
        // up again either.
        const core::Value*& found = cache[slots[i]];
        if (found == k_unresolved) found = attributes.find(c.attribute);
        if (found == nullptr ? c.op != AbacOperator::IsNull : !apply_operator(c.op, *found, c.value)) return false;
    }
    return true;
}

}  // namespace

// The same test as AbacPolicy::matches, with the lookups shared.
bool AbacEvaluator::applies(std::size_t index, const core::ValueMap* const maps[3], std::string_view action,
                            const core::Value** cache) const {
    const AbacPolicy& p = policies_[index];
    const Slots& s = slots_[index];
    if (p.action && *p.action != action && *p.action != "*") return false;
    if (!p.is_constrained()) return false;
    const std::size_t n = names_.size();
    // The cache has three sections of n entries. With n = 4 the subject uses 0 to 3, the resource
    // 4 to 7 and the environment 8 to 11, so the same name in two maps never shares an entry.
    return all_hold_cached(p.subject_conditions, s.subject, *maps[0], cache) &&
           all_hold_cached(p.resource_conditions, s.resource, *maps[1], cache + n) &&
           all_hold_cached(p.environment_conditions, s.environment, *maps[2], cache + 2 * n);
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
    const core::ValueMap* const maps[3] = {&subject, &resource, &environment};
    // One entry per (map, attribute name); on the stack for the usual sizes.
    const std::size_t entries = names_.size() * 3;
    // Room for 32 distinct names in three maps; 33 names need 99 entries and go to the heap. The
    // array starts uninitialised, so the fill below must come before the first call of applies.
    std::array<const core::Value*, 96> local;
    std::vector<const core::Value*> heap;
    const core::Value** cache = local.data();
    if (entries > local.size()) {
        heap.resize(entries);
        cache = heap.data();
    }
    std::fill(cache, cache + entries, k_unresolved);

    const AbacPolicy* first_allow = nullptr;
    for (std::size_t i = 0; i < policies_.size(); ++i) {
        if (!applies(i, maps, action, cache)) continue;
        const AbacPolicy& p = policies_[i];
        if (strategy_ == AbacStrategy::FirstApplicable) {
            return AbacDecision{p.effect == PolicyEffect::Allow, p.effect, p.id,
                                fmt::format("policy '{}' matched with effect {}", p.id, effect_text(p.effect))};
        }
        // A deny ends the search even if an allow was found earlier: with allow A before deny B,
        // the result is a denial naming B.
        if (p.effect == PolicyEffect::Deny) {
            return AbacDecision{false, PolicyEffect::Deny, p.id,
                                fmt::format("deny override: policy '{}' denied access", p.id)};
        }
        // Only the first allow is remembered, so the decision names the earliest one. The loop
        // must still run on, because a later policy may deny.
        if (first_allow == nullptr) first_allow = &p;
    }
    if (first_allow != nullptr) {
        return AbacDecision{true, PolicyEffect::Allow, first_allow->id, "allowed: no deny policies matched"};
    }
    return AbacDecision{false, std::nullopt, std::nullopt, std::string(k_abac_default_denial)};
}

}  // namespace vantiro::enterprise
