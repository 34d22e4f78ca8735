/*
 * Grants a request when a permission held directly or through a role matches its resource and
 * action and has its conditions met. Roles are stored by name, and for each one the roles it
 * reaches are computed ahead as pointers into that store, so every change to the store must be
 * followed by a rebuild before the next check. Checks and explanations share the same matching and
 * role lookup but treat repeated grants differently. Building an evaluator does not reject cycles
 * in the hierarchy; that is a separate call, and the walks end even when a cycle exists. The
 * functions at the end build ready-made evaluators and roles for one application.
 */
#include "enterprise/rbac/rbac.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include <fmt/core.h>

#include "base/text/quote.hpp"

namespace vantiro::enterprise {

using core::Value;
using core::ValueMap;

bool PermissionCondition::holds(const ValueMap& context) const {
    const Value* actual = context.find(attribute);
    if (actual == nullptr) return false;
    switch (op) {
        case ConditionOperator::Equals: return *actual == value;
        case ConditionOperator::NotEquals: return !(*actual == value);
        // The condition's value is the list and the attribute is the element sought: "eu" holds
        // against ["eu", "us"]. An empty list holds for nothing.
        case ConditionOperator::In:
            if (!value.is_array()) return false;
            for (const Value& e : value.as_array()) {
                if (e == *actual) return true;
            }
            return false;
        // The type tests must come before as_string; a non-string on either side makes the
        // condition fail.
        case ConditionOperator::StartsWith:
            return actual->is_string() && value.is_string() && actual->as_string().starts_with(value.as_string());
    }
    return false;
}

bool resource_matches(std::string_view pattern, std::string_view resource) {
    if (pattern == "*") return true;
    if (pattern.size() >= 2 && pattern.ends_with(":*")) {
        if (resource == pattern) return true;
        const std::string_view prefix = pattern.substr(0, pattern.size() - 2);
        // For "app:x:*" the prefix is "app:x", 5 bytes. "app:x:a" matches (7 > 6, colon at index
        // 5); "app:x" and "app:x:" are too short, and "app:xy:a" has a 'y' at index 5. The size
        // test comes first because it keeps the index in range.
        return resource.size() > prefix.size() + 1 && resource.starts_with(prefix) && resource[prefix.size()] == ':';
    }
    return pattern == resource;
}

// Prefix patterns work for the resource only; an action is either a lone star or compared exactly.
bool Permission::matches(std::string_view r, std::string_view a) const {
    return resource_matches(resource, r) && (action == "*" || action == a);
}

// All conditions must hold; an absent list and an empty one both count as met.
bool Permission::conditions_hold(const ValueMap& context) const {
    if (!conditions) return true;
    for (const PermissionCondition& c : *conditions) {
        if (!c.holds(context)) return false;
    }
    return true;
}

RbacEvaluator::RbacEvaluator(std::vector<Role> roles) {
    for (Role& r : roles) {
        // The key is copied first because the role it belongs to is moved away in the next
        // statement.
        std::string name = r.name;
        // Of several roles with the same name the last one wins.
        roles_.insert_or_assign(std::move(name), std::move(r));
    }
    rebuild_closures();
}

void RbacEvaluator::add_role(Role role) {
    std::string name = role.name;
    roles_.insert_or_assign(std::move(name), std::move(role));
    rebuild_closures();
}

// The stored pointers refer to map nodes, which keep their addresses while other roles are
// inserted. A copied evaluator has nodes of its own, which is why the copy operations call this
// instead of copying the closures.
void RbacEvaluator::rebuild_closures() {
    closures_.clear();
    for (const auto& [name, role] : roles_) {
        // A user holding just this role lets the walk serve here unchanged.
        User single = User::make({});
        single.roles.push_back(name);
        closures_.emplace(name, walk(single));
    }
}

// The span points into either closures_ or the caller's scratch, so it must not outlive them, and
// scratch must stay untouched while it is read. No roles, or a single unknown one, give an empty
// span.
std::span<const Role* const> RbacEvaluator::reached(const User& user, std::vector<const Role*>& scratch) const {
    if (user.roles.size() == 1) {
        auto it = closures_.find(user.roles.front());
        if (it == closures_.end()) return {};
        return it->second;
    }
    scratch = walk(user);
    return scratch;
}

// Null for an unknown name. Replacing a role assigns into the same node, so a pointer obtained
// earlier then shows the new role.
const Role* RbacEvaluator::role(std::string_view name) const {
    auto it = roles_.find(name);
    return it == roles_.end() ? nullptr : &it->second;
}

std::vector<const Role*> RbacEvaluator::walk(const User& user) const {
    // Breadth first; `queue` holds every name ever queued, so it doubles as
    // the seen set (searched linearly while small, hashed beyond that).
    std::vector<std::string_view> queue;
    // Both containers hold views of the names in the user's role list and in the stored roles,
    // which stay in place during the walk.
    std::unordered_set<std::string_view> seen_large;
    auto enqueue = [&](std::string_view name) {
        if (queue.size() < 32) {
            if (std::find(queue.begin(), queue.end(), name) != queue.end()) return;
        } else {
            // Up to 32 names are searched linearly. The next call finds the set empty and copies
            // those 32 in; from then on each new name enters both the set and the queue.
            if (seen_large.empty()) seen_large.insert(queue.begin(), queue.end());
            if (!seen_large.insert(name).second) return;
        }
        queue.push_back(name);
    };
    for (const std::string& name : user.roles) enqueue(name);
    std::vector<const Role*> out;
    // An index is used because enqueue may reallocate the queue during the loop. With roles a and
    // b, where a inherits c, the order is a, b, c; if c inherits a, that name is already queued
    // and the walk still ends.
    for (std::size_t next = 0; next < queue.size(); ++next) {
        const Role* r = role(queue[next]);
        if (r == nullptr) continue;
        out.push_back(r);
        for (const std::string& parent : r->inherits) enqueue(parent);
    }
    return out;
}

namespace {

ValueMap evaluation_context(const User& user, const ValueMap& request) {
    ValueMap ctx = user.attributes;
    // Request values replace user attributes of the same key, so a condition sees the request's
    // value where both exist.
    for (const auto& [key, value] : request) ctx.insert_or_assign(key, value);
    return ctx;
}

}  // namespace

bool RbacEvaluator::check_with_context(const User& user, std::string_view resource, std::string_view action,
                                       const ValueMap& context) const {
    // The evaluation context is built only when a matching grant has
    // conditions.
    std::optional<ValueMap> ctx;
    auto holds = [&](const Permission& p) {
        if (!p.conditions || p.conditions->empty()) return true;
        if (!ctx) ctx = evaluation_context(user, context);
        return p.conditions_hold(*ctx);
    };
    for (const Permission& p : user.direct_permissions) {
        if (p.matches(resource, action) && holds(p)) return true;
    }
    // Equal permissions of several roles merge into the one of the role
    // reached first; only matching ones can decide, so only those are kept.
    std::vector<const Permission*> kept;
    std::vector<const Role*> scratch;
    for (const Role* r : reached(user, scratch)) {
        for (const Permission& p : r->permissions) {
            if (!p.matches(resource, action)) continue;
            // A kept grant has already failed its conditions, otherwise the check would have
            // returned. A later role's grant on the same "doc" and "read" is therefore skipped
            // even if unconditional, while one on "*" and "read" is still tried.
            const bool shadowed = std::any_of(kept.begin(), kept.end(), [&](const Permission* k) {
                return k->resource == p.resource && k->action == p.action;
            });
            if (shadowed) continue;
            kept.push_back(&p);
            if (holds(p)) return true;
        }
    }
    return false;
}

bool RbacEvaluator::check(const User& user, std::string_view resource, std::string_view action) const {
    // With no request context, conditions are tested against the user's attributes alone.
    static const ValueMap empty;
    return check_with_context(user, resource, action, empty);
}

RbacExplanation RbacEvaluator::explain(const User& user, std::string_view resource, std::string_view action,
                                       const ValueMap& context) const {
    const ValueMap ctx = evaluation_context(user, context);
    RbacExplanation out;
    for (const Permission& p : user.direct_permissions) {
        if (!p.matches(resource, action)) continue;
        // Success returns a fresh result, dropping failures collected so far. A missing role
        // source marks a direct permission.
        if (p.conditions_hold(ctx)) return RbacExplanation{true, p, std::nullopt, {}};
        out.condition_failures.push_back(
            fmt::format("direct permission {}.{} matched but conditions failed", p.resource, p.action));
    }
    std::vector<const Role*> scratch;
    for (const Role* r : reached(user, scratch)) {
        for (const Permission& p : r->permissions) {
            if (!p.matches(resource, action)) continue;
            if (p.conditions_hold(ctx)) return RbacExplanation{true, p, r->name, {}};
            out.condition_failures.push_back(fmt::format("role '{}' permission {}.{} matched but conditions failed",
                                                         r->name, p.resource, p.action));
        }
    }
    // Denied here; an empty failure list means that no grant matched the resource and action at
    // all.
    return out;
}

EnterpriseResult<Unit> RbacEvaluator::validate_hierarchy() const {
    // Iterative depth-first walk per role; `on_path` holds the current path,
    // `finished` the roles whose ancestry is known to be free of cycles (so
    // shared ancestors are walked once, however many paths reach them).
    std::unordered_set<std::string_view> finished;
    for (const auto& [start, start_role] : roles_) {
        if (finished.contains(start_role.name)) continue;
        // A role on the current path and the index of the parent to visit next, so the walk
        // resumes there once an ancestor is done.
        struct Frame {
            const Role* role;
            std::size_t next_parent;
        };
        std::vector<Frame> stack{{&start_role, 0}};
        std::unordered_set<std::string_view> on_path{start_role.name};
        while (!stack.empty()) {
            Frame& top = stack.back();
            if (top.next_parent == top.role->inherits.size()) {
                on_path.erase(top.role->name);
                finished.insert(top.role->name);
                stack.pop_back();
                continue;
            }
            // The index advances before the push below, which may reallocate the stack and leave
            // `top` dangling.
            const std::string& parent = top.role->inherits[top.next_parent++];
            const Role* pr = role(parent);
            // A parent that names no stored role is passed over, not reported.
            if (pr == nullptr || finished.contains(pr->name)) continue;
            // Meeting a role still on the path closes a cycle: a inherits b and b inherits a
            // reports 'a', and a role inheriting itself is caught too. If b and c both inherit d,
            // d is finished by the second visit and is no cycle.
            if (on_path.contains(pr->name)) {
                return unexpected(EnterpriseError::of(EnterpriseError::Kind::CircularRoleInheritance,
                                                      fmt::format("cycle detected involving role '{}'", pr->name)));
            }
            on_path.insert(pr->name);
            stack.push_back({pr, 0});
        }
    }
    return Unit{};
}

namespace {

Role preset(std::string name, std::string description, Permission p) {
    return Role::make(std::move(name)).with_description(std::move(description)).with_permission(std::move(p));
}

Role admin_role() { return preset("admin", "Full administrative access", Permission::global_wildcard()); }

// The accepted characters exclude ':' and '*', which have a meaning in the resource patterns built
// from the id. The test goes byte by byte, so non-ASCII letters are refused.
base::Result<Unit, std::string> check_app_id(std::string_view id) {
    if (id.empty()) return base::unexpected(std::string("app_id must not be empty"));
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) {
            return base::unexpected(fmt::format(
                "app_id {} contains invalid characters; only alphanumeric, dashes, and underscores are allowed",
                base::debug_quoted(id)));
        }
    }
    return Unit{};
}

