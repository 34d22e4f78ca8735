#pragma once
// Versioned access policies: rules of three kinds (role, attribute, custom
// expression) combined by one of three modes, their JSON form, and the
// evaluation of one policy against a request.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/json/field_forms.hpp"
#include "base/json/record.hpp"
#include "base/json/tagged.hpp"
#include "base/time/date_time.hpp"
#include "core/value.hpp"
#include "core/value_json.hpp"
#include "enterprise/policy/expression.hpp"

namespace vantiro::enterprise {

struct RbacRule {
    std::string role, resource, action;
    static constexpr std::string_view json_enum = "PolicyRule";
    static constexpr std::string_view json_name = "Rbac";
    static constexpr auto json_fields() {
        using S = RbacRule;
        using base::json::field;
        return std::tuple{field("role", &S::role), field("resource", &S::resource), field("action", &S::action)};
    }
};

struct AbacRule {
    std::string attribute;
    core::Value value;
    std::string resource;
    static constexpr std::string_view json_enum = "PolicyRule";
    static constexpr std::string_view json_name = "Abac";
    static constexpr auto json_fields() {
        using S = AbacRule;
        using base::json::field;
        return std::tuple{field("attribute", &S::attribute), field("value", &S::value),
                          field("resource", &S::resource)};
    }
};

struct CustomRule {
    std::string expression;
    static constexpr std::string_view json_enum = "PolicyRule";
    static constexpr std::string_view json_name = "Custom";
    static constexpr auto json_fields() {
        using base::json::field;
        return std::tuple{field("expression", &CustomRule::expression)};
    }
};

// "*" in resource and action is a wildcard; role and attribute have none.
struct PolicyRule {
    std::variant<RbacRule, AbacRule, CustomRule> value;
    static constexpr std::string_view json_enum_name = "PolicyRule";
    static constexpr std::string_view json_tag = "type";
    static constexpr std::array<std::string_view, 3> json_variants{"rbac", "abac", "custom"};
};

enum class PolicyCombination : std::uint8_t { AllMustPass, AnyMustPass, MajorityPass };
std::string_view combination_text(PolicyCombination c) noexcept;

struct Policy {
    std::string id;
    std::string version;
    std::string name;
    std::optional<std::string> description;
    std::vector<PolicyRule> rules;
    PolicyCombination combination = PolicyCombination::AllMustPass;
    base::DateTime created_at;
    base::DateTime updated_at;

    // Version "1.0", no description, no rules, all_must_pass, both time
    // stamps from one reading of the clock.
    static Policy make(std::string id, std::string name);

    static constexpr std::string_view json_name = "Policy";
    static constexpr auto json_fields() {
        using S = Policy;
        using base::json::field;
        return std::tuple{field("id", &S::id),
                          field("version", &S::version),
                          field("name", &S::name),
                          field("description", &S::description),
                          field("rules", &S::rules),
                          field("combination", &S::combination),
                          field("created_at", &S::created_at),
                          field("updated_at", &S::updated_at)};
    }
};

// Reads one policy document; the error is the JSON reader's message with
// its line and column.
base::Result<Policy, std::string> read_policy_json(std::string_view text);

struct NoDecisionReason {
    enum class Kind : std::uint8_t { NoPoliciesConfigured, PolicyNotFound, PolicyHasNoRules };
    Kind kind = Kind::NoPoliciesConfigured;
    std::string policy_id;  // PolicyNotFound, PolicyHasNoRules
    friend bool operator==(const NoDecisionReason&, const NoDecisionReason&) = default;
};

struct PolicyOutcome {
    enum class Kind : std::uint8_t { Allow, Deny, NoDecision };
    Kind kind = Kind::Allow;
    std::string reason;  // Deny
    NoDecisionReason no_decision;

    static PolicyOutcome allow() { return {}; }
    static PolicyOutcome deny(std::string reason) { return {Kind::Deny, std::move(reason), {}}; }
    static PolicyOutcome none(NoDecisionReason::Kind k, std::string id = {}) {
        return {Kind::NoDecision, {}, {k, std::move(id)}};
    }
    bool allowed() const { return kind == Kind::Allow; }
    // Allow, Deny("reason"), NoDecision(NoPoliciesConfigured),
    // NoDecision(PolicyNotFound("id")).
    std::string debug_text() const;
    friend bool operator==(const PolicyOutcome&, const PolicyOutcome&) = default;
};

// Every rule is evaluated (errors inside a custom rule fail that rule and
// are logged); the combination decides. Never fails.
PolicyOutcome evaluate_policy(const Policy& policy, const EvaluationContext& ctx);

}  // namespace vantiro::enterprise

namespace vantiro::base::json {
template <>
struct EnumTexts<enterprise::PolicyCombination> {
    static constexpr std::string_view name = "PolicyCombination";
    static constexpr std::array<std::string_view, 3> texts{"all_must_pass", "any_must_pass", "majority_pass"};
};
}  // namespace vantiro::base::json
