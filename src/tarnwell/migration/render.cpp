/*
 * Turns a schema difference into two lists of SQL statements, one that applies a migration and one
 * that undoes it. New tables are rendered first through the shared table DDL, then added columns
 * one at a time, and both loops append to both lists. The type mode the diff holds for a table
 * decides an added column's type as well as its default, so the two agree. An error at any step is
 * returned in place of the lists.
 */
#include "tarnwell/migration/render.hpp"

#include <fmt/format.h>

#include "tarnwell/statements/ddl.hpp"
#include "tarnwell/statements/try.hpp"

namespace vantiro::tarnwell {

// The native PostgreSQL branch comes first because TIMESTAMPTZ and UUID columns reject the empty
// text those kinds would get further down. Kinds it does not name go on to the general switch, so
// a native Integer still gets 0. The result is SQL text with its quotes, ready to follow DEFAULT.
std::string added_column_default(const FieldType& type, Dialect dialect, bool native_pg_types) {
    if (dialect == Dialect::Postgres && native_pg_types) {
        switch (type.base_kind()) {
        case FieldKind::Timestamp: return "now()";
        case FieldKind::Json: return "'{}'";
        case FieldKind::Uuid: return "'00000000-0000-0000-0000-000000000000'";
        default: break;
        }
    }
    const FieldType& t = type.strip_one();
    switch (t.kind()) {
    case FieldKind::Integer:
    case FieldKind::Float: return "0";
    case FieldKind::Boolean: return "false";
    // A DATETIME column refuses the empty text.
    case FieldKind::Timestamp: return dialect == Dialect::MySql ? "CURRENT_TIMESTAMP" : "''";
    case FieldKind::Json: return "'{}'";
    case FieldKind::Vector: return "'[]'";
    default: return "''";
    }
}

base::Result<std::pair<std::vector<std::string>, std::vector<std::string>>, TarnWellError> generate_migration_sql(
    const SchemaDiff& diff, Dialect dialect, const ModelList& models) {
    std::vector<std::string> up, down;
    auto model_of = [&](const std::string& table) -> const ModelDefinition* {
        for (const auto& m : models)
            if (m->table_name == table) return m.get();
        return nullptr;
    };
    for (const auto& table : diff.new_tables) {
        const ModelDefinition* found = model_of(table);
        // A table without a model in the list yields no statements in either direction.
        if (!found) continue;
        // Dialect and type mode are set for this rendering alone, so they go on a copy and the
        // list's model stays as it was.
        ModelDefinition model = *found;
        model.dialect = dialect;
        // A table absent from the map keeps the mode its model already carries, whereas an added
        // column below falls back to any_compat.
        if (const auto it = diff.native_pg_types.find(table); it != diff.native_pg_types.end())
            model.pg_type_mode = it->second ? "native" : "any_compat";
        TW_TRY(statements, build_table_ddl(model, TableDdlOptions{.unique_constraints = true}));
        up.insert(up.end(), statements.begin(), statements.end());
        TW_TRY(quoted, quote_sql_identifier(table, dialect));
        down.push_back(fmt::format("DROP TABLE IF EXISTS {}", quoted));
    }
    for (const auto& [table, field] : diff.new_columns) {
        const auto flag = diff.native_pg_types.find(table);
        const bool native = flag != diff.native_pg_types.end() && flag->second;
        // The column is typed as the table DDL types it for its model.
        ModelDefinition model;
        // With no model found, the column is still rendered from a blank definition that holds
        // just the table name, dialect and type mode.
        if (const ModelDefinition* found = model_of(table)) model = *found;
        model.table_name = table;
        model.dialect = dialect;
        model.pg_type_mode = native ? "native" : "any_compat";
        TW_TRY(column, quote_sql_identifier(field.name, dialect));
        TW_TRY(quoted_table, quote_sql_identifier(table, dialect));
        bool binary = false;
        std::string def = fmt::format("{} {}", column, column_type(model, field, false, binary));
        if (!field.is_nullable && !field.is_primary_key)
            def += fmt::format(" NOT NULL DEFAULT {}", added_column_default(field.field_type, dialect, native));
        // SQLite refuses ADD COLUMN with UNIQUE: the column comes plain and a
        // unique index holds the rule, dropped before the column on the way
        // down (SQLite will not drop an indexed column).
        const bool unique_index = field.is_unique && dialect == Dialect::Sqlite;
        if (field.is_unique && !unique_index) def += " UNIQUE";
        // The result is a list, and all of it must go up before the unique index below, which
        // needs the column to exist.
        auto statements = with_key_collation(fmt::format("ALTER TABLE {} ADD COLUMN {}", quoted_table, def), binary);
        up.insert(up.end(), statements.begin(), statements.end());
        if (unique_index) {
            // Both parts are plain identifiers, so the joined name is one too;
            // SQLite sets no length limit on it.
            const std::string index = fmt::format("\"uq_{}_{}\"", table, field.name);
            up.push_back(fmt::format("CREATE UNIQUE INDEX IF NOT EXISTS {} ON {} ({})", index, quoted_table, column));
            down.push_back(fmt::format("DROP INDEX IF EXISTS {}", index));
        }
        down.push_back(fmt::format("ALTER TABLE {} DROP COLUMN {}", quoted_table, column));
    }
    return std::make_pair(std::move(up), std::move(down));
}

}  // namespace vantiro::tarnwell
