/*
 * Rewrites a statement by splicing the tenant column and placeholder into its text, then
 * interleaves the tenant value with the caller's binds. rewrite_sql picks the INSERT path or the
 * WHERE path by leading keyword; both get the column from tenant_column_sql and a SqlScan from
 * confinable, whose depth and code tests keep quoted or nested text from being taken for the
 * statement's own syntax. Either path returns the new text with bind positions that count in the
 * rewritten statement. merge_tenant_binds must then combine that result with the caller's values,
 * because their original order no longer lines up with the placeholders.
 */
#include "tarnwell/tenancy/interceptor.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text/utf8.hpp"
#include "tarnwell/tenancy/sql_scan.hpp"

namespace vantiro::tarnwell {

using tenancy::SqlScan;

namespace {

using K = TenantInterceptError::Kind;

// The rows of an INSERT end where a conflict clause or RETURNING begins.
constexpr std::string_view kRowsEnd[] = {"ON", "RETURNING"};

base::Unexpected<TenantInterceptError> fail(K kind, std::string text) {
    return base::unexpected(TenantInterceptError{kind, std::move(text)});
}

// Changes ASCII letters only and ignores the locale; other bytes, including those of multi-byte
// characters, pass through as they are.
char upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The statement's lexical map, and the refusals every rewrite shares: what
// the map cannot read, set operations (the tenant test would bind one side
// only) and subqueries (they read rows the test does not reach).
InterceptResult<SqlScan> confinable(std::string_view sql) {
    auto scan = SqlScan::of(sql);
    if (!scan) return fail(K::Unconfinable, scan.error());
    // With nullopt for the depth the search covers every nesting level, so a UNION inside
    // parentheses is refused as well.
    if (scan->find_first_of(tenancy::kSetOperations, 0, sql.size(), std::nullopt))
        return fail(K::Unconfinable, "set operations (UNION, INTERSECT, EXCEPT) are not accepted");
    // A while loop, not a for loop with the search in its condition: GCC 12
    // ends a condition variable's life before the loop's increment runs.
    std::size_t from = 0;
    // A SELECT at depth 0 is taken as the statement's own and the search resumes one byte after
    // it. `SELECT a FROM t WHERE id IN (SELECT ...)` thus passes the first hit and is refused at
    // the second, whose depth is 1.
    while (const auto at = scan->find_keyword("SELECT", from, sql.size(), std::nullopt)) {
        if (scan->depth(*at) > 0) return fail(K::Unconfinable, "subqueries are not accepted");
        from = *at + 1;
    }
    return std::move(*scan);
}

bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i])) return false;
    return true;
}

// Whether the column list opened at `open` names `column` (quoted or not):
// the statement would carry two tenant values, and some databases keep the
// caller's.
bool names_column(std::string_view sql, const SqlScan& scan, std::size_t open, std::string_view column) {
    std::size_t start = open + 1;
    for (std::size_t i = open + 1; i < sql.size(); ++i) {
        // A parenthesis carries the depth outside it, so the list ends at a ')' of depth 0 while
        // its own commas have depth 1. In `(id, "Tenant_ID")` the comma delivers `id` and the
        // closing parenthesis delivers `Tenant_ID`, which matches tenant_id because case is
        // ignored.
        const bool end = scan.is_code(i) && scan.depth(i) == 0 && sql[i] == ')';
        if (end || (scan.is_code(i) && scan.depth(i) == 1 && sql[i] == ',')) {
            std::string_view name = base::trim_white_space(sql.substr(start, i - start));
            // The size test keeps a lone quote character from being treated as a pair.
            if (name.size() >= 2 && (name.front() == '"' || name.front() == '`') && name.back() == name.front())
                name = name.substr(1, name.size() - 2);
            if (iequals(name, column)) return true;
            start = i + 1;
        }
        // The last column has no comma after it, so the loop may stop only after the closing
        // parenthesis has had its name compared.
        if (end) break;
    }
    return false;
}

}  // namespace

std::string TenantInterceptError::to_string() const {
    switch (kind) {
    case K::UnsupportedStatement: return fmt::format("unsupported SQL statement: cannot determine type from: {}", text);
    case K::MalformedInsert: return fmt::format("malformed INSERT statement: {}", text);
    case K::ParseFailed: return fmt::format("failed to parse SQL for tenant injection: {}", text);
    case K::InvalidContext: return fmt::format("invalid tenant context: {}", text);
    case K::Unconfinable: return fmt::format("statement cannot be confined to one tenant: {}", text);
    }
    return text;
}

