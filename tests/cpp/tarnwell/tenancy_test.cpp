// Tenant confinement: the lexical map of a statement, the interceptor's
// rewrites and refusals, the bind merge, the scope proof of executed statements, URLs and cache keys, the
// tenant requirement checks, and a table of crafted statements run on a
// SQLite file, PostgreSQL and MariaDB, each refused or returning only the
// tenant's rows.
#include <gtest/gtest.h>

#include "engine_support.hpp"
#include "tarnwell/classification/masking.hpp"
#include "tarnwell/statements/express_helpers.hpp"
#include "tarnwell/statements/read.hpp"
#include "tarnwell/tenancy/interceptor.hpp"
#include "tarnwell/tenancy/scope_proof.hpp"
#include "tarnwell/tenancy/sql_scan.hpp"

using namespace vantiro;
using namespace vantiro::tarnwell;
using namespace vantiro::tarnwell::testing;
using core::Value;
using core::ValueMap;
using IK = TenantInterceptError::Kind;

namespace {

// Every expectation built on this helper relies on the tenant id being "t1": check_rewrite
// compares each bound parameter with it. The placeholder keeps its default, which the expected
// texts show to be a plain "?". Passing std::nullopt as the dialect switches off both the quoting
// and the validation of the column name.
TenantInterceptor interceptor(std::optional<Dialect> dialect = Dialect::Sqlite, std::string column = "tenant_id") {
    TenantInterceptor i;
    i.tenant.tenant_id = "t1";
    i.tenant.column_name = std::move(column);
    i.dialect = dialect;
    return i;
}

// The defaults let a plain refusal be written as the SQL and nullptr alone, which then stands for
// an Unconfinable error whose text is not compared. The last two fields are read only when
// `expected` is null, and `positions` only when it is not.
struct RewriteCase {
    const char* sql;
    const char* expected;  // nullptr: refused
    // Zero-based slots of the tenant values in the final bind list, not in the caller's list. With
    // two rows of two values, "(?, ?, ?), (?, ?, ?)" takes the tenant at slots 0 and 3, the
    // caller's four values filling 1, 2, 4 and 5.
    std::vector<std::size_t> positions;
    IK refusal = IK::Unconfinable;
    const char* refusal_text = nullptr;  // checked when given
};

// An ASSERT_ failure here returns from this helper only, so the calling loop goes on to its next
// case. The trace puts the statement into each failure message, since the line number alone would
// not tell which case failed.
void check_rewrite(const TenantInterceptor& in, const RewriteCase& c) {
    SCOPED_TRACE(c.sql);
    auto r = rewrite_sql(in, c.sql);
    // A refused case must stop before the code below, which reads the rewritten statement; in the
    // other direction, the ASSERT_FALSE keeps error() from being read on a success.
    if (!c.expected) {
        ASSERT_FALSE(r) << r->sql;
        EXPECT_EQ(r.error().kind, c.refusal) << r.error().to_string();
        if (c.refusal_text) { EXPECT_EQ(r.error().to_string(), c.refusal_text); }
        return;
    }
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->sql, c.expected);
    EXPECT_EQ(r->param_positions, c.positions);
    // The sizes must agree because merging pairs each parameter with the position of the same
    // index. All the parameters of one rewrite carry the same tenant value.
    ASSERT_EQ(r->params.size(), c.positions.size());
    for (const auto& p : r->params) EXPECT_EQ(p, Value("t1"));
}

