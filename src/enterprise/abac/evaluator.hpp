#pragma once
// Attribute policies and their evaluator: may this subject perform this
// action on this resource in this environment? Nothing is allowed unless a
// policy says so.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/value.hpp"
#include "enterprise/abac/operators.hpp"

namespace vantiro::enterprise {

enum class PolicyEffect : std::uint8_t { Allow, Deny };
std::string_view effect_text(PolicyEffect e) noexcept;  // "Allow", "Deny"

enum class AbacMatch : std::uint8_t { Applies, NotApplicable, Unconstrained };

struct AbacPolicy {
    std::string id;
    std::string description;
    std::vector<AbacCondition> subject_conditions;
    std::vector<AbacCondition> resource_conditions;
    std::vector<AbacCondition> environment_conditions;
    std::optional<std::string> action;  // "*" stands for every action
    PolicyEffect effect = PolicyEffect::Deny;

    bool is_constrained() const;
    // A policy without action and conditions is Unconstrained and never
    // applies; a catch-all is written with the action "*".
    AbacMatch matches(const core::ValueMap& subject, const core::ValueMap& resource,
                      const core::ValueMap& environment, std::string_view action) const;
};

enum class AbacStrategy : std::uint8_t { FirstApplicable, DenyOverride };
std::string_view strategy_text(AbacStrategy s) noexcept;

struct AbacDecision {
    bool allowed = false;
    std::optional<PolicyEffect> effect;
    std::optional<std::string> matched_policy_id;
    std::string reason;
};

inline constexpr std::string_view k_abac_default_denial = "no applicable ABAC policy found, denied by default";

class AbacEvaluator {
public:
    explicit AbacEvaluator(AbacStrategy strategy = AbacStrategy::FirstApplicable) : strategy_(strategy) {}

    void add_policy(AbacPolicy policy);
    std::size_t policy_count() const noexcept { return policies_.size(); }
    AbacStrategy strategy() const noexcept { return strategy_; }
    std::vector<std::string> unconstrained_policy_ids() const;

    AbacDecision evaluate(const core::ValueMap& subject, const core::ValueMap& resource, std::string_view action,
                          const core::ValueMap& environment) const;

private:
    // Conditions name attributes by text; the evaluator numbers the distinct
    // names once, so one evaluation looks each name up once per map however
    // many policies test it.
    struct Slots {
        std::vector<std::uint32_t> subject, resource, environment;
    };
    bool applies(std::size_t index, const core::ValueMap* const maps[3], std::string_view action,
                 const core::Value** cache) const;
    std::uint32_t slot_of(const std::string& name);

    std::vector<AbacPolicy> policies_;
    std::vector<Slots> slots_;
    std::vector<std::string> names_;
    std::unordered_map<std::string, std::uint32_t> name_index_;
    AbacStrategy strategy_;
};

}  // namespace vantiro::enterprise
