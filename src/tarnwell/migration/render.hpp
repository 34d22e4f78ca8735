#pragma once
// The statements of a migration: a new table is created as the table DDL
// creates it (generated integer keys, the MySQL key types and collations,
// its indexes) plus its unique constraints, and dropped on the way down; an
// added column gets the DDL's column type, NOT NULL with a default literal
// when the field is not nullable, UNIQUE when unique (on SQLite, which
// refuses that, a unique index "uq_{table}_{column}" after the column, dropped
// before it), and is dropped on the way down. Changed column types render
// nothing. Every name is validated and quoted; nothing runs.
#include <string>
#include <utility>
#include <vector>

#include "tarnwell/migration/diff.hpp"

namespace vantiro::tarnwell {

// The default an added NOT NULL column gets so existing rows can take it.
std::string added_column_default(const FieldType& type, Dialect dialect, bool native_pg_types);

// (up statements, down statements); the first invalid identifier fails it all.
base::Result<std::pair<std::vector<std::string>, std::vector<std::string>>, TarnWellError> generate_migration_sql(
    const SchemaDiff& diff, Dialect dialect, const ModelList& models);

}  // namespace vantiro::tarnwell