InterceptResult<std::string> tenant_column_sql(std::string_view column_name, std::optional<Dialect> dialect) {
    // Without a dialect the name goes into the SQL text unvalidated, so it has to be a usable
    // identifier already.
    if (!dialect) return std::string(column_name);
    auto quoted = quote_sql_identifier(column_name, *dialect);
    if (!quoted)
        return fail(K::InvalidContext,
                    fmt::format("tenant column is not usable as a SQL identifier: {}", quoted.error().to_string()));
    return std::move(*quoted);
}

InterceptResult<RewrittenQuery> rewrite_sql(const TenantInterceptor& interceptor, std::string_view sql) {
    const std::string_view rest = base::trim_white_space_start(sql);
    std::string head;
    // All four accepted keywords have six letters, so the first six characters decide. A shorter
    // text gives a shorter head, matches nothing and is refused, as is a statement that starts
    // with WITH.
    for (std::size_t i = 0; i < 6 && i < rest.size(); ++i) head += upper(rest[i]);
    if (head == "INSERT") return inject_tenant_into_insert(interceptor, sql);
    if (head == "SELECT" || head == "UPDATE" || head == "DELETE") return inject_tenant_predicate(interceptor, sql);
    return fail(K::UnsupportedStatement, std::string(sql));
}

InterceptResult<RewrittenQuery> inject_tenant_into_insert(const TenantInterceptor& interceptor, std::string_view sql) {
    auto column = tenant_column_sql(interceptor.tenant.column_name, interceptor.dialect);
    if (!column) return base::unexpected(column.error());
    auto scanned = confinable(sql);
    if (!scanned) return base::unexpected(scanned.error());
    const SqlScan& scan = *scanned;
    const auto insert = scan.find_keyword("INSERT INTO", 0, sql.size(), 0);
    if (!insert) return fail(K::MalformedInsert, "missing INSERT INTO keyword");
    std::optional<std::size_t> open;
    // The first '(' that is code after INSERT INTO is taken for the column list; the test against
    // VALUES below confirms it.
    for (std::size_t i = *insert; i < sql.size() && !open; ++i)
        if (scan.is_code(i) && sql[i] == '(') open = i;
    if (!open) return fail(K::MalformedInsert, "no opening parenthesis for column list");
    const auto values = scan.find_keyword("VALUES", 0, sql.size(), 0);
    if (!values) return fail(K::MalformedInsert, "no VALUES keyword found");
    // In `INSERT INTO t VALUES (1)` the first parenthesis belongs to a row. Without this test the
    // column name would be written in among the values.
    if (*values < *open) return fail(K::MalformedInsert, "no column list before VALUES");
    if (names_column(sql, scan, *open, interceptor.tenant.column_name))
        return fail(K::MalformedInsert, "the column list already names the tenant column");

    RewrittenQuery out;
    out.sql.reserve(sql.size() + column->size() + 16);
    // The tenant column goes first in the list because the loop below puts the tenant value first
    // in each row; the two must stay in the same place. `INSERT INTO t (a) VALUES (?)` becomes
    // `INSERT INTO t (tenant_id, a) VALUES (?, ?)`.
    out.sql.append(sql.substr(0, *open + 1));
    out.sql += *column;
    out.sql += ", ";
    out.sql.append(sql.substr(*open + 1, *values - *open - 1));
    // Counts the caller's placeholders met so far; those ahead of VALUES already occupy bind
    // slots.
    std::size_t count = scan.placeholders_before(*values);
    // Text past the cut is still copied, but its parentheses are not rows: the one in `ON CONFLICT
    // (id)` must not receive a tenant value.
    const std::size_t cut = scan.find_first_of(kRowsEnd, *values, sql.size(), 0).value_or(sql.size());
    std::size_t rows = 0;
    for (std::size_t i = *values; i < sql.size(); ++i) {
        const char c = sql[i];
        out.sql += c;
        if (i >= cut || !scan.is_code(i)) continue;
        // Only a parenthesis at depth 0 opens a row; one at depth 1, as in `(lower(?), ?)`,
        // belongs to an expression. The position is the caller's placeholders so far plus the
        // tenant values already added: for `(?, ?), (?, ?)` the first row gives 0 + 0 = 0 and the
        // second 2 + 1 = 3.
        if (c == '(' && scan.depth(i) == 0) {
            out.sql += interceptor.placeholder;
            out.sql += ", ";
            out.param_positions.push_back(count + rows);
            ++rows;
        } else if (c == '?') {
            ++count;
        } else if (c == '$' && i + 1 < sql.size() && sql[i + 1] >= '0' && sql[i + 1] <= '9') {
            ++count;
        }
    }
    if (rows == 0) return fail(K::MalformedInsert, "no opening parenthesis after VALUES");
    out.params.assign(rows, core::Value(interceptor.tenant.tenant_id));
    return out;
}

