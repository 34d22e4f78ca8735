/*
 * Reads the live columns of each model's table and sorts the differences into new tables, new
 * columns and modified columns. read_live_columns hides the dialects: each branch runs its own
 * catalogue query and fills the same LiveColumn shape, with an empty optional for an absent table.
 * compute_schema_diff walks the models one after another, matches fields to columns by name, and
 * compares types by a rule that depends on the dialect. The first failed read ends the whole
 * comparison, and no partial diff is returned.
 */
#include "tarnwell/migration/diff.hpp"

#include <fmt/format.h>

#include "tarnwell/migration/text.hpp"
#include "tarnwell/statements/ddl.hpp"

namespace vantiro::tarnwell {

namespace {

// A missing column, a null or a value of another kind becomes an empty string, so an odd catalogue
// row still yields a LiveColumn instead of an error.
std::string text_or_empty(const core::ValueMap& row, std::string_view column) {
    const core::Value* v = row.find(column);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Only the exact text "YES" means nullable when the column holds a string; a missing or non-string
// value is taken as nullable, the same default LiveColumn has.
bool nullable_from_text(const core::ValueMap& row) {
    const core::Value* v = row.find("is_nullable");
    return v && v->is_string() ? v->as_string() == "YES" : true;
}

bool positive_integer(const core::ValueMap& row, std::string_view column) {
    const core::Value* v = row.find(column);
    return v && v->kind() == core::ValueKind::Integer && v->as_int() > 0;
}

}  // namespace

boost::asio::awaitable<base::Result<std::optional<std::vector<LiveColumn>>, TarnWellError>> read_live_columns(
    std::shared_ptr<TarnWell> engine, std::string table) {
    std::vector<LiveColumn> out;
    const Dialect d = engine->dialect();
    if (d == Dialect::Postgres) {
        // The table name is bound twice, once for the primary-key subquery and once for the outer
        // filter. The CASE turns key membership into 1 or 0, which positive_integer reads back.
        auto rows = co_await engine->execute_raw(
            std::string("SELECT column_name, data_type, is_nullable, CASE WHEN column_name IN (  SELECT kcu.column_name FROM "
            "information_schema.key_column_usage kcu   JOIN information_schema.table_constraints tc   ON "
            "kcu.constraint_name = tc.constraint_name   WHERE tc.constraint_type = 'PRIMARY KEY' AND tc.table_name = ?) "
            "THEN 1 ELSE 0 END as is_pk FROM information_schema.columns WHERE table_name = ? AND table_schema = "
            "'public' ORDER BY ordinal_position"),
            bind_args(table, table));
        if (!rows) co_return base::unexpected(std::move(rows).error());
        // information_schema returns no rows for an unknown table rather than an error, so an
        // empty result is read as absence.
        if (rows->empty()) co_return std::nullopt;
        for (const auto& row : *rows)
            out.push_back(LiveColumn{text_or_empty(row, "column_name"), text_or_empty(row, "data_type"),
                                     nullable_from_text(row), positive_integer(row, "is_pk")});
    } else if (d == Dialect::MySql) {
        auto rows = co_await engine->execute_raw(
            std::string("SELECT COLUMN_NAME as column_name, COLUMN_TYPE as data_type, IS_NULLABLE as is_nullable, COLUMN_KEY "
            "as column_key FROM information_schema.columns WHERE table_name = ? AND table_schema = DATABASE() ORDER BY "
            "ordinal_position"),
            bind_args(table));
        if (!rows) co_return base::unexpected(std::move(rows).error());
        if (rows->empty()) co_return std::nullopt;
        for (const auto& row : *rows)
            out.push_back(LiveColumn{text_or_empty(row, "column_name"), text_or_empty(row, "data_type"),
                                     nullable_from_text(row), text_or_empty(row, "column_key") == "PRI"});
    } else {
        if (!is_valid_sql_identifier(table))
            co_return base::unexpected(TarnWellError::make(
                TarnWellErrorKind::Migration,
                fmt::format("refusing to introspect table with invalid name ({})", identifier_fingerprint(table))));
        auto exists = co_await engine->execute_raw(std::string("SELECT COUNT(*) as cnt FROM sqlite_master WHERE type='table' AND name=?"),
                                                   bind_args(table));
        if (!exists) co_return base::unexpected(std::move(exists).error());
        if (exists->empty() || !positive_integer(exists->front(), "cnt")) co_return std::nullopt;
        auto rows = co_await engine->execute_raw(fmt::format("PRAGMA table_info({})", table), {});
        if (!rows) co_return base::unexpected(std::move(rows).error());
        for (const auto& row : *rows) {
            // SQLite states the opposite of nullable: notnull 0 gives true and 1 gives false. Its
            // pk value is the column's position within the key, so in a two-column key the values
            // 1 and 2 both count as primary key.
            const core::Value* notnull = row.find("notnull");
            const bool nullable =
                notnull && notnull->kind() == core::ValueKind::Integer ? notnull->as_int() == 0 : true;
            out.push_back(LiveColumn{text_or_empty(row, "name"), text_or_empty(row, "type"), nullable,
                                     positive_integer(row, "pk")});
        }
    }
    co_return out;
}

boost::asio::awaitable<base::Result<SchemaDiff, TarnWellError>> compute_schema_diff(ModelList models,
                                                                                    std::shared_ptr<TarnWell> engine) {
    SchemaDiff diff;
    const Dialect d = engine->dialect();
    for (const auto& model : models) {
        // A mode set on the model wins over the engine's configured one; only the exact text
        // "native" turns native types on.
        const bool native = model->pg_type_mode.value_or(engine->config().pg_type_mode) == "native";
        // MySQL columns compare with the full type the table DDL writes
        // (bounded key text, the boolean's width), typed for this engine.
        std::optional<ModelDefinition> mysql_model;
        if (d == Dialect::MySql) {
            // The models are shared and const, so the dialect is set on a private copy. Its
            // presence also selects the MySQL comparison further down.
            mysql_model = *model;
            mysql_model->dialect = d;
        }
        // Stored before the table is looked up, so new tables have an entry as well as existing
        // ones.
        diff.native_pg_types.insert_or_assign(model->table_name, native);
        auto live = co_await read_live_columns(engine, model->table_name);
        if (!live) co_return base::unexpected(std::move(live).error());
        if (!*live) {
            diff.new_tables.push_back(model->table_name);
            // A new table is reported once by name, and its fields are not repeated as new
            // columns.
            continue;
        }
        for (const auto& field : model->fields) {
            const LiveColumn* column = nullptr;
            // Names must match exactly, including case: a field "userId" does not find a column
            // "userid" and is reported as new.
            for (const auto& c : **live)
                if (c.name == field.name) {
                    column = &c;
                    break;
                }
            if (!column) {
                diff.new_columns.emplace_back(model->table_name, field);
                continue;
            }
            bool same = false;
            if (mysql_model) {
                // A column of a table-level unique constraint is bounded key
                // text where the migration made the table, plain text where
                // the express DDL (which writes no such constraint) did.
                const bool constrained = in_unique_constraint(*mysql_model, field.name);
                bool binary = false;
                // Either form is accepted for a constrained field, so a table is not reported as
                // modified merely because of which DDL created it. For an unconstrained field the
                // first call already compares the plain form, and the second is skipped.
                same = mysql_column_types_equal(column_type(*mysql_model, field, constrained, binary), column->data_type) ||
                       (constrained &&
                        mysql_column_types_equal(column_type(*mysql_model, field, false, binary), column->data_type));
            } else {
                same = sql_types_equal(sql_type_name(field.field_type, d, native), column->data_type);
            }
            // The live nullability and key flag travel with the entry for later use, though a
            // difference in them alone does not create one.
            if (!same)
                diff.modified_columns.push_back(ModifiedColumn{model->table_name, field.name, column->data_type,
                                                               column->is_nullable, column->is_primary_key, field});
        }
    }
    co_return diff;
}

}  // namespace vantiro::tarnwell