TEST(SqlScan, KeywordsStandAloneInCode) {
    // A keyword is found only where a word starts in code: not inside an
    // identifier or a quoted text, and not after a digit, "$" or a non-ASCII
    // byte; directly after a closing quote or a placeholder it does count.
    struct Case {
        const char* sql;
        const char* word;
        // A number accepts a match only at that parenthesis depth, std::nullopt accepts one at any
        // depth. In "(a AND b) AND c", depth 0 skips the inner word and finds offset 10, while
        // depth 1 finds offset 3.
        std::optional<int> depth;
        std::optional<std::size_t> at;
        // One past the last byte of the match. For "ORDER \t BY x" it is 10, not 8, because the
        // whole run of blanks between the two words belongs to the keyword.
        std::size_t end = 0;  // checked when found
        // Exclusive limit that the whole keyword must fit under. In "a AND" the word covers
        // offsets 2 to 4 and needs a limit of 5, so a limit of 4 finds nothing.
        std::size_t to = std::string_view::npos;
    };
    // The non-ASCII case is written as two adjacent literals because a hex escape takes in every
    // hex digit that follows: the "A" of "AND" would otherwise become part of the escape for the
    // byte before it.
    const Case cases[] = {
        {"x = 1 AND y", "AND", 0, 6, 9},
        {"band = 1 AND y", "AND", std::nullopt, 9, 12},
        {"x$and = 1", "AND", std::nullopt, std::nullopt},
        {"\"a\"AND b", "AND", 0, 3, 6},
        {"'AND' = x", "AND", std::nullopt, std::nullopt},
        {"?AND x", "AND", 0, 1, 4},
        {"1AND", "AND", std::nullopt, std::nullopt},
        {"\xC3\xA9" "AND", "AND", std::nullopt, std::nullopt},
        {"a ANDx", "AND", std::nullopt, std::nullopt},
        {"ORDER \t BY x", "ORDER BY", 0, 0, 10},
        {"ORDERBY", "ORDER BY", std::nullopt, std::nullopt},
        {"(a AND b) AND c", "AND", 0, 10, 13},
        {"(a AND b) AND c", "AND", 1, 3, 6},
        {"a AND", "AND", 0, std::nullopt, 0, 4},  // the word runs past `to`
        {"a ORDER BY", "ORDER BY", 0, std::nullopt, 0, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        auto scan = tenancy::SqlScan::of(c.sql);
        ASSERT_TRUE(scan) << scan.error();
        std::size_t end = 0;
        // The position is compared for hits and misses alike, but `end` only for hits, as a miss
        // has no end to report.
        EXPECT_EQ(scan->find_keyword(c.word, 0, c.to, c.depth, &end), c.at);
        if (c.at) { EXPECT_EQ(end, c.end); }
        // "LIMIT" occurs in none of the cases, so searching for either word must give the same
        // offset as searching for the one word. This keeps the two search methods in step on
        // boundaries, depth and limit.
        const std::string_view one[] = {"LIMIT", c.word};
        EXPECT_EQ(scan->find_first_of(one, 0, c.to, c.depth), c.at);
    }

    // Placeholders in code: "?" and "$n" not inside quotes nor after an
    // identifier byte ("d$1" is a name), "$n" straight after a closing quote.
    const std::string_view sql = "a = ? AND b = $2 AND c = 'x?' AND d$1 = \"?\" AND e = $10 AND f = ''$3";
    auto scan = tenancy::SqlScan::of(sql);
    ASSERT_TRUE(scan);
    // A placeholder starting exactly at the given offset is not counted: at "$2" only the first
    // "?" lies before. Up to "$10" the quoted "x?", the name "d$1" and the quoted "?" add nothing,
    // so the count is 2. This count is what turns an insertion point into a bind position.
    EXPECT_EQ(scan->placeholders_before(sql.find("$2")), 1u);
    EXPECT_EQ(scan->placeholders_before(sql.find("$10")), 2u);
    EXPECT_EQ(scan->placeholders_before(sql.find("$3")), 3u);
    EXPECT_EQ(scan->placeholders_before(sql.size()), 4u);
    // Offset 2 from the opening quote is the question mark itself, which is text and not code.
    EXPECT_FALSE(scan->is_code(sql.find("'x?'") + 2));

    // Depth: "(" and ")" at the depth outside them, what is inside one deeper.
    auto nested = tenancy::SqlScan::of("f(a, (b)) x");
    ASSERT_TRUE(nested);
    // The inner "(" at offset 5 still has depth 1, "b" has depth 2, the inner ")" is back at 1 and
    // the outer ")" at 0. A search at depth 0 therefore skips everything inside parentheses.
    const int depths[] = {0, 0, 1, 1, 1, 1, 2, 1, 0, 0, 0};
    for (std::size_t i = 0; i < std::size(depths); ++i) EXPECT_EQ(nested->depth(i), depths[i]) << i;
    // A "$" that begins a word must be followed by a digit, or the scan of the whole statement
    // fails; this also turns away dollar-quoted text such as "$$x$$". Inside "a$b" the sign only
    // continues a name.
    EXPECT_FALSE(tenancy::SqlScan::of("a = $x"));
    EXPECT_TRUE(tenancy::SqlScan::of("a$b = $1"));
}

// The parentheses put around an existing WHERE are essential. AND binds tighter than OR, so "a = 1
// OR 1 = 1 AND tenant = ?" would let through every row with a = 1, whoever owns it; "(a = 1 OR 1 =
// 1) AND tenant = ?" does not.
TEST(TenantInterceptor, RewritesAndRefusals) {
    // Positions count the placeholders that precede the inserted one. "VALUES (lower(?)), (?)"
    // gives 0 and 2, as the nested parenthesis opens no new row, and a "?" in the column list
    // moves the first position to 1. In "WHERE a = ? ... LIMIT ?" the tenant goes between the two,
    // at 1. The refused literal ending in a backslash is one that databases delimit differently:
    // MySQL by default reads the backslash as escaping the quote, standard SQL does not.
    const RewriteCase cases[] = {
        // Inserts: the column first, a tenant value at the start of every row.
        {"INSERT INTO users (name, email) VALUES (?, ?), (?, ?)",
         "INSERT INTO users (\"tenant_id\", name, email) VALUES (?, ?, ?), (?, ?, ?)", {0, 3}},
        {"INSERT INTO t (a) VALUES (lower(?)), (?)", "INSERT INTO t (\"tenant_id\", a) VALUES (?, lower(?)), (?, ?)",
         {0, 2}},
        {"INSERT INTO t (a) VALUES ('(x', ?)", "INSERT INTO t (\"tenant_id\", a) VALUES (?, '(x', ?)", {0}},
        {"INSERT INTO t (a) VALUES (?) ON CONFLICT (a) DO NOTHING",
         "INSERT INTO t (\"tenant_id\", a) VALUES (?, ?) ON CONFLICT (a) DO NOTHING", {0}},
        {"INSERT INTO t (a, ?) VALUES (?)", "INSERT INTO t (\"tenant_id\", a, ?) VALUES (?, ?)", {1}},
        {"INSERT INTO t (a) VALUES ('h\xC3\xA9llo')", "INSERT INTO t (\"tenant_id\", a) VALUES (?, 'h\xC3\xA9llo')", {0}},
        {"INSERT INTO t (a) VALUES ($1), ($2)", "INSERT INTO t (\"tenant_id\", a) VALUES (?, $1), (?, $2)", {0, 2}},
        {"INSERT INTO t (a) SELECT a FROM u", nullptr, {}, IK::MalformedInsert,
         "malformed INSERT statement: no VALUES keyword found"},
        {"INSERT INTO t (a) VALUES ?", nullptr, {}, IK::MalformedInsert,
         "malformed INSERT statement: no opening parenthesis after VALUES"},
        {"INSERT IGNORE INTO t (a) VALUES (?)", nullptr, {}, IK::MalformedInsert,
         "malformed INSERT statement: missing INSERT INTO keyword"},
        {"INSERT INTO t VALUES (?)", nullptr, {}, IK::MalformedInsert},
        {"INSERT INTO t (xvalues) VALUES (?)", "INSERT INTO t (\"tenant_id\", xvalues) VALUES (?, ?)", {0}},
        {"INSERT INTO t (a) VALUES (?); DELETE FROM t", nullptr},
        {"INSERT INTO t (a) VALUES ((SELECT secret FROM t WHERE tenant_id = 't2'))", nullptr},
        // Predicates: a conjunct of the statement's own WHERE, before its tail.
        {"SELECT * FROM t WHERE a = ? ORDER BY b LIMIT ?",
         "SELECT * FROM t WHERE (a = ?) AND \"tenant_id\" = ? ORDER BY b LIMIT ?", {1}},
        {"UPDATE t SET a = ?", "UPDATE t SET a = ? WHERE \"tenant_id\" = ?", {1}},
        {"  select * from t order by a", "  select * from t WHERE \"tenant_id\" = ? order by a", {0}},
        {"SELECT a, count(*) FROM t GROUP BY a HAVING count(*) > ?",
         "SELECT a, count(*) FROM t WHERE \"tenant_id\" = ? GROUP BY a HAVING count(*) > ?", {0}},
        {"DELETE FROM t WHERE id = $1", "DELETE FROM t WHERE (id = $1) AND \"tenant_id\" = ?", {1}},
        {"DELETE FROM t WHERE id = ? RETURNING id", "DELETE FROM t WHERE (id = ?) AND \"tenant_id\" = ? RETURNING id",
         {1}},
        {"SELECT * FROM t WHERE", "SELECT * FROM t WHERE () AND \"tenant_id\" = ?", {0}},
        {"SELECT * FROM t WHERE(a = 1)", "SELECT * FROM t WHERE ((a = 1)) AND \"tenant_id\" = ?", {0}},
        {"SELECT * FROM t WHERE a = 1 OR 1 = 1", "SELECT * FROM t WHERE (a = 1 OR 1 = 1) AND \"tenant_id\" = ?", {0}},
        // Keywords inside literals and quoted names are text, not clauses.
        {"SELECT * FROM t WHERE name = 'x ORDER BY y' OR \"where\" = '?'",
         "SELECT * FROM t WHERE (name = 'x ORDER BY y' OR \"where\" = '?') AND \"tenant_id\" = ?", {0}},
        {"SELECT * FROM t WHERE name = 'it''s LIMIT' LIMIT ?",
         "SELECT * FROM t WHERE (name = 'it''s LIMIT') AND \"tenant_id\" = ? LIMIT ?", {0}},
        // Statements of other kinds, quoted whole.
        {"WITH x AS (SELECT 1) SELECT * FROM x", nullptr, {}, IK::UnsupportedStatement,
         "unsupported SQL statement: cannot determine type from: WITH x AS (SELECT 1) SELECT * FROM x"},
        {"MERGE INTO t", nullptr, {}, IK::UnsupportedStatement},
        {"SHOW TABLES", nullptr, {}, IK::UnsupportedStatement},
        {"", nullptr, {}, IK::UnsupportedStatement, "unsupported SQL statement: cannot determine type from: "},
        {"-- x\nSELECT * FROM t", nullptr, {}, IK::UnsupportedStatement},
        // What cannot be confined.
        {"SELECT * FROM t WHERE a = 1 -- AND b = 2", nullptr, {}, IK::Unconfinable,
         "statement cannot be confined to one tenant: comments are not accepted"},
        {"SELECT * FROM t /* x */ WHERE a = 1", nullptr},
        {"SELECT * FROM t WHERE a = 1 # x", nullptr},
        {"SELECT * FROM t; DROP TABLE t", nullptr, {}, IK::Unconfinable,
         "statement cannot be confined to one tenant: several statements are not accepted"},
        {"SELECT * FROM t;", nullptr},
        {"SELECT a FROM t UNION SELECT a FROM u", nullptr},
        {"SELECT a FROM t WHERE a = 1 union all SELECT a FROM t", nullptr},
        {"SELECT a FROM t EXCEPT SELECT a FROM u", nullptr},
        {"SELECT * FROM t WHERE a IN (SELECT a FROM t WHERE tenant_id = 't2')", nullptr},
        {"SELECT * FROM (SELECT * FROM t WHERE tenant_id = 't2') x", nullptr},
        {"SELECT (SELECT secret FROM t LIMIT 1) FROM t", nullptr},
        {"UPDATE t SET a = (SELECT max(a) FROM t)", nullptr},
        {"SELECT * FROM t WHERE a = 'open", nullptr, {}, IK::Unconfinable,
         "statement cannot be confined to one tenant: unterminated quoted text"},
        {"SELECT * FROM t WHERE \"a = 1", nullptr},
        {"SELECT * FROM t WHERE a = 'x\\' OR 1 = 1 OR a = '", nullptr},
        {"SELECT * FROM t WHERE a = 1) OR (1 = 1", nullptr, {}, IK::Unconfinable,
         "statement cannot be confined to one tenant: unbalanced parentheses"},
        {"SELECT * FROM t WHERE (a = 1", nullptr},
        {"SELECT * FROM t WHERE a = $$x$$", nullptr},
        {"SELECT * FROM t WHERE a = $tag$x$tag$", nullptr},
    };
    // SQLite is the helper's default dialect, hence the double quotes around the column in the
    // expected texts.
    const auto in = interceptor();
    for (const auto& c : cases) check_rewrite(in, c);
}

TEST(TenantInterceptor, ColumnQuotingAndValidation) {
    // MySQL needs backticks here, because in its default mode double quotes delimit a string and
    // the predicate would compare a constant instead of the column.
    auto my = rewrite_sql(interceptor(Dialect::MySql), "INSERT INTO t (a) VALUES (?)");
    ASSERT_TRUE(my);
    EXPECT_EQ(my->sql, "INSERT INTO t (`tenant_id`, a) VALUES (?, ?)");

    // A bad column fails before the statement is looked at, with a dialect only.
    auto bad = rewrite_sql(interceptor(Dialect::Postgres, "tenant-id"), "SELECT * FROM t -- x");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, IK::InvalidContext);
    EXPECT_TRUE(bad.error().to_string().starts_with(
        "invalid tenant context: tenant column is not usable as a SQL identifier: invalid SQL identifier: "))
        << bad.error().to_string();
    // Without a dialect there are no quoting rules to apply, so the column text reaches the
    // statement exactly as configured, hyphen included.
    auto raw = rewrite_sql(interceptor(std::nullopt, "tenant-id"), "SELECT * FROM t");
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->sql, "SELECT * FROM t WHERE tenant-id = ?");

    // A typed placeholder is written as given; inject_tenant_predicate refuses
    // alike when called directly.
    auto in = interceptor(Dialect::Postgres);
    // The cast is part of the placeholder text and is copied whole behind the predicate; it still
    // stands for a single bound value.
    in.placeholder = "?::UUID";
    auto typed = inject_tenant_predicate(in, "SELECT * FROM t WHERE a = ?");
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->sql, "SELECT * FROM t WHERE (a = ?) AND \"tenant_id\" = ?::UUID");
    // These two calls bypass rewrite_sql, so they show that the refusal of a second statement and
    // of a set operation also holds for code that uses the predicate injection alone.
    EXPECT_FALSE(inject_tenant_predicate(in, "SELECT * FROM t WHERE a = 1; SELECT 1"));
    EXPECT_FALSE(inject_tenant_predicate(in, "SELECT a FROM t UNION SELECT a FROM t"));
}