InterceptResult<RewrittenQuery> inject_tenant_predicate(const TenantInterceptor& interceptor, std::string_view sql) {
    auto column = tenant_column_sql(interceptor.tenant.column_name, interceptor.dialect);
    if (!column) return base::unexpected(column.error());
    auto scanned = confinable(sql);
    if (!scanned) return base::unexpected(scanned.error());
    const SqlScan& scan = *scanned;
    const std::string predicate = fmt::format("{} = {}", *column, interceptor.placeholder);

    RewrittenQuery out;
    out.sql.reserve(sql.size() + predicate.size() + 16);
    std::size_t where_end = 0;
    // Takes the first WHERE at any depth, so that one inside parentheses, as in `FILTER (WHERE
    // ...)`, leads to a refusal.
    const auto where = scan.find_keyword("WHERE", 0, sql.size(), std::nullopt, &where_end);
    if (where && scan.depth(*where) != 0) return fail(K::Unconfinable, "the first WHERE is not the statement's own");
    std::size_t tail;
    if (where) {
        tail = scan.find_first_of(tenancy::kTailKeywords, where_end, sql.size(), 0).value_or(sql.size());
        out.sql.append(base::trim_white_space_end(sql.substr(0, where_end)));
        // The parentheses hold the caller's condition together, since AND binds tighter than OR.
        // `a = ? OR b = ?` becomes `(a = ? OR b = ?) AND tenant_id = ?`; without them, rows
        // matching `a` alone would escape the tenant test.
        out.sql += " (";
        out.sql.append(base::trim_white_space(sql.substr(where_end, tail - where_end)));
        out.sql += ") AND ";
        out.sql += predicate;
        if (!base::trim_white_space_start(sql.substr(tail)).empty()) {
            out.sql += ' ';
            out.sql.append(sql.substr(tail));
        }
    } else {
        // With no WHERE, the new one has to precede clauses such as ORDER BY or LIMIT, or go at
        // the end if there are none.
        tail = scan.find_first_of(tenancy::kTailKeywords, 0, sql.size(), 0).value_or(sql.size());
        out.sql.append(base::trim_white_space_end(sql.substr(0, tail)));
        out.sql += " WHERE ";
        out.sql += predicate;
        if (tail < sql.size()) {
            out.sql += ' ';
            out.sql.append(base::trim_white_space_start(sql.substr(tail)));
        }
    }
    out.params.emplace_back(interceptor.tenant.tenant_id);
    // The predicate stands just before the tail, so its index is the number of placeholders ahead
    // of it. `WHERE a = ? ORDER BY b LIMIT ?` gives 1, and the LIMIT value moves from index 1 to
    // 2.
    out.param_positions.push_back(scan.placeholders_before(tail));
    return out;
}

InterceptResult<MergedBinds> merge_tenant_binds(const RewrittenQuery& rewrite, std::span<const core::Value> params,
                                                std::span<const std::optional<CastHint>> hints,
                                                std::optional<CastHint> tenant_hint) {
    const bool with_hints = !hints.empty();
    // An empty hint list means no hints at all; any other length must match the values, since both
    // are read with the same index below.
    if (with_hints && hints.size() != params.size())
        return fail(K::ParseFailed, fmt::format("bind hints out of step with values: {} hints for {} values",
                                                hints.size(), params.size()));
    const auto& positions = rewrite.param_positions;
    if (positions.size() != rewrite.params.size())
        return fail(K::ParseFailed,
                    fmt::format("tenant bind positions out of step with parameters: {} positions for {} parameters",
                                positions.size(), rewrite.params.size()));
    const std::size_t total = params.size() + positions.size();
    MergedBinds out;
    out.values.reserve(total);
    if (with_hints) out.hints.reserve(total);
    std::size_t i = 0, j = 0;
    // Slot k takes a tenant value if the next position equals k, otherwise the caller's next
    // value. Positions 0 and 3 with values a, b, c, d give T, a, b, T, c, d. The positions must
    // ascend without duplicates, because one that k has passed can no longer match.
    for (std::size_t k = 0; k < total; ++k) {
        if (i < positions.size() && positions[i] == k) {
            out.values.push_back(rewrite.params[i]);
            if (with_hints) out.hints.push_back(tenant_hint);
            ++i;
        } else if (j == params.size()) {
            return fail(K::ParseFailed,
                        fmt::format("tenant bind position out of range: [{}] does not fit a {}-parameter statement, "
                                    "so {} of {} parameters could not be placed",
                                    fmt::join(positions, ", "), total, positions.size() - i, positions.size()));
        } else {
            out.values.push_back(params[j]);
            if (with_hints) out.hints.push_back(hints[j]);
            ++j;
        }
    }
    return out;
}

}  // namespace vantiro::tarnwell