Permission app_permission(std::string resource, std::string action, std::string_view app_id) {
    Permission p = Permission::make(std::move(resource), std::move(action));
    // The condition reads the merged context, where the id may come from the user's attributes or
    // from the request.
    p.conditions = std::vector<PermissionCondition>{{"application_id", ConditionOperator::Equals, Value(app_id)}};
    return p;
}

}  // namespace

RbacEvaluator read_write_readonly() {
    return RbacEvaluator({preset("viewer", "Read-only access to all resources", Permission::make("*", "read")),
                          preset("user", "Read and write access", Permission::make("*", "write")).inherit("viewer"),
                          admin_role()});
}

RbacEvaluator admin_all() { return RbacEvaluator({admin_role()}); }

base::Result<Role, std::string> app_admin_role(std::string_view app_id) {
    if (auto ok = check_app_id(app_id); !ok) return base::unexpected(std::move(ok.error()));
    return Role::make(fmt::format("app_admin:{}", app_id))
        .with_description(fmt::format("Full access to application {}", app_id))
        .with_permission(app_permission(fmt::format("app:{}:*", app_id), "*", app_id));
}

base::Result<Role, std::string> app_operator_role(std::string_view app_id) {
    if (auto ok = check_app_id(app_id); !ok) return base::unexpected(std::move(ok.error()));
    // This has no wildcard, so both grants apply to exactly this resource and not to names below
    // it.
    const std::string agents = fmt::format("app:{}:agents", app_id);
    return Role::make(fmt::format("app_operator:{}", app_id))
        .with_description(fmt::format("Invoke and list access to application {} agents", app_id))
        .with_permission(app_permission(agents, "invoke", app_id))
        .with_permission(app_permission(agents, "list", app_id));
}

}  // namespace vantiro::enterprise