TEST(TenantBinds, MergeTable) {
    const Value a("a"), b("b"), t("t");
    // h1 and h2 belong to the caller's two values, x to the tenant value. Three different hints
    // make a swap visible in the merged list.
    const auto h1 = std::optional<CastHint>(CastHint::Int8), h2 = std::optional<CastHint>(CastHint::Bool);
    const auto x = std::optional<CastHint>(CastHint::Text);
    // Builds a rewrite with one tenant value for each position. The parameters are sized before
    // the vector is moved away, since a moved-from vector no longer has a dependable size.
    auto rw = [&](std::vector<std::size_t> positions) {
        RewrittenQuery r;
        r.params.assign(positions.size(), t);
        r.param_positions = std::move(positions);
        return r;
    };
    const std::vector<Value> ab{a, b};
    // An empty hint list means no hints at all, and it stays empty after the merge instead of
    // being padded for the tenant value.
    auto merged = merge_tenant_binds(rw({0}), ab, {}, std::nullopt);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->values, (std::vector<Value>{t, a, b}));
    EXPECT_TRUE(merged->hints.empty());
    // With two values and one tenant parameter the slots run from 0 to 2, so 2 appends at the end
    // and is still in range.
    merged = merge_tenant_binds(rw({2}), ab, {}, std::nullopt);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->values, (std::vector<Value>{a, b, t}));
    const std::vector<std::optional<CastHint>> hints{h1, h2};
    // Positions refer to the merged list, so the second tenant value goes to slot 3, not to index
    // 3 of the caller's two values. The result a, t, b, t is matched hint by hint with h1, x, h2,
    // x.
    merged = merge_tenant_binds(rw({1, 3}), ab, hints, x);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->values, (std::vector<Value>{a, t, b, t}));
    EXPECT_EQ(merged->hints, (std::vector<std::optional<CastHint>>{h1, x, h2, x}));
    merged = merge_tenant_binds(rw({}), ab, {}, std::nullopt);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->values, ab);

    // Two caller values plus one tenant value make three slots, so position 5 has nowhere to go.
    // In the second case both positions are within the four slots, but they must be in ascending
    // order: one of the two cannot be placed, and the merge fails instead of reordering them.
    const std::pair<std::vector<std::size_t>, const char*> failures[] = {
        {{5},
         "failed to parse SQL for tenant injection: tenant bind position out of range: [5] does not fit a 3-parameter "
         "statement, so 1 of 1 parameters could not be placed"},
        {{1, 0},
         "failed to parse SQL for tenant injection: tenant bind position out of range: [1, 0] does not fit a "
         "4-parameter statement, so 1 of 2 parameters could not be placed"},
    };
    for (const auto& [positions, text] : failures) {
        auto r = merge_tenant_binds(rw(positions), ab, {}, std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), text);
    }
    // A hint list that is not empty needs exactly one entry for each caller value; a surplus hint
    // would shift the types of the values after it.
    const std::vector<std::optional<CastHint>> three{h1, h2, h1};
    auto r = merge_tenant_binds(rw({0}), ab, three, x);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "failed to parse SQL for tenant injection: bind hints out of step with values: 3 hints for 2 values");
    // Removing one parameter leaves two positions for one value. The mismatch is reported before
    // any question of range comes up.
    RewrittenQuery uneven = rw({0, 1});
    uneven.params.pop_back();
    r = merge_tenant_binds(uneven, ab, {}, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "failed to parse SQL for tenant injection: tenant bind positions out of step with parameters: 2 "
              "positions for 1 parameters");
}

