/*
 * Tests the policy expression language from text to result: tokens, grammar, operator precedence,
 * typing and the exact error messages. Most checks go through a helper that turns a result or an
 * error into one string, so that successes and failures fit in the same table. Contexts are built
 * from a user, a resource, an action and optional environment values, and names in an expression
 * are resolved against them. The remaining tests cover numeric comparison, the length limit, long
 * operator chains, the builders and validation without a context.
 */
#include <gtest/gtest.h>

#include <string>

#include "enterprise/policy/expression.hpp"

namespace vantiro::enterprise {
namespace {

using core::Value;

EvaluationContext ctx_with(PolicyUser user, std::string resource = "docs", std::string action = "read") {
    return EvaluationContext::make(std::move(user), std::move(resource), std::move(action));
}

// "ok:true", "ok:false" or the error's display text.
std::string run(std::string_view expr, const EvaluationContext& ctx) {
    auto r = evaluate_expression(expr, ctx);
    if (!r) return r.error().to_string();
    return *r ? "ok:true" : "ok:false";
}

TEST(PolicyExpression, EvaluationResults) {
    const auto eng = ctx_with(PolicyUser::make("u1").with_attribute("department", Value("engineering")));
    // Has no attributes, so names such as user.active resolve to Null in the cases that use it.
    const auto none = ctx_with(PolicyUser::make("u2"));
    const auto active = ctx_with(PolicyUser::make("u3").with_attribute("active", Value(true)));
    struct Case { const EvaluationContext* ctx; const char* expr; const char* want; };
    // Unknown names give Null and two Nulls are equal, so "user.a == user.b" is true. Null is not
    // false, however: a missing user.active makes AND fail with an error, while comparing a
    // missing department simply gives false. Keywords are case-sensitive, which makes "and" and
    // "True" ordinary identifiers. Comparisons do not chain, and a path has at most one dot, so
    // whatever follows is reported as a leftover token.
    const Case cases[] = {
        {&eng, R"(user.department == "engineering" AND action == "read")", "ok:true"},
        {&none, R"(user.department == "engineering" AND action == "read")", "ok:false"},
        {&none, R"(user.active AND action == "read")", "Policy expression error: AND requires boolean operands"},
        {&active, R"(user.active AND action == "read")", "ok:true"},
        {&none, "user.a == user.b", "ok:true"},
        {&none, R"(resource == "docs")", "ok:true"},
        {&none, "resource.owner == user.none", "ok:true"},
        {&none, "user.user_id == \"u2\"", "ok:true"},
        {&none, "user == user.x", "ok:true"},  // a one-part user path is Null
        {&none, "action", "Policy expression error: expression must evaluate to a boolean, got String(\"read\")"},
        {&none, "5", "Policy expression error: expression must evaluate to a boolean, got Integer(5)"},
        {&none, "NOT 5 == 5", "ok:false"},
        {&none, "NOT 5", "Policy expression error: NOT requires a boolean operand"},
        {&none, "1 OR true", "Policy expression error: OR requires boolean operands"},
        {&none, "true OR false AND false", "ok:true"},   // AND binds tighter
        {&none, "NOT NOT true", "ok:true"},
        {&none, "5 == 5.0 AND 0.1 != 0.2 AND 2 < 2.5 AND 3 <= 3 AND 3.5 > 3 AND 3 >= 3.0", "ok:true"},
        {&none, R"("b" > "a")", "ok:false"},               // strings are never ordered
        {&none, "1.2.3 == 1", "Policy expression error: unexpected token after expression: Dot"},
        {&none, "7.x", "Policy expression error: unexpected token after expression: Dot"},
        {&none, "", "Policy expression error: expression must not be empty"},
        {&none, " \t\u00a0", "Policy expression error: unexpected token in value position: Eof"},
        {&none, "user.level > -1", "Policy expression error: unexpected character: '-'"},
        {&none, "user.x = 1", "Policy expression error: expected '==' but found single '='"},
        {&none, "! true", "Policy expression error: expected '!=' but found single '!'"},
        {&none, "user.x == \"abc", "Policy expression error: unterminated string literal"},
        {&none, "true == true and false == false",
         "Policy expression error: unexpected token after expression: Ident(\"and\")"},
        {&none, "a == b == c", "Policy expression error: unexpected token after expression: Eq"},
        {&none, "a.b.c == 1", "Policy expression error: unexpected token after expression: Dot"},
        {&none, "user. == 1", "Policy expression error: expected identifier after '.'"},
        {&none, "user.x ==", "Policy expression error: unexpected token in value position: Eof"},
        {&none, "== 1", "Policy expression error: unexpected token in value position: Eq"},
        {&none, "True", "Policy expression error: expression must evaluate to a boolean, got Null"},
        {&none, "99999999999999999999 == 1",
         "Policy expression error: invalid integer literal: number too large to fit in target type"},
        {&none, "x == é", "Policy expression error: unexpected character: 'é'"},
        {&none, "x == \"é\"", "ok:false"},
    };
    // The expression is printed on failure, because many cases share the same expected text.
    for (const auto& c : cases) EXPECT_EQ(run(c.expr, *c.ctx), c.want) << c.expr;
}

TEST(PolicyExpression, NotCoversTheComparisonAndNumbersMix) {
    // NOT applies to the whole comparison: for level 3, 3 > 3 is false and the result is true,
    // while level 4 gives false. Were it to bind to user.level alone, a number would reach NOT and
    // cause an error.
    for (auto [level, want] : {std::pair{2, "ok:true"}, {3, "ok:true"}, {4, "ok:false"}}) {
        EXPECT_EQ(run("NOT user.level > 3", ctx_with(PolicyUser::make("u").with_attribute("level", Value(level)))), want);
    }
    // Integer and float hours are both compared with integer bounds; 9 shows that the lower bound
    // is included.
    for (Value hour : {Value(10), Value(10.5), Value(9)}) {
        auto c = ctx_with(PolicyUser::make("u")).with_environment("hour", hour);
        EXPECT_EQ(run("env.hour >= 9 AND env.hour < 17", c), "ok:true");
    }
    // 17.0 passes the lower bound but fails the strict upper one, so the range is closed at 9 and
    // open at 17.
    EXPECT_EQ(run("env.hour >= 9", ctx_with(PolicyUser::make("u")).with_environment("hour", Value(17.0))), "ok:true");
    EXPECT_EQ(run("env.hour < 17", ctx_with(PolicyUser::make("u")).with_environment("hour", Value(17.0))), "ok:false");
}

TEST(PolicyExpression, LengthIsCountedInBytes) {
    const auto c = ctx_with(PolicyUser::make("u"));
    // Four letters and 1020 spaces reach the limit exactly. Trailing blanks count, so one more
    // space is refused.
    std::string exact = "true" + std::string(1020, ' ');
    ASSERT_EQ(exact.size(), 1024u);
    EXPECT_EQ(run(exact, c), "ok:true");
    EXPECT_EQ(run(exact + " ", c),
              "Policy expression error: expression exceeds maximum length of 1024 characters (got 1025)");
    std::string wide;
    // Only 342 characters, but 342 * 3 = 1026 bytes. The length error also shows that the size is
    // checked before the text is split into tokens, where this character would be rejected.
    for (int i = 0; i < 342; ++i) wide += "\u20ac";  // three bytes each
    EXPECT_EQ(run(wide, c), "Policy expression error: expression exceeds maximum length of 1024 characters (got 1026)");
    // Long chains stay within the stack: 255 NOTs and a long AND chain.
    std::string nots;
    // 255 * 4 + 4 = 1024 bytes, the deepest nesting of NOT that the limit allows. An odd number of
    // negations turns true into false.
    for (int i = 0; i < 255; ++i) nots += "NOT ";
    EXPECT_EQ(run(nots + "true", c), "ok:false");
    std::string chain = "true";
    while (chain.size() + 9 <= 1024) chain += " AND true";
    // The chain has 113 repetitions and 4 + 113 * 9 = 1021 bytes; another would exceed the limit.
    EXPECT_EQ(run(chain, c), "ok:true");
}

TEST(PolicyExpression, BuildersKeepDuplicateRolesAndTheLastAttribute) {
    // Roles are kept as a list, so the repeated one counts twice, whereas a repeated attribute key
    // overwrites the earlier value.
    PolicyUser u = PolicyUser::make("u").with_role("r").with_role("r").with_attribute("k", Value(1)).with_attribute(
        "k", Value(2));
    EXPECT_EQ(u.roles.size(), 2u);
    EXPECT_EQ(run("user.k == 2", ctx_with(std::move(u))), "ok:true");
    // Validation takes no context, so it can accept names whose values are unknown and report only
    // errors in the text itself.
    EXPECT_TRUE(validate_expression("user.a == 1 OR NOT env.b"));
    EXPECT_EQ(validate_expression("user.a == ").error().to_string(),
              "Policy expression error: unexpected token in value position: Eof");
}

}  // namespace
}  // namespace vantiro::enterprise
