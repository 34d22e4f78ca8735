#pragma once
// The policy engine: current versioned policies by id with the earlier
// versions of each, hot reload, rollback, JSON loading and evaluation.
//
// No lock of its own: readers need shared access and changers exclusive
// access, which the owner provides.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "enterprise/errors.hpp"
#include "enterprise/policy/policy.hpp"

namespace vantiro::enterprise {

class PolicyEngine {
public:
    EnterpriseResult<Unit> add_policy(Policy policy);
    const Policy* get_policy(std::string_view id) const;
    // In id order.
    std::vector<Policy> list_policies() const;
    EnterpriseResult<Unit> remove_policy(std::string_view id);
    EnterpriseResult<Unit> reload_policy(std::string_view id, Policy policy);
    EnterpriseResult<Unit> rollback_policy(std::string_view id, std::string_view version);
    // Earlier versions, oldest first; empty for an unknown id.
    std::vector<Policy> policy_versions(std::string_view id) const;

    PolicyOutcome evaluate(std::string_view id, const EvaluationContext& ctx) const;
    // Policies are visited in id order, so the outcome reported when several
    // do not allow is repeatable.
    PolicyOutcome evaluate_all(const EvaluationContext& ctx) const;
    EnterpriseResult<Unit> load_from_json(std::string_view text);

private:
    std::map<std::string, Policy, std::less<>> policies_;
    std::map<std::string, std::vector<Policy>, std::less<>> history_;
};

}  // namespace vantiro::enterprise