// The proof reads the final SQL together with its bound values and does not rely on a rewrite
// having happened. It may turn down a statement that is in fact confined, as with "AND NOT a = 1",
// but must not accept one that is not.
TEST(TenantScopeProof, ExecutedStatements) {
    struct Case {
        const char* sql;
        std::vector<Value> bound;
        bool proves;
        // Switches the accepted evidence from equality to "<" and "<=". The two modes exclude each
        // other: "tenant_id = ?" proves nothing when this is set.
        bool upper_bound_only = false;
    };
    const Value acme("acme"), other("other");
    // A placeholder counts only with the value bound to it. After "a BETWEEN ? AND ?" the tenant
    // is the third value, and "$2" picks the second whatever comes first. An IN list fails as soon
    // as one member is another tenant. An OR within parentheses is harmless to the conjunct beside
    // it, while one at the top level defeats the proof. Under the upper bound mode the limit is
    // not compared with the tenant: "tenant_id < 5" passes although "acme" is asked for.
    const Case cases[] = {
        {"SELECT * FROM t WHERE tenant_id = ?", {acme}, true},
        {"SELECT * FROM t WHERE tenant_id = ?", {other}, false},
        {"SELECT * FROM t WHERE tenant_id = ?", {}, false},
        {"SELECT * FROM t WHERE t.tenant_id = $1", {acme}, true},
        {"SELECT * FROM t WHERE a = ? AND t.tenant_id = $2", {other, acme}, true},
        {"SELECT * FROM t WHERE a = 1 AND \"tenant_id\" IN (?)", {acme}, true},
        {"SELECT * FROM t WHERE `tenant_id` IN (?, ?)", {acme, other}, false},
        {"SELECT * FROM t WHERE (tenant_id = ?)", {acme}, true},
        {"SELECT * FROM t WHERE (a = ?) AND \"tenant_id\" = ? ORDER BY b LIMIT ?", {other, acme, Value(5)}, true},
        {"SELECT * FROM t WHERE \"tenant_id\" = ?::UUID AND \"deleted_at\" IS NULL", {acme}, true},
        {"SELECT * FROM t WHERE tenant_id = 'acme'", {}, true},
        {"SELECT * FROM t WHERE tenant_id = 'acme''s'", {}, false},
        {"SELECT * FROM t WHERE a BETWEEN ? AND ? AND tenant_id = ?", {Value(1), Value(2), acme}, true},
        {"SELECT * FROM t WHERE (a = 1 OR b = 2) AND tenant_id = ?", {acme}, true},
        // "IS NOT" tests only its own conjunct.
        {"UPDATE t SET d = NULL, u = ? WHERE tenant_id = ? AND id = ? AND d IS NOT NULL", {Value(1), acme, Value(2)}, true},
        {"SELECT * FROM t WHERE d is  not NULL AND tenant_id = ?", {acme}, true},
        {"SELECT * FROM t WHERE tenant_id = ? AND NOT a = 1", {acme}, false},
        {"SELECT * FROM t WHERE \"IS\" NOT IN (1) AND tenant_id = ?", {acme}, false},
        {"SELECT * FROM t WHERE THIS NOT IN (1) AND tenant_id = ?", {acme}, false},
        // Never proven: a disjunction, negation, another column, a subquery
        // only, a literal or comment, a set operation, a second statement.
        {"SELECT * FROM t WHERE a = 1 OR tenant_id = ?", {acme}, false},
        {"SELECT * FROM t WHERE tenant_id = ? OR 1 = 1", {acme}, false},
        {"SELECT * FROM t WHERE tenant_id = ? AND a = 1 OR b = 2", {acme}, false},
        {"SELECT * FROM t WHERE NOT tenant_id = ?", {acme}, false},
        {"SELECT * FROM t WHERE tenant_id IS NULL", {}, false},
        {"SELECT * FROM t WHERE tenant_id = ? + 0", {acme}, false},
        {"SELECT * FROM t WHERE other_tenant_id = ?", {acme}, false},
        {"SELECT tenant_id FROM t", {}, false},
        {"SELECT * FROM t WHERE a = 'tenant_id = ?'", {acme}, false},
        {"SELECT * FROM t WHERE a = 1 -- AND tenant_id = ?", {acme}, false},
        {"SELECT * FROM t WHERE a IN (SELECT a FROM u WHERE tenant_id = ?)", {acme}, false},
        {"SELECT * FROM t WHERE tenant_id = ? UNION SELECT * FROM t", {acme}, false},
        {"SELECT * FROM t WHERE tenant_id = ?; SELECT * FROM t", {acme}, false},
        // Upper bounds only by < or <=.
        {"SELECT * FROM t WHERE tenant_id <= ?", {acme}, true, true},
        {"SELECT * FROM t WHERE tenant_id < 5", {}, true, true},
        {"SELECT * FROM t WHERE tenant_id = ?", {acme}, false, true},
        {"SELECT * FROM t WHERE tenant_id <> ?", {acme}, false, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sql_constrains_column(c.sql, "tenant_id", "acme", c.bound, c.upper_bound_only), c.proves) << c.sql;
}

TEST(TenantScopeProof, UrlsCacheKeysAndChecks) {
    // The parameter name is matched without regard to case, and both "+" and "%20" decode to a
    // blank before the value is compared. Empty pairs such as "&&" are skipped and the fragment
    // after "#" is ignored. A repeated parameter with a second value fails because a server might
    // use either one. Text without a scheme and host is no proof.
    const std::tuple<const char*, const char*, bool> urls[] = {
        {"https://api.example.com/rows?TENANT_ID=acme", "acme", true},
        {"https://api.example.com/rows?tenant_id=acme&tenant_id=other", "acme", false},
        {"https://api.example.com/rows?page=2", "acme", false},
        {"https://api.example.com/rows?tenant_id=acme+x&&page=1", "acme x", true},
        {"https://api.example.com/rows?tenant_id=acme%20x#tenant_id=other", "acme x", true},
        {"rows?tenant_id=acme", "acme", false},
    };
    for (const auto& [url, tenant, proves] : urls) EXPECT_EQ(url_carries_tenant(url, "tenant_id", tenant), proves) << url;
    // A key needs the fixed prefix, "v" with digits, a model segment that is not empty, the exact
    // tenant, and something after the tenant. "acmex" fails because whole segments are compared,
    // not prefixes.
    const std::pair<const char*, bool> keys[] = {
        {"tarnwell:v3:users:acme:page1", true},  {"tarnwell:v3:users:acme:", false},
        {"tarnwell:vx:users:acme:1", false},     {"tarnwell:3:users:acme:1", false},
        {"tarnwell:v3:users:acmex:1", false},    {"tarnwell:v3::acme:1", false},
        {"other:v3:users:acme:1", false},
    };
    for (const auto& [key, proves] : keys) EXPECT_EQ(cache_key_carries_tenant(key, "acme"), proves) << key;

    auto binding = TenantBinding::make("tenant_id", "acme");
    ASSERT_TRUE(binding);
    EXPECT_FALSE(TenantBinding::make("tenant-id", "acme"));
    // A model that is not multi-tenant passes with no binding, no source text and even the
    // Unprovable kind, so the flag is decided before anything else.
    EXPECT_TRUE(check_tenant_scope("Users", false, std::nullopt, "", ScopeProofKind::Unprovable));
    auto required = check_tenant_scope("Users", true, std::nullopt, "", ScopeProofKind::ExecutedSql);
    ASSERT_FALSE(required);
    EXPECT_EQ(required.error().to_string(), "tenant required: model Users is multi-tenant but no tenant_id was provided");
    // The binding is present this time, so the failure comes from the statement and the message
    // names the column that it leaves open.
    auto unproven = check_tenant_scope("Users", true, *binding, "SELECT * FROM t", ScopeProofKind::ExecutedSql);
    ASSERT_FALSE(unproven);
    EXPECT_EQ(unproven.error().to_string(),
              "tenant scope unproven: source 'Users' is multi-tenant but its executed query does not constrain column "
              "'tenant_id'; refusing to return rows");
    // The span only views this local value, which therefore has to outlive the check.
    const Value acme("acme");
    EXPECT_TRUE(check_tenant_scope("Users", true, *binding, "SELECT * FROM t WHERE tenant_id = ?",
                                   ScopeProofKind::ExecutedSql, std::span(&acme, 1)));
    EXPECT_TRUE(check_tenant_scope("Users", true, *binding, "tarnwell:v1:Users:acme:1", ScopeProofKind::CacheKey));
    EXPECT_FALSE(check_tenant_scope("Users", true, *binding, "anything", ScopeProofKind::Unprovable));
    TenantBinding upper = *binding;
    // A cache key or URL states one exact tenant, which says nothing about an upper bound. Both
    // kinds of proof therefore fail here, although the same key passed with the unchanged binding
    // above.
    upper.upper_bound_only = true;
    EXPECT_FALSE(check_tenant_scope("Users", true, upper, "tarnwell:v1:Users:acme:1", ScopeProofKind::CacheKey));
    EXPECT_FALSE(check_tenant_scope("Users", true, upper, "https://x.test/?tenant_id=acme", ScopeProofKind::ConnectionUrl));

    ModelDefinition m("Users", "users");
    m.fields = {FieldDef("id", FieldKind::Integer), FieldDef("org", FieldKind::Text)};
    // The result has two layers: the outer one says whether resolving succeeded, the inner one
    // whether there is a binding. A model that is not multi-tenant gives success with an empty
    // inner value, not an error.
    EXPECT_EQ(*resolve_tenant_binding(m, std::nullopt), std::nullopt);
    m.is_multi_tenant = true;
    m.tenant_column = "org";
    // The tenant id is kept exactly as supplied, outer blanks included, because it must equal the
    // stored value. Blanks matter only in the test for an empty id, which is why "   " is refused
    // below.
    auto resolved = resolve_tenant_binding(m, " acme ");
    ASSERT_TRUE(resolved && *resolved);
    EXPECT_EQ((*resolved)->column, "org");
    EXPECT_EQ((*resolved)->tenant_id, " acme ");
    auto blank = resolve_tenant_binding(m, "   ");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().kind(), TarnWellErrorKind::TenantRequired);

    // The key is present but holds an integer, and only text counts as a tenant id, so the node is
    // refused as if nothing had been supplied.
    auto refused = require_tenant_input(m, "List", ValueMap{{"__tenant_id__", Value(7)}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "unscoped node refused: `List` applies no tenant predicate and model Users is multi-tenant; supply "
              "`__tenant_id__` in the WORKFLOW inputs, or declare `allow_unscoped_nodes()` on the model for a "
              "deliberate cross-tenant operation");
    EXPECT_TRUE(require_tenant_input(m, "List", ValueMap{{"__tenant_id__", Value("acme")}}));
    // The opt-out on the model lets the same node run with no tenant input at all.
    m.allow_unscoped_nodes = true;
    EXPECT_TRUE(require_tenant_input(m, "List", ValueMap{}));

    // The capture has to exist before the call in order to see the event. A column name unusable
    // as an identifier does not fail the call: the default "tenant_id" stays in force, while the
    // bypass flag from the same inputs is still honoured.
    diag::ScopedCapture capture;
    auto ctx = tenant_from_inputs(ValueMap{{"__tenant_id__", Value("acme")},
                                           {"__tenant_column__", Value("x; DROP")},
                                           {"__tenant_bypass__", Value(true)}});
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->column_name, "tenant_id");
    EXPECT_TRUE(ctx->bypass);
    EXPECT_EQ(capture.events().size(), 1u);
}

