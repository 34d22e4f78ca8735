#pragma once
// The request context of versioned policies and the small boolean
// expression language of their custom rules: literals, attribute paths
// (action, resource, user.x, env.x), the six comparisons, AND, OR and NOT.
// No parentheses, arithmetic, minus sign, null literal or calls.
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/value.hpp"
#include "enterprise/errors.hpp"

namespace vantiro::enterprise {

// Hash maps of attributes, looked up by any text view without a copy.
struct AttributeHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using AttributeMap = std::unordered_map<std::string, core::Value, AttributeHash, std::equal_to<>>;

struct PolicyUser {
    std::string user_id;
    std::vector<std::string> roles;  // in the order added; duplicates kept
    AttributeMap attributes;

    static PolicyUser make(std::string user_id) { return PolicyUser{std::move(user_id), {}, {}}; }
    PolicyUser with_role(std::string role) && {
        roles.push_back(std::move(role));
        return std::move(*this);
    }
    PolicyUser with_attribute(std::string key, core::Value value) && {
        attributes.insert_or_assign(std::move(key), std::move(value));
        return std::move(*this);
    }
};

struct EvaluationContext {
    PolicyUser user;
    std::string resource;
    std::string action;
    AttributeMap environment;

    static EvaluationContext make(PolicyUser user, std::string resource, std::string action) {
        return EvaluationContext{std::move(user), std::move(resource), std::move(action), {}};
    }
    EvaluationContext with_environment(std::string key, core::Value value) && {
        environment.insert_or_assign(std::move(key), std::move(value));
        return std::move(*this);
    }
};

// Counted in bytes of the UTF-8 text.
inline constexpr std::size_t k_max_expression_length = 1024;

// Length checks, tokenizing and parsing; nothing is evaluated.
EnterpriseResult<Unit> validate_expression(std::string_view expression);
// Parses anew and evaluates against the context; the result must be a Bool.
EnterpriseResult<bool> evaluate_expression(std::string_view expression, const EvaluationContext& ctx);

}  // namespace vantiro::enterprise
