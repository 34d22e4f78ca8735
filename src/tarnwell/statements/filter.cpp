/*
 * Turns a filter object into checked conditions and renders those as WHERE text with a parallel
 * list of values. parse_filter does the checking: it looks up the column, asks
 * check_column_clearance and tests the operand's shape. build_where_from_conditions repeats none
 * of this beyond quoting the names, so it expects conditions that came through the parser. Text
 * and values grow together, because a value is matched to its placeholder by position alone. The
 * tenant helpers scope either the filter before it is parsed or the SQL after it is rendered.
 */
#include "tarnwell/statements/filter.hpp"

#include <fmt/format.h>

#include "tarnwell/statements/try.hpp"

namespace vantiro::tarnwell {

namespace {

using K = TarnWellErrorKind;

// Lets parse_filter return a failure in one expression, since the Unexpected converts to whatever
// Result the caller returns.
base::Unexpected<TarnWellError> invalid_filter(std::string text) {
    return base::unexpected(TarnWellError::make(K::InvalidFilter, std::move(text)));
}

// One row of the operator table: key is matched by parse_filter, sql is read by operator_sql when
// a condition is rendered.
struct OperatorInfo {
    std::string_view key;
    FilterOpKind kind;
    std::string_view sql;
};

// $in and $null carry empty SQL because build_where_from_conditions writes their text in cases of
// its own. A new operator with a single operand needs an enum value and a row here; any other
// operand shape also needs a branch in parse_filter and in the renderer.
constexpr OperatorInfo kOperators[] = {
    {"$eq", FilterOpKind::Eq, "="},    {"$ne", FilterOpKind::Ne, "!="},    {"$gt", FilterOpKind::Gt, ">"},
    {"$gte", FilterOpKind::Gte, ">="}, {"$lt", FilterOpKind::Lt, "<"},     {"$lte", FilterOpKind::Lte, "<="},
    {"$like", FilterOpKind::Like, "LIKE"}, {"$in", FilterOpKind::In, ""}, {"$null", FilterOpKind::IsNull, ""},
};

// Reached from the renderer's default case, so in practice for the six comparison operators. The
// final "=" answers a kind that has no row in the table.
std::string_view operator_sql(FilterOpKind kind) {
    for (const auto& o : kOperators)
        if (o.kind == kind) return o.sql;
    return "=";
}

// The effective classification wins over the declared one; the result is empty when the field has
// neither.
std::optional<DataClassification> effective_classification(const FieldDef& f) {
    return f.effective_classification ? f.effective_classification : f.classification;
}

}  // namespace

// The text becomes part of the ClassifiedColumnRefused error. EqualityFilter has none because
// check_column_clearance lets equality through before it builds an error.
std::string_view column_reference_position_text(ColumnReferencePosition p) noexcept {
    switch (p) {
    case ColumnReferencePosition::GroupBy: return "GROUP BY";
    case ColumnReferencePosition::MinMaxOperand: return "MIN/MAX operand";
    case ColumnReferencePosition::SumAvgOperand: return "SUM/AVG operand";
    case ColumnReferencePosition::CountOperand: return "COUNT(column) operand";
    case ColumnReferencePosition::WhereFilter: return "WHERE filter";
    case ColumnReferencePosition::EqualityFilter: return "";
    case ColumnReferencePosition::RangeFilter: return "WHERE range/ordering filter";
    case ColumnReferencePosition::OrderBy: return "ORDER BY";
    }
    return "";
}

// Goes through the exemptions first and compares clearance last, so a refusal means that none of
// them applied. The comparison relies on DataClassification values being ordered from less to more
// restricted.
base::Result<base::Unit, TarnWellError> check_column_clearance(const ModelDefinition& model, std::string_view column,
                                                               ColumnReferencePosition position) {
    bool any_classified = false;
    for (const auto& f : model.fields) {
        auto c = effective_classification(f);
        if (c && *c != DataClassification::Public) any_classified = true;
    }
    // A model whose fields are all unclassified or Public accepts a reference to any column at any
    // position.
    if (!any_classified) return base::Unit{};
    if (model.is_multi_tenant && column == model.tenant_column_name()) return base::Unit{};
    const bool filter_position = position == ColumnReferencePosition::WhereFilter ||
                                 position == ColumnReferencePosition::EqualityFilter ||
                                 position == ColumnReferencePosition::RangeFilter;
    // The primary key is exempt in filters only. Sorting or grouping by it goes on to the
    // classification test below.
    if (filter_position && column == model.primary_key_column()) return base::Unit{};
    const FieldDef* f = model.find_field(column);
    // An unknown column passes here, so callers must look it up themselves, as parse_filter and
    // build_list do before they call.
    if (!f || f->allows_query_reference) return base::Unit{};
    const auto level = effective_classification(*f);
    if (!level || position == ColumnReferencePosition::EqualityFilter) return base::Unit{};
    if (current_caller_clearance() >= *level) return base::Unit{};
    return base::unexpected(TarnWellError::with_fields(
        K::ClassifiedColumnRefused,
        {model.name, std::string(column_reference_position_text(position)), identifier_fingerprint(column)}));
}

// Several operators on one column become separate conditions, later joined by AND. {"age":
// {"$gte": 18, "$lt": 65}} gives Gte 18 and then Lt 65, because "$gte" sorts before "$lt". An
// empty operator object adds no condition.
base::Result<std::vector<FilterCondition>, TarnWellError> parse_filter(const core::Value& filter,
                                                                       const ModelDefinition& model) {
    std::vector<FilterCondition> out;
    if (filter.is_null()) return out;
    if (!filter.is_object()) return invalid_filter("filter must be an object");
    // ValueMap iterates its keys in byte order, which is the order of the conditions.
    for (const auto& [key, value] : filter.as_object()) {
        const std::string_view column = key.view();
        if (!model.find_field(column))
            return invalid_filter(fmt::format("unknown column ({})", identifier_fingerprint(column)));
        // Adds a condition only after its clearance check. The macro's early return leaves just
        // this lambda, so calls to add are wrapped in TW_TRY_UNIT again to pass the error out of
        // parse_filter.
        auto add = [&](FilterCondition c) -> base::Result<base::Unit, TarnWellError> {
            // $in counts as equality, while $ne, $like, $null and the ordering operators are
            // checked as range filters and so need clearance on a classified column.
            const bool equality = c.op.kind == FilterOpKind::Eq || c.op.kind == FilterOpKind::In;
            TW_TRY_UNIT(check_column_clearance(model, column, equality ? ColumnReferencePosition::EqualityFilter
                                                                       : ColumnReferencePosition::RangeFilter));
            out.push_back(std::move(c));
            return base::Unit{};
        };
        // Anything that is not an object is an equality operand, so {"age": 18} and {"age":
        // {"$eq": 18}} give the same condition.
        if (!value.is_object()) {
            TW_TRY_UNIT(add(FilterCondition{std::string(column), {value}, FilterOp{FilterOpKind::Eq}}));
            continue;
        }
        for (const auto& [op_key, operand] : value.as_object()) {
            const OperatorInfo* info = nullptr;
            for (const auto& o : kOperators)
                if (o.key == op_key.view()) info = &o;
            if (!info) return invalid_filter(fmt::format("unknown operator: {}", op_key.view()));
            FilterCondition c{std::string(column), {}, FilterOp{info->kind}};
            if (info->kind == FilterOpKind::In) {
                if (!operand.is_array()) return invalid_filter("$in requires an array value");
                c.values.assign(operand.as_array().begin(), operand.as_array().end());
            } else if (info->kind == FilterOpKind::IsNull) {
                if (!operand.is_bool()) return invalid_filter("$null requires a boolean value");
                // $null leaves values empty, since its boolean picks between IS NULL and IS NOT
                // NULL and is never bound.
                c.op.is_null = operand.as_bool();
            } else {
                c.values.push_back(operand);
            }
            TW_TRY_UNIT(add(std::move(c)));
        }
    }
    return out;
}

// An empty optional means there is no soft-delete column and is not an error; a failure means the
// column name could not be quoted.
base::Result<std::optional<std::string>, TarnWellError> soft_delete_predicate(
    const std::optional<std::string>& column, Dialect dialect) {
    if (!column) return std::optional<std::string>{};
    TW_TRY(quoted, quote_sql_identifier(*column, dialect));
    return std::optional<std::string>(quoted + " IS NULL");
}

// Renders conditions in list order and the soft-delete test last. An empty result tells the caller
// to write no WHERE at all, which build_delete_by_filter uses to refuse an empty filter.
base::Result<std::optional<StatementParts>, TarnWellError> build_where_from_conditions(
    const std::vector<FilterCondition>& conditions, const std::optional<std::string>& soft_delete_column,
    Dialect dialect, const ModelDefinition& model) {
    StatementParts parts;
    bool any = false;
    auto join = [&](std::string piece) {
        if (any) parts.sql += " AND ";
        parts.sql += piece;
        any = true;
    };
    for (const auto& c : conditions) {
        TW_TRY(col, quote_sql_identifier(c.column, dialect));
        // The model's placeholder may carry a cast for the column's type; a plain "?" means that
        // it has none.
        const std::string_view ph = model.typed_placeholder(c.column);
        switch (c.op.kind) {
        case FilterOpKind::In: {
            std::string list;
            // Three values give "?, ?, ?" and three bound values, so placeholders and values stay
            // equal in number.
            for (std::size_t i = 0; i < c.values.size(); ++i) {
                if (i) list += ", ";
                list += ph;
                parts.values.push_back(c.values[i]);
            }
            join(fmt::format("{} IN ({})", col, list));
            break;
        }
        case FilterOpKind::IsNull: join(fmt::format("{} IS {}NULL", col, c.op.is_null ? "" : "NOT ")); break;
        case FilterOpKind::Like:
            // A typed column compares as text, so the pattern binds untyped.
            if (ph != "?") join(fmt::format("{}::text LIKE ?", col));
            else join(fmt::format("{} LIKE ?", col));
            // A condition without a value binds null, which keeps the value count equal to the
            // placeholder count.
            parts.values.push_back(c.values.empty() ? core::Value() : c.values.front());
            break;
        default:
            join(fmt::format("{} {} {}", col, operator_sql(c.op.kind), ph));
            parts.values.push_back(c.values.empty() ? core::Value() : c.values.front());
            break;
        }
    }
    TW_TRY(soft, soft_delete_predicate(soft_delete_column, dialect));
    if (soft) join(*soft);
    if (!any) return std::optional<StatementParts>{};
    return std::optional<StatementParts>(std::move(parts));
}

// The SQL must already end inside a WHERE condition, because the text is extended with " AND ".
// The tenant's value goes last, so no placeholder may follow the existing condition, such as those
// of LIMIT and OFFSET.
base::Result<StatementParts, TarnWellError> append_tenant_predicate(const ModelDefinition& model, StatementParts parts,
                                                                    const std::optional<std::string>& tenant) {
    if (!model.is_multi_tenant) return parts;
    if (!tenant) return base::unexpected(TarnWellError::make(K::TenantRequired, model.name));
    const std::string column = model.tenant_column_name();
    TW_TRY(quoted, model.quote(column));
    parts.sql = fmt::format("{} AND {} = {}", parts.sql, quoted, model.typed_placeholder(column));
    parts.values.emplace_back(*tenant);
    return parts;
}

// The tenant is written after the key, so it would replace the key if both named the same column.
// On a multi-tenant model without a tenant the filter holds the key alone and the returned column
// is empty, which tells the caller that no tenant was applied.
std::pair<core::Value, std::optional<std::string>> build_id_filter(const ModelDefinition& model,
                                                                   std::string_view key_column, core::Value key,
                                                                   const std::optional<std::string>& tenant) {
    core::ValueMap filter;
    filter.insert_or_assign(key_column, std::move(key));
    std::optional<std::string> tenant_column;
    if (model.is_multi_tenant && tenant) {
        tenant_column = model.tenant_column_name();
        filter.insert_or_assign(*tenant_column, core::Value(*tenant));
    }
    return {core::Value(std::move(filter)), std::move(tenant_column)};
}

void apply_tenant_scope_to_filter(core::ValueMap& filter, std::string_view tenant_column, std::string_view tenant_id) {
    filter.insert_or_assign(tenant_column, core::Value(tenant_id));
}

}  // namespace vantiro::tarnwell