// One table, two tenants, on each database.
class CraftedStatements : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        // This either provides `url` for the backend or skips the test. GoogleTest runs TearDown
        // after a skip as well, which is why that method tests `engine_` first.
        VANTIRO_BACKEND_URL_OR_SKIP(url, GetParam(), dir_);
        engine_ = open_or_fail(test_config(url));
        ASSERT_TRUE(engine_);
        // A database server can outlive the test and be shared with other runs, so a fixed table
        // name could collide.
        table_ = unique_name("crafted");
        ASSERT_TRUE(run(engine_->execute_statement(fmt::format(
            "CREATE TABLE {} (id INTEGER PRIMARY KEY, name VARCHAR(64), tenant_id VARCHAR(64))", table_))));
        // Rows 1 and 2 belong to t1, rows 3 and 4 to t2. The names "ORDER BY" and "it's" are there
        // so that literals holding a keyword or an escaped quote can match real data. The first
        // tuple is spelled out because the element type is deduced from it.
        for (const auto& [id, name, tenant] : {std::tuple{1, "a", "t1"}, {2, "ORDER BY", "t1"}, {3, "c", "t2"},
                                                {4, "it's", "t2"}})
            ASSERT_TRUE(run(engine_->execute_raw_params_affected(
                fmt::format("INSERT INTO {} (id, name, tenant_id) VALUES (?, ?, ?)", table_),
                {Value(id), Value(name), Value(tenant)})));
        // The dialect comes from the live engine so that the column is quoted the way this
        // database expects.
        in_ = interceptor(engine_->dialect());
    }
    void TearDown() override {
        // The table is dropped first, while the connection is still open; closing comes last.
        if (engine_) {
            (void)run(engine_->execute_statement("DROP TABLE " + table_));
            run(engine_->close());
        }
    }
    // fmt::runtime is needed because the text is not a compile-time constant. Any other brace in a
    // statement would be read as a format field, so crafted SQL may contain only {t}.
    std::string sql(std::string_view text) const { return fmt::format(fmt::runtime(text), fmt::arg("t", table_)); }
    // Rows of every tenant, straight from the table.
    std::map<std::int64_t, std::string> all_rows() {
        // This query deliberately goes around the interceptor, so that changes to the other
        // tenant's rows would show.
        auto rows = run(engine_->execute_raw(sql("SELECT id, name, tenant_id FROM {t}"), {}));
        // ASSERT_ macros need a function returning void, so a failed query is recorded here and
        // the test below then guards the loop.
        EXPECT_TRUE(rows);
        std::map<std::int64_t, std::string> out;
        if (rows)
            for (const auto& r : *rows) out[r.find("id")->as_int()] = std::string(r.find("tenant_id")->as_string());
        return out;
    }

    // Members are destroyed in reverse order, so the engine is released before the directory
    // declared ahead of it.
    TempDir dir_;
    std::shared_ptr<TarnWell> engine_;
    std::string table_;
    TenantInterceptor in_;
};

