#pragma once
// Role-based access: permissions over resource and action names (with the
// wildcards "*" and "prefix:*") and optional attribute conditions, roles
// that inherit from roles, users, and the evaluator that checks, explains
// and validates the hierarchy.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"
#include "enterprise/errors.hpp"

namespace vantiro::enterprise {

enum class ConditionOperator : std::uint8_t { Equals, NotEquals, In, StartsWith };

struct PermissionCondition {
    std::string attribute;
    ConditionOperator op = ConditionOperator::Equals;
    core::Value value;

    // An attribute the context lacks never holds, whatever the operator.
    bool holds(const core::ValueMap& context) const;
};

struct Permission {
    std::string resource;
    std::string action;
    std::optional<std::vector<PermissionCondition>> conditions;

    static Permission make(std::string resource, std::string action) {
        return Permission{std::move(resource), std::move(action), std::nullopt};
    }
    static Permission wildcard(std::string resource) { return make(std::move(resource), "*"); }
    static Permission global_wildcard() { return make("*", "*"); }

    bool matches(std::string_view resource, std::string_view action) const;
    bool conditions_hold(const core::ValueMap& context) const;
};

// Equality and order by resource, then action; conditions take no part, so
// inserting a permission equal to a member keeps the member.
struct PermissionLess {
    bool operator()(const Permission& a, const Permission& b) const {
        if (a.resource != b.resource) return a.resource < b.resource;
        return a.action < b.action;
    }
};
using PermissionSet = std::set<Permission, PermissionLess>;

bool resource_matches(std::string_view pattern, std::string_view resource);

struct Role {
    std::string name;
    std::optional<std::string> description;
    PermissionSet permissions;
    std::vector<std::string> inherits;  // in the order added

    static Role make(std::string name) { return Role{std::move(name), std::nullopt, {}, {}}; }
    Role with_description(std::string d) && {
        description = std::move(d);
        return std::move(*this);
    }
    Role with_permission(Permission p) && {
        permissions.insert(std::move(p));
        return std::move(*this);
    }
    Role inherit(std::string parent) && {
        inherits.push_back(std::move(parent));
        return std::move(*this);
    }
};

struct User {
    std::string user_id;
    std::vector<std::string> roles;
    PermissionSet direct_permissions;
    core::ValueMap attributes;

    static User make(std::string user_id) { return User{std::move(user_id), {}, {}, {}}; }
    User with_role(std::string role) && {
        roles.push_back(std::move(role));
        return std::move(*this);
    }
    User with_direct_permission(Permission p) && {
        direct_permissions.insert(std::move(p));
        return std::move(*this);
    }
    User with_attribute(std::string_view key, core::Value value) && {
        attributes.insert_or_assign(key, std::move(value));
        return std::move(*this);
    }
};

struct RbacExplanation {
    bool allowed = false;
    std::optional<Permission> matching_permission;
    std::optional<std::string> role_source;
    std::vector<std::string> condition_failures;
};

class RbacEvaluator {
public:
    RbacEvaluator() = default;
    explicit RbacEvaluator(std::vector<Role> roles);
    RbacEvaluator(const RbacEvaluator& other) : roles_(other.roles_) { rebuild_closures(); }
    RbacEvaluator& operator=(const RbacEvaluator& other) {
        if (this != &other) {
            roles_ = other.roles_;
            rebuild_closures();
        }
        return *this;
    }
    RbacEvaluator(RbacEvaluator&&) noexcept = default;
    RbacEvaluator& operator=(RbacEvaluator&&) noexcept = default;

    void add_role(Role role);
    std::size_t role_count() const noexcept { return roles_.size(); }
    const Role* role(std::string_view name) const;

    // Direct permissions first, then the roles breadth first with equal
    // permissions merged (the role reached first keeps its grant).
    bool check_with_context(const User& user, std::string_view resource, std::string_view action,
                            const core::ValueMap& context) const;
    bool check(const User& user, std::string_view resource, std::string_view action) const;
    // The same walk without merging: names the granting permission and role,
    // or lists the grants whose conditions failed. Where two roles grant the
    // same resource and action with different conditions, `check` follows
    // the role reached first while `explain` goes on to the later one.
    RbacExplanation explain(const User& user, std::string_view resource, std::string_view action,
                            const core::ValueMap& context) const;
    EnterpriseResult<Unit> validate_hierarchy() const;

private:
    // Role names reachable from the user's roles, breadth first, each once;
    // names held by no role are left out.
    std::vector<const Role*> walk(const User& user) const;
    // The roles reached from the user's roles: the precomputed closure for a
    // single role, else a walk kept in `scratch`.
    std::span<const Role* const> reached(const User& user, std::vector<const Role*>& scratch) const;
    void rebuild_closures();

    std::map<std::string, Role, std::less<>> roles_;
    // Per role, the roles its breadth-first walk reaches (itself first);
    // rebuilt whenever a role is added, as any role can change any closure.
    std::map<std::string, std::vector<const Role*>, std::less<>> closures_;
};

// "viewer", "user" (inherits viewer) and "admin"; admin_all holds only admin.
RbacEvaluator read_write_readonly();
RbacEvaluator admin_all();

// Roles that grant only when the context's "application_id" is the id.
base::Result<Role, std::string> app_admin_role(std::string_view app_id);
base::Result<Role, std::string> app_operator_role(std::string_view app_id);

}  // namespace vantiro::enterprise
