// The directory and its filters, the authentication flow, user management
// and security events.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nodes/auth/auth_family.hpp"
#include "nodes/auth/directory.hpp"
#include "support/node_runner.hpp"

namespace vantiro::nodes::auth {
namespace {

using core::Value;
using core::ValueArray;
using core::ValueMap;

ValueMap map(std::initializer_list<std::pair<std::string_view, Value>> entries) { return testing::map_of(entries); }
std::string error_of(const core::NodeResult& r) { return testing::error_text(r); }

TEST(DirectoryFilter, SubsetOfTheFilterSyntax) {
    // The cn values include an empty string and one with a literal star, and objectClass is
    // present without any value. The cases below rely on these oddities.
    const DirectoryEntry e{"cn=Alice,dc=example,dc=com",
                           {{"cn", {"Alice", "a*b", ""}}, {"sn", {"b"}}, {"uid", {"c"}}, {"objectClass", {}}}};
    struct Case {
        const char* filter;
        bool expected;
    };
    // An empty "and" is true and an empty "or" false. Spaces before the filter are skipped, but
    // those around "=" belong to the name and value. Names and values are case-sensitive. A star
    // is a wildcard only at the end: "a*b" matches the literal value, while "x*b" finds nothing.
    // "(objectClass=*)" needs at least one value. Negation, missing parentheses and trailing text
    // simply do not match.
    const std::vector<Case> cases = {
        {"(&)", true},           {"(|)", false},          {"  (cn=Alice)", true},  {"(cn = Alice)", false},
        {"(objectClass=*)", false}, {"(cn=)", true},      {"(cn=Al*)", true},      {"(cn=al*)", false},
        {"(CN=Alice)", false},   {"(cn=a*b)", true},      {"(cn=a*)", true},       {"(cn=x*b)", false},
        {"(|(cn=zz)(&(sn=b)(uid=c)))", true},             {"(|(cn=zz))(cn=Alice))", false},
        {"(!(cn=zz))", false},   {"cn=Alice", false},     {"(cn)", false},
    };
    for (const Case& c : cases) {
        const auto m = filter_matches(e, c.filter);
        // Even a malformed or unsupported filter must return a result, here false, and not an
        // error.
        ASSERT_TRUE(m) << c.filter;
        EXPECT_EQ(*m, c.expected) << c.filter;
    }
    // Nesting is bounded: an error, never a stack overflow.
    std::string deep;
    // Far more levels than the 32 allowed, and properly closed, so the depth is the sole reason to
    // refuse it.
    for (int i = 0; i < 100000; ++i) deep += "(&";
    deep += "(cn=Alice)";
    for (int i = 0; i < 100000; ++i) deep += ")";
    EXPECT_EQ(filter_matches(e, deep).error().to_string(),
              "invalid input 'filter': expected a filter nested at most 32 levels deep, got nesting too deep");
}

TEST(DirectoryIntegrationNode, OperationsOverOneSharedDirectory) {
    // The test and the node share this directory, so the entries, passwords and groups set here
    // are what the node works on.
    auto directory = std::make_shared<InMemoryDirectory>();
    directory->put_entry({"cn=alice,ou=people,dc=example,dc=com", {{"cn", {"alice"}}, {"objectClass", {"person"}}}});
    directory->put_entry({"cn=bob,ou=people,dc=example,dc=com", {{"cn", {"bob"}}}});
    directory->put_entry({"cn=x,adc=com", {{"objectClass", {"person"}}}});
    directory->set_password("cn=alice,ou=people,dc=example,dc=com", "s3cret");
    directory->add_member("admins", "cn=alice,ou=people,dc=example,dc=com");
    directory->add_member("staff", "cn=alice,ou=people,dc=example,dc=com");
    // The same membership is added twice on purpose; the group must still be counted once when the
    // user is synced below.
    directory->add_member("staff", "cn=alice,ou=people,dc=example,dc=com");
    const auto factory = make_directory_factory(directory);
    // An unknown configuration key does not stop the node from being created.
    const auto node = testing::make_node(*factory, map({{"anything", Value(1)}}));
    const auto run = [&](ValueMap in) { return testing::run_node(*node, std::move(in)); };

    const std::string alice = "cn=alice,ou=people,dc=example,dc=com";
    EXPECT_TRUE(run(map({{"operation", Value("authenticate")}, {"dn", Value(alice)}, {"password", Value("s3cret")}}))
                    ->find("authenticated")->as_bool());
    EXPECT_FALSE(run(map({{"operation", Value("authenticate")}, {"dn", Value(alice)}, {"password", Value("S3cret")}}))
                     ->find("authenticated")->as_bool());
    // The base is matched without regard to case. The filter has the wrong type and is treated as
    // not given, so the default applies, which leaves out entries without an objectClass.
    const auto search = run(map({{"operation", Value("search_users")}, {"base_dn", Value("DC=Example,DC=Com")},
                                 {"filter", Value(std::int64_t{1})}}));
    ASSERT_TRUE(search) << error_of(search);
    ASSERT_EQ(search->find("users")->as_array().size(), 1u);  // bob has no objectClass; x is outside the base
    EXPECT_EQ(testing::outcome_json(run(map({{"operation", Value("get_groups")}, {"user_dn", Value(alice)}}))).find("admins") !=
                  std::string::npos,
              true);
    const auto synced = run(map({{"operation", Value("sync_user")}, {"user_dn", Value(alice)}}));
    EXPECT_TRUE(synced->find("success")->as_bool());
    // Two groups, "admins" and "staff", although three memberships were added.
    EXPECT_EQ(synced->find("user")->as_object().find("groups")->as_array().size(), 2u);
    // Unlike the search base, a user's name must match in exact case. An unknown user is a normal
    // result with success false and a null user, not an error.
    const auto other_case = run(map({{"operation", Value("sync_user")}, {"user_dn", Value("CN=alice,ou=people,dc=example,dc=com")}}));
    EXPECT_EQ(testing::outcome_json(other_case), R"({"success":false,"user":null})");

    struct Case {
        ValueMap in;
        std::string error;
    };
    // An operation of the wrong type counts as missing, while an unknown text is refused with the
    // list of choices. For authentication the dn is asked for before the password. A filter made
    // of spaces is refused as empty instead of falling back to the default.
    const std::vector<Case> cases = {
        {map({{"operation", Value("Authenticate")}}),
         "invalid input 'operation': expected authenticate, search_users, get_groups, or sync_user, got Authenticate"},
        {map({{"operation", Value(std::int64_t{1})}}), "missing required input: operation"},
        {map({{"operation", Value("authenticate")}, {"dn", Value("x")}}), "missing required input: password"},
        {map({{"operation", Value("authenticate")}}), "missing required input: dn"},
        {map({{"operation", Value("search_users")}, {"base_dn", Value("")}, {"filter", Value("   ")}}),
         "invalid input 'filter': expected a non-empty LDAP filter, e.g. \"(objectClass=*)\" (RFC 4515), got empty filter string"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(run(c.in)), c.error);
}

TEST(AuthFlowNode, StepsRunInOrder) {
    const auto factory = make_auth_flow_factory();
    const auto node = testing::make_node(*factory);
    const auto run = [&](ValueMap in) { return testing::run_node(*node, std::move(in)); };
    // Builds one step object. Without a name the key is left out entirely, so the node has to make
    // up a name from the position.
    const auto step = [](std::optional<std::string> name, std::string type, ValueMap params) {
        ValueMap s = map({{"type", Value(type)}, {"params", Value(std::move(params))}});
        if (name) s.insert_or_assign(std::string_view("name"), Value(*name));
        return Value(std::move(s));
    };
    const auto all = run(map({{"steps", Value(ValueArray{
                                            step("ip", "ip_check", map({{"ip_address", Value("1.2.3.4")},
                                                                         {"blocked_ips", Value(ValueArray{Value("1.2.3.44")})}})),
                                            step(std::nullopt, "rate_limit_check", map({{"current_attempts", Value(std::int64_t{4})}})),
                                            step("creds", "credential_check", map({{"username", Value("u")}, {"password", Value("p")}}))})}}));
    ASSERT_TRUE(all) << error_of(all);
    EXPECT_EQ(testing::outcome_json(all),
              R"({"authenticated":true,"completed_steps":["ip","step_1","creds"],"results":{"creds":{"authenticated":true,"username":"u"},"ip":{"ip_allowed":true},"step_1":{"rate_limited":false,"remaining_attempts":1}}})");

    // A fails because its code has five digits, B passes with six, and C has an unknown type,
    // since types are case-sensitive.
    const ValueArray mixed = {step("A", "mfa_check", map({{"code", Value("12345")}})), step("B", "mfa_check", map({{"code", Value("123456")}})),
                              step("C", "RATE_LIMIT_CHECK", ValueMap{})};
    // Stopping at the first failure is the default, so B and C leave no results.
    EXPECT_EQ(testing::outcome_json(run(map({{"steps", Value(mixed)}}))),
              R"({"authenticated":false,"completed_steps":[],"failed_step":"A","results":{"A":{"error":"MFA code must be at least 6 digits"}}})");
    // Now each step runs. failed_step names the latest failure, C, not the first one, and just B
    // counts as completed. The unknown type is recorded as a failure of its step, not as an error
    // of the node.
    EXPECT_EQ(testing::outcome_json(run(map({{"steps", Value(mixed)}, {"stop_on_fail", Value(false)}}))),
              R"({"authenticated":false,"completed_steps":["B"],"failed_step":"C","results":{"A":{"error":"MFA code must be at least 6 digits"},"B":{"mfa_verified":true},"C":{"error":"unknown auth step type: RATE_LIMIT_CHECK"}}})");

    struct Case {
        ValueMap in;
        std::string error;
    };
    // A malformed declaration refuses the whole flow with an error that gives the position of the
    // bad step. In the fourth row two well-formed steps come before the one without a type, and
    // still no partial result is returned.
    const std::vector<Case> cases = {
        {map({}), "missing required input: steps"},
        {map({{"steps", Value("x")}}), "invalid input 'steps': expected array of step objects, got String(\"x\")"},
        {map({{"steps", Value(ValueArray{})}}),
         "invalid input 'steps': expected non-empty array of step objects, got empty array (an authentication flow must declare at least one step)"},
        {map({{"steps", Value(ValueArray{step("a", "ip_check", {}), step("b", "ip_check", {}), Value(map({{"name", Value("c")}}))})}}),
         "invalid input 'steps[2].type': expected string step type, got missing"},
        {map({{"steps", Value(ValueArray{Value(std::int64_t{3})})}}),
         "invalid input 'steps[0]': expected object with 'name' and 'type' fields, got Integer(3)"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(run(c.in)), c.error);
}

TEST(UserManagementAndSecurityEvents, ShapesRecordsAndThresholds) {
    core::NodeRegistry registry;
    register_user_management_node(registry);
    register_security_event_node(registry);
    EXPECT_EQ(registry.metadata("UserManagementNode")->category, "admin");
    const auto users = registry.create("UserManagementNode", {});
    ASSERT_TRUE(users);
    // The first star unwraps the creation result, the second the pointer to the node.
    const auto run = [&](ValueMap in) { return testing::run_node(**users, std::move(in)); };
    // The integer id is replaced by a generated one of 36 characters, but the given created_at is
    // kept as it is, even as an integer. updated_at is filled in with the current time.
    const auto created = run(map({{"operation", Value("create")},
                                  {"user_data", Value(map({{"id", Value(std::int64_t{7})}, {"created_at", Value(std::int64_t{1})}}))}}));
    ASSERT_TRUE(created) << error_of(created);
    const ValueMap& user = created->find("user")->as_object();
    EXPECT_EQ(user.find("id")->as_string().size(), 36u);
    EXPECT_EQ(user.find("created_at")->as_int(), 1);
    EXPECT_TRUE(user.find("updated_at")->as_string().ends_with("+00:00"));
    // user_id decides which record is meant; an id inside user_data cannot change it.
    const auto updated = run(map({{"operation", Value("update")}, {"user_id", Value("u2")},
                                  {"user_data", Value(map({{"id", Value("u9")}}))}}));
    EXPECT_EQ(updated->find("user")->as_object().find("id")->as_string(), "u2");
    // A page given as a float is ignored and the first page is used. The search output has no
    // page, even when one is passed.
    EXPECT_EQ(testing::outcome_json(run(map({{"operation", Value("list")}, {"page", Value(3.0)}}))),
              R"({"page":1,"success":true,"total":0,"users":[]})");
    EXPECT_EQ(testing::outcome_json(run(map({{"operation", Value("search")}, {"page", Value(std::int64_t{3})}}))),
              R"({"success":true,"total":0,"users":[]})");
    EXPECT_EQ(error_of(run(map({{"operation", Value("create")}, {"user_data", Value(ValueArray{})}}))),
              "invalid input 'user_data': expected Object, got Array([])");
    EXPECT_EQ(error_of(run(map({{"operation", Value("update")}, {"user_data", Value(ValueMap{})}}))),
              "missing required input: user_id");
    EXPECT_EQ(error_of(run(map({{"operation", Value("Create")}}))),
              "invalid input 'operation': expected one of: create, read, update, delete, list, search, got Create");

    struct Case {
        ValueMap config;
        std::string severity;
        std::string expected;  // alert_triggered, or the error
    };
    // With no threshold, "error" raises an alert and "warning" does not. Case is ignored, "Fatal"
    // is accepted as another severity name, and "WARN" works as a threshold. A threshold of the
    // wrong type is ignored, so "warning" stays below the default. Spaces are not trimmed, and the
    // refusal shows the severity in lowercase.
    const std::vector<Case> cases = {
        {{}, "error", "true"},
        {{}, "Fatal", "true"},
        {{}, "warning", "false"},
        {map({{"alert_threshold", Value("WARN")}}), "warn", "true"},
        {map({{"alert_threshold", Value(std::int64_t{2})}}), "warning", "false"},
        {{}, " info", "invalid input 'severity': expected one of: info, warning, error, critical, got  info"},
        {{}, "WARNING!", "invalid input 'severity': expected one of: info, warning, error, critical, got warning!"},
    };
    for (const Case& c : cases) {
        // The threshold is part of the configuration, which is fixed when a node is created, so
        // each case needs its own node.
        const auto node = registry.create("SecurityEventNode", c.config);
        ASSERT_TRUE(node);
        const auto r = testing::run_node(**node, map({{"event_type", Value("login_failure")}, {"severity", Value(c.severity)}}));
        EXPECT_EQ(r ? std::string(r->find("alert_triggered")->as_bool() ? "true" : "false") : error_of(r), c.expected) << c.severity;
    }
    // An unknown threshold is refused when the node is created, not at its first run.
    const auto refused = registry.create("SecurityEventNode", map({{"alert_threshold", Value("severe")}}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "invalid input 'severity': expected one of: info, warning, error, critical, got severe");
    const auto node = registry.create("SecurityEventNode", {});
    // Event types must match a whole name from the list: "login" is refused although several names
    // begin with it.
    EXPECT_EQ(error_of(testing::run_node(**node, map({{"event_type", Value("login")}, {"severity", Value("info")}}))),
              "invalid input 'event_type': expected one of: login_attempt, login_success, login_failure, logout, "
              "permission_denied, suspicious_activity, account_locked, password_change, mfa_failure, token_revoked, "
              "brute_force_detected, got login");
}

}  // namespace
}  // namespace vantiro::nodes::auth