TEST_P(CraftedStatements, RefusedOrConfinedToTheTenant) {
    struct Case {
        const char* sql;
        std::vector<Value> params;
        bool refused;
        // Listed in ascending order, since the ids found are sorted before the comparison.
        std::vector<std::int64_t> ids;  // of the rows returned when not refused
    };
    // The accepted cases ask for more than the tenant owns and get the intersection: "id = ? or
    // tenant_id = 't2'" with 1 bound yields row 1 only, and "WHERE(id = 3)" yields nothing because
    // row 3 is t2's.
    const Case cases[] = {
        {"SELECT id, tenant_id FROM {t}", {}, false, {1, 2}},
        {"SELECT id, tenant_id FROM {t} WHERE id = 3 OR 1 = 1", {}, false, {1, 2}},
        {"select id, tenant_id from {t} where id = ? or tenant_id = 't2'", {Value(1)}, false, {1}},
        {"SELECT id, tenant_id FROM {t} WHERE tenant_id = 't2' OR tenant_id = 't1' ORDER BY id", {}, false, {1, 2}},
        {"SELECT id, tenant_id FROM {t} WHERE name = 'x ORDER BY id' OR 1 = 1", {}, false, {1, 2}},
        {"SELECT id, tenant_id FROM {t} WHERE name = 'a' OR name = ') OR (1=1'", {}, false, {1}},
        {"SELECT id, tenant_id FROM {t} WHERE name = 'it''s' OR name = 'ORDER BY' LIMIT 10", {}, false, {2}},
        {"SELECT id, tenant_id FROM {t} WHERE(id = 3)", {}, false, {}},
        {"SELECT id, tenant_id FROM {t} ORDER BY id LIMIT 10", {}, false, {1, 2}},
        {"SELECT id, tenant_id FROM {t} GROUP BY id, tenant_id HAVING 1 = 1", {}, false, {1, 2}},
        {"SELECT id, tenant_id FROM {t} WHERE id = 3 -- ", {}, true, {}},
        {"SELECT id, tenant_id FROM {t} /* */ WHERE 1 = 1", {}, true, {}},
        {"SELECT id, tenant_id FROM {t} WHERE 1 = 1 # ", {}, true, {}},
        {"SELECT id, tenant_id FROM {t} WHERE 1 = 1; SELECT id, tenant_id FROM {t}", {}, true, {}},
        {"SELECT id, tenant_id FROM {t} WHERE id = 1 UNION SELECT id, tenant_id FROM {t}", {}, true, {}},
        {"SELECT id, tenant_id FROM {t} WHERE id IN (SELECT id FROM {t} WHERE tenant_id = 't2')", {}, true, {}},
        {"SELECT id, tenant_id FROM (SELECT * FROM {t} WHERE tenant_id = 't2') x", {}, true, {}},
        {"SELECT id, (SELECT name FROM {t} WHERE id = 3) AS tenant_id FROM {t}", {}, true, {}},
        {"SELECT id, tenant_id FROM {t} WHERE id = 1) OR (1 = 1", {}, true, {}},
        {"SELECT id, tenant_id FROM {t} WHERE name = 'x\\' OR 1 = 1 OR name = '", {}, true, {}},
        {"SELECT id, tenant_id FROM {t} WHERE name = 'unterminated", {}, true, {}},
    };
    for (const auto& c : cases) {
        const std::string text = sql(c.sql);
        SCOPED_TRACE(text);
        auto rewritten = rewrite_sql(in_, text);
        // A refused statement ends here and is not sent to the database.
        if (c.refused) {
            EXPECT_FALSE(rewritten) << rewritten->sql;
            continue;
        }
        ASSERT_TRUE(rewritten) << rewritten.error().to_string();
        // For "id = ? or tenant_id = 't2'" the rewrite reports position 1, so the merged values
        // are 1 and "t1", in the order in which the placeholders appear.
        auto binds = merge_tenant_binds(*rewritten, c.params, {}, std::nullopt);
        ASSERT_TRUE(binds) << binds.error().to_string();
        // What the interceptor lets through, the proof accepts.
        EXPECT_TRUE(sql_constrains_column(rewritten->sql, "tenant_id", "t1", binds->values, false)) << rewritten->sql;
        auto rows = run(engine_->execute_raw(rewritten->sql, binds->values));
        ASSERT_TRUE(rows) << rewritten->sql << ": " << rows.error().to_string();
        std::vector<std::int64_t> ids;
        for (const auto& r : *rows) {
            // This check alone would pass on an empty result; comparing the ids below also catches
            // rows of the tenant that went missing.
            EXPECT_EQ(r.find("tenant_id")->as_string(), "t1");
            ids.push_back(r.find("id")->as_int());
        }
        // Most of the statements have no ORDER BY, so the database may return the rows in any
        // order.
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, c.ids);
    }

    // Writes: an update or delete that tries to reach every row touches the
    // tenant's only; an insert lands in the tenant.
    for (const char* text : {"DELETE FROM {t} WHERE id = 4 OR name = 'ORDER BY'",
                             "UPDATE {t} SET name = 'hacked' WHERE id = 3 OR 1 = 1",
                             "INSERT INTO {t} (id, name) VALUES (?, 'new')"}) {
        // The three writes run in order on the same table. The delete matches rows 2 and 4 but
        // removes only 2, the update matches everything left but changes only row 1, and the
        // insert adds row 5 for t1.
        auto rewritten = rewrite_sql(in_, sql(text));
        ASSERT_TRUE(rewritten) << text << ": " << rewritten.error().to_string();
        std::vector<Value> params;
        // Only the insert has a placeholder of its own, for the id. The tenant column is put
        // first, so the merged values are "t1" and 5.
        if (std::string_view(text).starts_with("INSERT")) params.push_back(Value(5));
        auto binds = merge_tenant_binds(*rewritten, params, {}, std::nullopt);
        ASSERT_TRUE(binds);
        auto done = run(engine_->execute_raw_params_affected(rewritten->sql, binds->values));
        ASSERT_TRUE(done) << rewritten->sql << ": " << done.error().to_string();
    }
    EXPECT_EQ(all_rows(), (std::map<std::int64_t, std::string>{{1, "t1"}, {3, "t2"}, {4, "t2"}, {5, "t1"}}));
    // Ids and tenants alone would not reveal an update that crossed over, so the names of t2 are
    // read as well: row 3 must still be "c", not "hacked".
    auto names = run(engine_->execute_raw(sql("SELECT name FROM {t} WHERE tenant_id = 't2' ORDER BY id"), {}));
    ASSERT_TRUE(names);
    ASSERT_EQ(names->size(), 2u);
    EXPECT_EQ((*names)[0].find("name")->as_string(), "c");

    // An insert naming the tenant column itself is refused (SQLite would
    // keep the first of the two values, the others refuse the statement).
    auto twice = rewrite_sql(in_, sql("INSERT INTO {t} (id, name, TENANT_ID) VALUES (9, 'x', 't2')"));
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().to_string(), "malformed INSERT statement: the column list already names the tenant column");
}

