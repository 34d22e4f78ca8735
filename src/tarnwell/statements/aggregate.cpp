/*
 * Builds grouped and plain aggregate SELECTs as SQL text plus the values to bind. The three
 * builders share one course: check the columns and output names, render the filter, quote the
 * pieces, then let one helper append WHERE and GROUP BY. A check that fails ends the build with
 * its error, so no partial statement is returned. Sums and averages pass through a dialect cast
 * that settles their numeric result type.
 */
#include "tarnwell/statements/aggregate.hpp"

#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tarnwell/statements/read.hpp"
#include "tarnwell/statements/try.hpp"

namespace vantiro::tarnwell {

namespace {

base::Unexpected<TarnWellError> query_build(std::string text) {
    return base::unexpected(TarnWellError::query_build(std::move(text)));
}

constexpr std::string_view kIdentRule = "(must match [a-zA-Z_][a-zA-Z0-9_]*)";

// The filter's WHERE body with the soft-delete test.
base::Result<std::optional<StatementParts>, TarnWellError> where_of(const ModelDefinition& model,
                                                                    const std::optional<core::Value>& filter) {
    // Without a filter the list stays empty, but the WHERE builder is still called, because the
    // soft-delete column is handed over there. An empty optional in its result means no WHERE at
    // all.
    std::vector<FilterCondition> conditions;
    if (filter) {
        TW_TRY(parsed, parse_filter(*filter, model));
        conditions = std::move(parsed);
    }
    return build_where_from_conditions(conditions, model.soft_delete_column(), model.dialect, model);
}

// WHERE must come before GROUP BY in SQL. The values are appended in the order the filter produced
// them, as they belong to its placeholders by position.
void finish(StatementParts& out, std::optional<StatementParts> where, const std::vector<std::string>& group_exprs) {
    if (where) {
        out.sql += " WHERE " + where->sql;
        for (auto& v : where->values) out.values.push_back(std::move(v));
    }
    // With no group expressions the clause is left out and the aggregates run over all matching
    // rows as one group.
    if (!group_exprs.empty()) out.sql += fmt::format(" GROUP BY {}", fmt::join(group_exprs, ", "));
}

base::Result<base::Unit, TarnWellError> known_group_column(const ModelDefinition& model, const std::string& column) {
    if (!model.find_field(column))
        return query_build(fmt::format("unknown column in GROUP BY ({})", identifier_fingerprint(column)));
    return base::Unit{};
}

}  // namespace

std::string_view aggregate_op_sql(AggregateOp op) noexcept {
    // Indexed by the enumerator's value, so the order must follow AggregateOp, and a new operation
    // needs its name here or the read goes past the end.
    static constexpr std::string_view names[] = {"COUNT", "SUM", "AVG", "MIN", "MAX"};
    return names[static_cast<std::size_t>(op)];
}

// A given alias is returned unchecked; build_aggregate validates it. Otherwise SUM over "price"
// gives "sum_price" and COUNT over "*" gives "count_star", since a star could not stand in an
// identifier.
std::string aggregate_alias(const AggregateSpec& spec) {
    if (spec.alias) return *spec.alias;
    std::string op(aggregate_op_sql(spec.op));
    // tolower is undefined for negative values, hence the step through unsigned char.
    for (auto& c : op) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (spec.field == "*") return op + "_star";
    return op + "_" + spec.field;
}

// PostgreSQL and MySQL widen some sums and averages to numeric or decimal types; the cast brings
// them back to a 64-bit integer or a double. SQLite needs none.
std::string numeric_result_cast(const std::string& expression, Dialect dialect, bool as_float) {
    switch (dialect) {
    case Dialect::Sqlite: return expression;
    case Dialect::Postgres: return fmt::format("{}::{}", expression, as_float ? "float8" : "bigint");
    case Dialect::MySql: return fmt::format("CAST({} AS {})", expression, as_float ? "DOUBLE" : "SIGNED");
    }
    // Reached only by a value outside the enumerators.
    return expression;
}

base::Result<std::string, TarnWellError> aggregate_expression(const ModelDefinition& model, AggregateOp op,
                                                              const std::string& field) {
    TW_TRY_UNIT(validate_sql_identifier(field));
    TW_TRY(column, model.quote(field));
    const std::string_view name = aggregate_op_sql(op);
    const FieldDef* f = model.find_field(field);
    // JSON and UUID columns are cast inside the call, so their minimum is the smallest text.
    // Timestamps are compared as timestamps and only the result becomes text; casting them first
    // would compare strings.
    if ((op == AggregateOp::Min || op == AggregateOp::Max) && model.is_native() && f) {
        const FieldKind k = f->field_type.base_kind();
        if (k == FieldKind::Json || k == FieldKind::Uuid) return fmt::format("{}({}::text)", name, column);
        if (k == FieldKind::Timestamp) return fmt::format("{}({})::text", name, column);
    }
    std::string expr = fmt::format("{}({})", name, column);
    // Without a definition the type is unknown, so the expression goes out uncast.
    if (!f) return expr;
    const FieldKind k = f->field_type.strip_one().kind();
    // A sum of integers stays an integer, while an average of integers is cast to a float: the
    // average of 1 and 2 is 1.5, which an integer cast could not hold.
    if (op == AggregateOp::Sum && k == FieldKind::Integer) return numeric_result_cast(expr, model.dialect, false);
    if (op == AggregateOp::Sum && k == FieldKind::Float) return numeric_result_cast(expr, model.dialect, true);
    if (op == AggregateOp::Avg && (k == FieldKind::Integer || k == FieldKind::Float))
        return numeric_result_cast(expr, model.dialect, true);
    return expr;
}

base::Result<StatementParts, TarnWellError> build_sum_by(const ModelDefinition& model, const std::string& field,
                                                         const std::string& group_by,
                                                         const std::optional<core::Value>& filter) {
    // Existence is tested before spelling: an unknown name appears in the error only as a
    // fingerprint, while the messages below that print the name are reached only for fields the
    // model has.
    if (!model.find_field(field))
        return query_build(fmt::format("unknown column in SUM ({})", identifier_fingerprint(field)));
    TW_TRY_UNIT(known_group_column(model, group_by));
    if (!is_valid_sql_identifier(field))
        return query_build(fmt::format("invalid field name in SUM: {} {}", field, kIdentRule));
    if (!is_valid_sql_identifier(group_by))
        return query_build(fmt::format("invalid identifier in GROUP BY: {} {}", group_by, kIdentRule));
    // The same clearance check runs once for each role, because grouping by a column shows its
    // values while summing shows only a total.
    TW_TRY_UNIT(check_column_clearance(model, group_by, ColumnReferencePosition::GroupBy));
    TW_TRY_UNIT(check_column_clearance(model, field, ColumnReferencePosition::SumAvgOperand));
    // Collects the names of the result columns. The alias is fixed, so grouping by a column that
    // is itself called "sum" would produce the name twice.
    std::set<std::string> seen;
    TW_TRY_UNIT(check_output_name_unique(seen, group_by));
    TW_TRY_UNIT(check_output_name_unique(seen, "sum"));
    TW_TRY(where, where_of(model, filter));
    // The grouped column is rendered twice: resolve_column supplies the form for the select list,
    // order_column the one for GROUP BY.
    TW_TRY(group_select, model.resolve_column(group_by));
    TW_TRY(expr, aggregate_expression(model, AggregateOp::Sum, field));
    TW_TRY(alias, model.quote("sum"));
    TW_TRY(table, model.quoted_table());
    TW_TRY(group_expr, model.order_column(group_by));
    StatementParts out{fmt::format("SELECT {}, {} as {} FROM {}", group_select, expr, alias, table), {}};
    finish(out, std::move(where), {group_expr});
    return out;
}

base::Result<StatementParts, TarnWellError> build_count_by(const ModelDefinition& model, const std::string& group_by,
                                                           const std::optional<core::Value>& filter) {
    // Only the grouped column needs checking, as COUNT(*) has no operand. It counts rows,
    // including those with nulls.
    TW_TRY_UNIT(known_group_column(model, group_by));
    TW_TRY_UNIT(check_column_clearance(model, group_by, ColumnReferencePosition::GroupBy));
    std::set<std::string> seen;
    TW_TRY_UNIT(check_output_name_unique(seen, group_by));
    TW_TRY_UNIT(check_output_name_unique(seen, "count"));
    TW_TRY(where, where_of(model, filter));
    TW_TRY(group_select, model.resolve_column(group_by));
    TW_TRY(alias, model.quote("count"));
    TW_TRY(table, model.quoted_table());
    TW_TRY(group_expr, model.order_column(group_by));
    StatementParts out{fmt::format("SELECT {}, COUNT(*) as {} FROM {}", group_select, alias, table), {}};
    finish(out, std::move(where), {group_expr});
    return out;
}

base::Result<StatementParts, TarnWellError> build_aggregate(const ModelDefinition& model,
                                                            const std::vector<AggregateSpec>& specs,
                                                            const std::vector<std::string>& group_by,
                                                            const std::optional<core::Value>& filter) {
    // Without a spec the select list would hold just the grouped columns, or nothing at all.
    if (specs.empty()) return query_build("aggregate query requires at least one AggregateSpec");
    // Two passes on purpose of order: every column is known before clearance is asked for any, so
    // an unknown second column is reported ahead of a refused first one.
    for (const auto& g : group_by) TW_TRY_UNIT(known_group_column(model, g));
    for (const auto& g : group_by) TW_TRY_UNIT(check_column_clearance(model, g, ColumnReferencePosition::GroupBy));
    std::set<std::string> seen;
    std::vector<std::string> select, group_exprs;
    // Grouped columns lead the result row, followed by the aggregates in the order given. A column
    // listed twice meets the name check.
    for (const auto& g : group_by) {
        TW_TRY_UNIT(check_output_name_unique(seen, g));
        TW_TRY(column, model.resolve_column(g));
        select.push_back(std::move(column));
    }
    for (const auto& spec : specs) {
        const std::string_view name = aggregate_op_sql(spec.op);
        const bool wildcard = spec.field == "*";
        // Only COUNT has a meaning for whole rows; the star also skips the field checks below,
        // since it names no column.
        if (wildcard && spec.op != AggregateOp::Count)
            return query_build(fmt::format("{} does not support wildcard field \"*\"; specify a column name", name));
        if (!wildcard) {
            if (!model.find_field(spec.field))
                return query_build(fmt::format("unknown column in {} ({})", name, identifier_fingerprint(spec.field)));
            if (!is_valid_sql_identifier(spec.field))
                return query_build(fmt::format("invalid field name in {}: {} {}", name, spec.field, kIdentRule));
            // The role passed on depends on how much the operation reveals: MIN and MAX return a
            // stored value, COUNT only a number.
            const auto position = spec.op == AggregateOp::Count ? ColumnReferencePosition::CountOperand
                                  : (spec.op == AggregateOp::Sum || spec.op == AggregateOp::Avg)
                                      ? ColumnReferencePosition::SumAvgOperand
                                      : ColumnReferencePosition::MinMaxOperand;
            TW_TRY_UNIT(check_column_clearance(model, spec.field, position));
        }
        const std::string alias = aggregate_alias(spec);
        // Default aliases go through the same test as given ones, and a refused alias appears in
        // the error only as a fingerprint.
        if (!is_valid_sql_identifier(alias))
            return query_build(fmt::format("invalid aggregate alias ({}) {}", identifier_fingerprint(alias), kIdentRule));
        // Two specs with the same operation and field share a default name, such as "sum_price"
        // twice; one of them needs its own alias.
        TW_TRY_UNIT(check_output_name_unique(seen, alias));
        std::string expr;
        if (wildcard) {
            expr = fmt::format("{}(*)", name);
        } else {
            TW_TRY(e, aggregate_expression(model, spec.op, spec.field));
            expr = std::move(e);
        }
        TW_TRY(alias_q, model.quote(alias));
        select.push_back(fmt::format("{} as {}", expr, alias_q));
    }
    TW_TRY(where, where_of(model, filter));
    TW_TRY(table, model.quoted_table());
    // Built in the order of group_by, matching the leading columns of the select list.
    for (const auto& g : group_by) {
        TW_TRY(e, model.order_column(g));
        group_exprs.push_back(std::move(e));
    }
    StatementParts out{fmt::format("SELECT {} FROM {}", fmt::join(select, ", "), table), {}};
    finish(out, std::move(where), group_exprs);
    return out;
}

}  // namespace vantiro::tarnwell
