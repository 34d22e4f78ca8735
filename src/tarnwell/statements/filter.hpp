#pragma once
// The filter language every read, count, aggregate, update and delete takes:
// an object whose keys are model field names and whose values are plain
// values (equality) or operator objects ({"$gte": 18}). Parsing refuses any
// key that is not exactly a field name and any operator it does not know;
// rendering quotes every column after validating it and binds every value
// as a "?" parameter, so no part of a filter ever becomes SQL text of its
// own. Classified columns need the caller's clearance outside equality.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "core/value.hpp"
#include "tarnwell/error.hpp"
#include "tarnwell/model/model.hpp"

namespace vantiro::tarnwell {

enum class FilterOpKind : std::uint8_t { Eq, Ne, Gt, Gte, Lt, Lte, Like, In, IsNull };

struct FilterOp {
    FilterOpKind kind = FilterOpKind::Eq;
    // For IsNull: true is IS NULL, false IS NOT NULL.
    bool is_null = true;
    friend bool operator==(const FilterOp&, const FilterOp&) = default;
};

struct FilterCondition {
    std::string column;
    std::vector<core::Value> values;
    FilterOp op;
};

enum class ColumnReferencePosition : std::uint8_t {
    GroupBy,
    MinMaxOperand,
    SumAvgOperand,
    CountOperand,
    WhereFilter,
    EqualityFilter,
    RangeFilter,
    OrderBy,
};
std::string_view column_reference_position_text(ColumnReferencePosition p) noexcept;

// SQL text with "?" placeholders and the values in placeholder order.
struct StatementParts {
    std::string sql;
    std::vector<core::Value> values;
};

// Null: no conditions; an object: its conditions (columns and operators in
// key order); anything else: InvalidFilter.
base::Result<std::vector<FilterCondition>, TarnWellError> parse_filter(const core::Value& filter,
                                                                       const ModelDefinition& model);
// ClassifiedColumnRefused when the column's classification exceeds the
// calling thread's clearance at this position.
base::Result<base::Unit, TarnWellError> check_column_clearance(const ModelDefinition& model, std::string_view column,
                                                               ColumnReferencePosition position);
// The conditions joined by " AND ", then "soft IS NULL"; none when both are absent.
base::Result<std::optional<StatementParts>, TarnWellError> build_where_from_conditions(
    const std::vector<FilterCondition>& conditions, const std::optional<std::string>& soft_delete_column,
    Dialect dialect, const ModelDefinition& model);
base::Result<std::optional<std::string>, TarnWellError> soft_delete_predicate(
    const std::optional<std::string>& column, Dialect dialect);
// "{sql} AND tenant_col = ?" with the tenant appended, on a multi-tenant
// model (TenantRequired without a tenant); otherwise unchanged.
base::Result<StatementParts, TarnWellError> append_tenant_predicate(const ModelDefinition& model, StatementParts parts,
                                                                    const std::optional<std::string>& tenant);
// {key_column: key} and, on a multi-tenant model with a tenant, the tenant
// under its column (whose name comes back beside it).
std::pair<core::Value, std::optional<std::string>> build_id_filter(const ModelDefinition& model,
                                                                   std::string_view key_column, core::Value key,
                                                                   const std::optional<std::string>& tenant);
// Writes the tenant under its column, replacing what the caller put there.
void apply_tenant_scope_to_filter(core::ValueMap& filter, std::string_view tenant_column, std::string_view tenant_id);

}  // namespace vantiro::tarnwell