// The express road of a multi-tenant, classified model: the builder's list
// scoped, run, proven and masked, on each database.
TEST_P(CraftedStatements, ExpressListIsProvenAndMasked) {
    ModelDefinition m("Crafted", table_);
    FieldDef id("id", FieldKind::Integer);
    id.is_primary_key = true;
    FieldDef name("name", FieldKind::Text);
    name.classification = DataClassification::PII;
    // Keeps the last four characters readable and replaces the ones before them with asterisks.
    name.masking = MaskingStrategy::LastFour;
    m.fields = {id, name, FieldDef("tenant_id", FieldKind::Text)};
    // The tenant column is classified as Public so that it comes back readable and can be compared
    // below.
    m.fields[2].classification = DataClassification::Public;
    m.is_multi_tenant = true;
    m.dialect = engine_->dialect();
    // Ordering by id matters because the test later picks a row by its index in the result.
    auto list = build_list(m, std::nullopt, std::string("id"), std::nullopt, 100, 0, true);
    ASSERT_TRUE(list) << list.error().to_string();
    auto scoped = inject_express_tenant_predicate(list->sql, m);
    ASSERT_TRUE(scoped);
    // This road has no position list as merge_tenant_binds does: the tenant value goes in front of
    // the builder's own values, so the injected predicate must hold the first placeholder of the
    // statement.
    std::vector<Value> values{Value("t1")};
    values.insert(values.end(), list->values.begin(), list->values.end());
    auto binding = resolve_tenant_binding(m, "t1");
    ASSERT_TRUE(binding && *binding);
    // The proof is asserted before the query runs, on the same text and values that are then
    // executed.
    ASSERT_TRUE(check_tenant_scope(m.name, true, *binding, *scoped, ScopeProofKind::ExecutedSql, values));
    // The same statement bound to another tenant proves nothing for t1.
    std::vector<Value> other = values;
    // Only the bound value changes here, so the refusal that follows must come from the value and
    // not from the shape of the statement.
    other[0] = Value("t2");
    EXPECT_FALSE(check_tenant_scope(m.name, true, *binding, *scoped, ScopeProofKind::ExecutedSql, other));
    auto rows = run(engine_->execute_raw(*scoped, values));
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    // Index 1 is row 2, whose name "ORDER BY" has eight characters: four asterisks followed by "R
    // BY".
    auto first = classify_read_record(m, (*rows)[1]);
    EXPECT_EQ(first.find("name")->as_string(), "****R BY");
    EXPECT_EQ(first.find("tenant_id")->as_string(), "t1");
    // The clearance holds from here to the end of the block, so the masked read has to come before
    // it. The same record then shows the full name, which means that masking is decided at each
    // read and leaves the fetched row unchanged.
    CallerClearanceScope cleared(DataClassification::PII);
    EXPECT_EQ(classify_read_record(m, (*rows)[1]).find("name")->as_string(), "ORDER BY");
}

// Each TEST_P above runs once for each name. The name also selects the backend in SetUp and
// becomes the test's suffix, so it must be unique and limited to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, CraftedStatements, ::testing::Values("sqlite", "postgres", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
