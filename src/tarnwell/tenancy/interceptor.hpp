#pragma once
// The tenant interceptor: rewrites one hand-written statement on a
// multi-tenant table so that it touches only one tenant's rows. An INSERT
// gets the tenant column and a tenant value per row; a SELECT, UPDATE or
// DELETE gets "column = ?" as a conjunct of its top-level WHERE. The tenant
// value is never written into the text: it comes back with the position it
// takes in the bind list. What cannot be confined (comments, several
// statements, set operations, subqueries, a WHERE that is not the
// statement's own, unterminated quotes, unbalanced parentheses) is refused,
// never passed on unchanged.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "core/value.hpp"
#include "tarnwell/sql_text.hpp"

namespace vantiro::tarnwell {

// The tenant scope of one call.
struct TenantContext {
    std::string tenant_id;
    std::string column_name = "tenant_id";
    // Read by the callers that decide whether to intercept at all.
    bool bypass = false;
};

struct TenantInterceptor {
    TenantContext tenant;
    // Written wherever the tenant value is bound ("?", "?::UUID", ...).
    std::string placeholder = "?";
    // With a dialect the column is validated and quoted; without, written as given.
    std::optional<Dialect> dialect;
};

struct RewrittenQuery {
    std::string sql;
    // The tenant id as a String, once per added placeholder.
    std::vector<core::Value> params;
    // The index each of `params` takes in the final bind list, ascending.
    std::vector<std::size_t> param_positions;
};

struct TenantInterceptError {
    enum class Kind : std::uint8_t { UnsupportedStatement, MalformedInsert, ParseFailed, InvalidContext, Unconfinable };
    Kind kind;
    std::string text;
    std::string to_string() const;
};

template <class T>
using InterceptResult = base::Result<T, TenantInterceptError>;

// The column as written into the statement.
InterceptResult<std::string> tenant_column_sql(std::string_view column_name, std::optional<Dialect> dialect);
// Dispatches on the first keyword (SELECT, INSERT, UPDATE, DELETE).
InterceptResult<RewrittenQuery> rewrite_sql(const TenantInterceptor& interceptor, std::string_view sql);
InterceptResult<RewrittenQuery> inject_tenant_into_insert(const TenantInterceptor& interceptor, std::string_view sql);
InterceptResult<RewrittenQuery> inject_tenant_predicate(const TenantInterceptor& interceptor, std::string_view sql);

// The rewritten statement's bind list: the caller's values in order with the
// tenant values at their positions; hints (one per value, or none at all)
// merged the same way, tenant values taking `tenant_hint`.
struct MergedBinds {
    std::vector<core::Value> values;
    std::vector<std::optional<CastHint>> hints;
};
InterceptResult<MergedBinds> merge_tenant_binds(const RewrittenQuery& rewrite, std::span<const core::Value> params,
                                                std::span<const std::optional<CastHint>> hints,
                                                std::optional<CastHint> tenant_hint);

}  // namespace vantiro::tarnwell
