/*
 * Assembles the SELECT statements for one row, a page of rows and a count. The list and the count
 * share filtered_where, so the same filter and include_deleted flag select the same rows in both.
 * Clauses are appended in SQL order and their values with them: filter values first, then limit
 * and offset. The single-row read writes its own WHERE, because it tests only the key and the
 * soft-delete column.
 */
#include "tarnwell/statements/read.hpp"

#include <fmt/format.h>

#include "tarnwell/statements/try.hpp"

namespace vantiro::tarnwell {

namespace {

base::Unexpected<TarnWellError> query_build(std::string text) {
    return base::unexpected(TarnWellError::query_build(std::move(text)));
}

// The filter's WHERE body (with the soft-delete test unless deleted rows are wanted).
base::Result<std::optional<StatementParts>, TarnWellError> filtered_where(const ModelDefinition& model,
                                                                          const std::optional<core::Value>& filter,
                                                                          bool include_deleted) {
    // An absent filter and a null one both leave this list empty, so only the soft-delete test can
    // remain in the WHERE.
    std::vector<FilterCondition> conditions;
    if (filter) {
        TW_TRY(parsed, parse_filter(*filter, model));
        conditions = std::move(parsed);
    }
    const auto soft = include_deleted ? std::nullopt : model.soft_delete_column();
    return build_where_from_conditions(conditions, soft, model.dialect, model);
}

// Adds the text and its values together. It has to run before any later clause with placeholders,
// or the values would no longer line up with them.
void append_where(StatementParts& out, std::optional<StatementParts> where) {
    if (!where) return;
    out.sql += " WHERE ";
    out.sql += where->sql;
    for (auto& v : where->values) out.values.push_back(std::move(v));
}

}  // namespace

// The soft-delete test takes no parameter, so the key stays the one bound value whether or not the
// test is present.
base::Result<StatementParts, TarnWellError> build_read(const ModelDefinition& model, const core::Value& key,
                                                       bool include_deleted) {
    const std::string key_column = model.primary_key_column();
    TW_TRY(key_q, model.quote(key_column));
    TW_TRY(select, model.select_list());
    std::string body = fmt::format("{} = {}", key_q, model.typed_placeholder(key_column));
    if (!include_deleted) {
        if (auto soft = model.soft_delete_column()) {
            TW_TRY(soft_q, model.quote(*soft));
            body += fmt::format(" AND {} IS NULL", soft_q);
        }
    }
    TW_TRY(table, model.quoted_table());
    return StatementParts{fmt::format("SELECT {} FROM {} WHERE {}", select, table, body), {key}};
}

// With {"age": {"$gte": 18}}, limit 10 and offset 20, the values are 18, 10, 20, in the order of
// the placeholders in WHERE, LIMIT and OFFSET. A limit of 0 is accepted and returns no rows.
base::Result<StatementParts, TarnWellError> build_list(const ModelDefinition& model,
                                                       const std::optional<core::Value>& filter,
                                                       const std::optional<std::string>& order_by,
                                                       const std::optional<std::string>& order_dir, std::int64_t limit,
                                                       std::int64_t offset, bool include_deleted) {
    if (limit < 0) return query_build(fmt::format("LIMIT must be non-negative, got {}", limit));
    if (offset < 0) return query_build(fmt::format("OFFSET must be non-negative, got {}", offset));
    TW_TRY(select, model.select_list());
    TW_TRY(where, filtered_where(model, filter, include_deleted));
    TW_TRY(table, model.quoted_table());
    StatementParts out{fmt::format("SELECT {} FROM {}", select, table), {}};
    append_where(out, std::move(where));
    if (order_by) {
        // A column name cannot be bound as a parameter, so it must be a field of the model and a
        // valid identifier before it goes into the text. The lookup also has to precede the
        // clearance check, which lets unknown columns pass.
        if (!model.find_field(*order_by))
            return query_build(fmt::format("unknown column in ORDER BY ({})", identifier_fingerprint(*order_by)));
        if (!is_valid_sql_identifier(*order_by))
            return query_build(fmt::format("invalid identifier in ORDER BY: {}", *order_by));
        TW_TRY_UNIT(check_column_clearance(model, *order_by, ColumnReferencePosition::OrderBy));
        bool desc = false;
        // Only the four letters of "desc", in any case, sort downwards: "DeSc" gives DESC, while
        // "descending", an empty text or no direction gives ASC. The length test keeps the index
        // within the text.
        if (order_dir && order_dir->size() == 4) {
            desc = true;
            for (std::size_t i = 0; i < 4; ++i)
                if (std::tolower(static_cast<unsigned char>((*order_dir)[i])) != "desc"[i]) desc = false;
        }
        TW_TRY(order_q, model.order_column(*order_by));
        out.sql += fmt::format(" ORDER BY {} {}", order_q, desc ? "DESC" : "ASC");
    }
    out.sql += " LIMIT ? OFFSET ?";
    out.values.emplace_back(limit);
    out.values.emplace_back(offset);
    return out;
}

// Takes no paging or order, so the count covers the whole filtered set and not one page of it.
base::Result<StatementParts, TarnWellError> build_count(const ModelDefinition& model,
                                                        const std::optional<core::Value>& filter, bool include_deleted) {
    TW_TRY(where, filtered_where(model, filter, include_deleted));
    TW_TRY(table, model.quoted_table());
    StatementParts out{fmt::format("SELECT COUNT(*) as count FROM {}", table), {}};
    append_where(out, std::move(where));
    return out;
}

// The set carries state between calls: the caller passes the same one for every output column of a
// statement. The comparison is exact, so names that differ only in case count as different.
base::Result<base::Unit, TarnWellError> check_output_name_unique(std::set<std::string>& seen, const std::string& name) {
    if (!seen.insert(name).second)
        return query_build(fmt::format(
            "duplicate output column name in aggregate SELECT list: {} — a GROUP BY key and an aggregate alias (or two "
            "aliases) cannot share a name, because the result rows are keyed by column name and one of the two would "
            "be silently discarded",
            name));
    return base::Unit{};
}

}  // namespace vantiro::tarnwell
