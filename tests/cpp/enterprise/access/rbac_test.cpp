/*
 * Checks role-based access: how permissions match, how conditions are tested, and how an evaluator
 * collects grants from a user's roles, inherited roles and direct permissions. Roles and users are
 * built by chained calls and handed to check, check_with_context or explain. The tests also fix
 * behaviour that is easy to break, such as ending on inheritance cycles and the cases where check
 * and explain give different answers.
 */
#include <gtest/gtest.h>

#include <memory>

#include "enterprise/rbac/rbac.hpp"

namespace vantiro::enterprise {
namespace {

using core::Value;
using core::ValueArray;
using core::ValueMap;

// The conditions are optional as a whole; this sets them to a list of one, while a plain
// Permission::make leaves them unset.
Permission conditional(std::string resource, std::string action, PermissionCondition c) {
    Permission p = Permission::make(std::move(resource), std::move(action));
    p.conditions = std::vector<PermissionCondition>{std::move(c)};
    return p;
}

TEST(RbacPermission, ResourceAndActionPatterns) {
    struct Case { const char* pattern; const char* resource; bool matches; };
    // A trailing ":*" needs at least one character after the colon and then matches any depth, so
    // "docs:*" accepts "docs:a:b" but not "docs:" or "docs". A star without the colon, as in
    // "doc*", is a literal character. The lone "*" is a wildcard in the pattern but not in the
    // requested resource: "x" does not match "*".
    const Case cases[] = {
        {"docs", "docs", true},   {"docs", "docsx", false}, {"docs:*", "docs:a", true}, {"docs:*", "docs:a:b", true},
        {"docs:*", "docs:*", true}, {"docs:*", "docs:", false}, {"docs:*", "docs", false}, {"docs:*", "docsx:a", false},
        {":*", ":x", true},       {"doc*", "doc*", true},   {"doc*", "docs", false},  {"", "", true},
        {"", "x", false},         {"*", "", true},          {"x", "*", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Permission::make(c.pattern, "*").matches(c.resource, "any"), c.matches) << c.pattern << " " << c.resource;
    }
    EXPECT_FALSE(Permission::make("docs", "read").matches("docs", "write"));
    // Equal permissions keep the member already in the set.
    Role r = Role::make("r")
                 .with_permission(conditional("docs", "read", {"x", ConditionOperator::Equals, Value(1)}))
                 .with_permission(Permission::make("docs", "read"));
    ASSERT_EQ(r.permissions.size(), 1u);
    // Conditions take no part in comparing permissions, so the unconditional grant added second is
    // dropped and the stricter first one stays. The order in which permissions are added therefore
    // decides which of the two applies.
    EXPECT_TRUE(r.permissions.begin()->conditions);
}

TEST(RbacPermission, Conditions) {
    const ValueMap ctx{{"s", Value("b")}, {"dept", Value("engineering")}, {"n", Value(5)}};
    const ValueArray ab{Value("a"), Value("b")};
    struct Case { PermissionCondition c; bool holds; };
    // In needs an array on the right, so the string "ab" does not contain "b" here, and StartsWith
    // needs text on both sides. A missing attribute fails the condition even for NotEquals.
    const Case cases[] = {
        {{"s", ConditionOperator::In, Value(ab)}, true},
        {{"s", ConditionOperator::In, Value("ab")}, false},
        {{"dept", ConditionOperator::StartsWith, Value("eng")}, true},
        {{"n", ConditionOperator::StartsWith, Value("5")}, false},
        {{"missing", ConditionOperator::NotEquals, Value(1)}, false},
        {{"n", ConditionOperator::Equals, Value(5.0)}, false},  // Integer never equals Float here
        {{"n", ConditionOperator::NotEquals, Value(5.0)}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(c.c.holds(ctx), c.holds) << c.c.attribute;
}

TEST(RbacEvaluator, PresetsDirectPermissionsAndUnknownRoles) {
    const RbacEvaluator e = read_write_readonly();
    EXPECT_EQ(e.role_count(), 3u);
    const User u = User::make("u").with_role("user");
    EXPECT_TRUE(e.check(u, "anything", "read"));
    EXPECT_TRUE(e.check(u, "anything", "write"));
    EXPECT_FALSE(e.check(u, "anything", "delete"));
    EXPECT_TRUE(e.check(User::make("a").with_role("admin"), "x", "delete"));
    // A role name the evaluator does not know grants nothing and raises no error.
    EXPECT_FALSE(e.check(User::make("g").with_role("ghost"), "x", "read"));
    EXPECT_EQ(admin_all().role_count(), 1u);
    // A copy answers on its own, after the original is gone.
    auto original = std::make_unique<RbacEvaluator>(read_write_readonly());
    // The copy has to own its roles: if it kept references into the original, the check after the
    // reset would read freed memory.
    const RbacEvaluator copy = *original;
    original.reset();
    EXPECT_TRUE(copy.check(u, "anything", "read"));

    const User direct = User::make("d").with_direct_permission(Permission::make("reports", "read"));
    // Direct permissions are honoured without any role being defined.
    EXPECT_TRUE(RbacEvaluator().check(direct, "reports", "read"));
    EXPECT_FALSE(RbacEvaluator().check(direct, "reports", "delete"));
}

TEST(RbacEvaluator, CyclesDiamondsAndHierarchyValidation) {
    // The grant sits on "b" while the user holds "a", so the walk must cross the loop's first edge
    // and still end when "b" points back. Listing "a" twice on the user must not matter either.
    RbacEvaluator cyc({Role::make("a").inherit("b"), Role::make("b").inherit("a").with_permission(Permission::make("x", "read"))});
    EXPECT_TRUE(cyc.check(User::make("u").with_role("a").with_role("a"), "x", "read"));
    auto bad = cyc.validate_hierarchy();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), EnterpriseError::Kind::CircularRoleInheritance);
    // Either role may be named, because the test does not fix where the search enters the loop.
    EXPECT_TRUE(bad.error().detail() == "cycle detected involving role 'a'" ||
                bad.error().detail() == "cycle detected involving role 'b'");
    EXPECT_FALSE(RbacEvaluator({Role::make("self").inherit("self")}).validate_hierarchy());

    // Role "d" is reached through both "b" and "c", "b" is listed twice, and "ghost" is undefined.
    // None of these is a cycle, so validation must tell a role visited before from one still on
    // the current path.
    RbacEvaluator diamond({Role::make("a").inherit("b").inherit("c").inherit("b").inherit("ghost"),
                           Role::make("b").inherit("d"), Role::make("c").inherit("d"),
                           Role::make("d").with_permission(Permission::make("x", "read"))});
    EXPECT_TRUE(diamond.validate_hierarchy());
    EXPECT_TRUE(diamond.check(User::make("u").with_role("a"), "x", "read"));

    // A ten-level chain: the grant at the end is reached.
    RbacEvaluator chain;
    // Roles r0 to r9 each inherit the next one; r10, which carries the grant, is added afterwards,
    // making eleven roles.
    for (int i = 0; i < 10; ++i) chain.add_role(Role::make("r" + std::to_string(i)).inherit("r" + std::to_string(i + 1)));
    chain.add_role(Role::make("r10").with_permission(Permission::make("deep", "read")));
    EXPECT_TRUE(chain.check(User::make("u").with_role("r0"), "deep", "read"));
    EXPECT_TRUE(chain.validate_hierarchy());
    chain.add_role(Role::make("r10").inherit("r0"));  // replaces r10, closing a loop
    // The count stays at eleven because a role with a known name is replaced, not added beside the
    // old one. The grant went with the old r10, so the last check walks the whole loop and finds
    // nothing.
    EXPECT_EQ(chain.role_count(), 11u);
    EXPECT_FALSE(chain.validate_hierarchy());
    EXPECT_FALSE(chain.check(User::make("u").with_role("r0"), "deep", "read"));
}

TEST(RbacEvaluator, ExplainAndItsDocumentedDisagreementWithCheck) {
    const PermissionCondition zone{"zone", ConditionOperator::Equals, Value("eu")};
    const User direct = User::make("u").with_direct_permission(conditional("docs", "read", zone));
    RbacEvaluator none;
    // With an empty context the zone is unknown, so the permission matches by name but its
    // condition fails, and explain records that near miss.
    auto ex = none.explain(direct, "docs", "read", {});
    EXPECT_FALSE(ex.allowed);
    EXPECT_EQ(ex.condition_failures, std::vector<std::string>{"direct permission docs.read matched but conditions failed"});
    ex = none.explain(direct, "docs", "read", ValueMap{{"zone", Value("eu")}});
    EXPECT_TRUE(ex.allowed);
    EXPECT_EQ(ex.matching_permission->resource, "docs");
    // An empty role source marks a grant that came from the user directly.
    EXPECT_FALSE(ex.role_source);
    EXPECT_TRUE(ex.condition_failures.empty());

    RbacEvaluator e({Role::make("editor").with_permission(conditional("docs", "read", zone)),
                     Role::make("viewer").with_permission(Permission::make("docs", "read"))});
    const User both = User::make("u").with_role("editor").with_role("viewer");
    EXPECT_FALSE(e.check(both, "docs", "read"));  // the role reached first keeps its conditional grant
    // Unlike check, explain goes on to the viewer role after the editor's condition fails. Once a
    // grant is found, the earlier failure is left out of the result.
    ex = e.explain(both, "docs", "read", {});
    EXPECT_TRUE(ex.allowed);
    EXPECT_EQ(ex.role_source, "viewer");
    EXPECT_TRUE(ex.condition_failures.empty());
    ex = e.explain(User::make("u").with_role("editor"), "docs", "read", {});
    EXPECT_EQ(ex.condition_failures,
              std::vector<std::string>{"role 'editor' permission docs.read matched but conditions failed"});
}

TEST(RbacEvaluator, PerApplicationRoles) {
    auto role = app_admin_role("my-app");
    ASSERT_TRUE(role);
    EXPECT_EQ(role->name, "app_admin:my-app");
    EXPECT_EQ(role->description, "Full access to application my-app");
    RbacEvaluator e({*role});
    const User u = User::make("u").with_role("app_admin:my-app");
    // The role's grants are tied to the context's application_id, so naming the right resource is
    // not enough: another id, or none at all, is refused.
    EXPECT_TRUE(e.check_with_context(u, "app:my-app:agents", "invoke", ValueMap{{"application_id", Value("my-app")}}));
    EXPECT_FALSE(e.check_with_context(u, "app:my-app:agents", "invoke", ValueMap{{"application_id", Value("other")}}));
    EXPECT_FALSE(e.check(u, "app:my-app:agents", "invoke"));
    // The user's own attributes feed the conditions when the caller gives no context, and a value
    // in the explicit context wins over the attribute of the same name, as the last of these
    // checks shows.
    const User carrying = User::make("u").with_role("app_admin:my-app").with_attribute("application_id", Value("my-app"));
    EXPECT_TRUE(e.check(carrying, "app:my-app:agents", "invoke"));
    EXPECT_FALSE(e.check_with_context(carrying, "app:my-app:agents", "invoke", ValueMap{{"application_id", Value("other")}}));

    auto op = app_operator_role("A_1-b");
    ASSERT_TRUE(op);
    EXPECT_EQ(op->name, "app_operator:A_1-b");
    EXPECT_EQ(op->description, "Invoke and list access to application A_1-b agents");
    EXPECT_EQ(op->permissions.size(), 2u);

    EXPECT_EQ(app_admin_role("").error(), "app_id must not be empty");
    EXPECT_EQ(app_operator_role("my app").error(),
              "app_id \"my app\" contains invalid characters; only alphanumeric, dashes, and underscores are allowed");
    // A letter outside ASCII is refused, so "alphanumeric" in the message does not cover accented
    // characters.
    EXPECT_FALSE(app_admin_role("caf\u00e9"));
}

}  // namespace
}  // namespace vantiro::enterprise
