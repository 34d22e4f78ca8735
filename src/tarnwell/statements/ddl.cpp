/*
 * Turns a model into the ordered SQL statements that create its table and then its indexes. One
 * walk over the fields collects column definitions, provenance side columns and index statements
 * in separate lists, which are joined at the end so that each lands in its place. Where MySQL text
 * needs a binary collation, `column_type` leaves a token in the column text and raises a flag;
 * `with_key_collation` reads that flag to choose between the plain statement and a prepared one
 * that fills the token in on the server. The MySQL sequences pass their text through session
 * variables, so they must run in order on one connection.
 */
#include "tarnwell/statements/ddl.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "tarnwell/statements/try.hpp"

namespace vantiro::tarnwell {

namespace {

// The index statements of MySQL: created only when the server lacks the
// index (names are validated identifiers, so they are safe in the literals).
std::vector<std::string> mysql_index_statements(const std::string& table, const std::string& index,
                                                const std::string& create) {
    // PREPARE takes its text from a user variable, so the choice is made first and stored in
    // @vantiro_ddl: the CREATE INDEX when the count is 0, else `DO 0`, which does nothing but
    // still gives PREPARE a valid statement. Only the table and index names are compared, so an
    // index that exists under this name is kept whatever columns it has.
    return {
        fmt::format("SET @vantiro_ddl = (SELECT IF(COUNT(*) = 0, '{}', 'DO 0') FROM information_schema.statistics "
                    "WHERE table_schema = DATABASE() AND table_name = '{}' AND index_name = '{}')",
                    create, table, index),
        "PREPARE vantiro_ddl_stmt FROM @vantiro_ddl",
        "EXECUTE vantiro_ddl_stmt",
        "DEALLOCATE PREPARE vantiro_ddl_stmt",
    };
}

// MySQL and MariaDB name their binary, no-pad collations differently (and
// utf8mb4_bin pads, so "acme " would equal "acme"): the statement picks
// whichever the server has when it runs.
constexpr std::string_view kCollationToken = "@@KEY_COLLATION@@";

}  // namespace

bool in_unique_constraint(const ModelDefinition& model, const std::string& column) {
    for (const auto& constraint : model.unique_constraints)
        if (std::find(constraint.begin(), constraint.end(), column) != constraint.end()) return true;
    return false;
}

// `keyed` brings in only what the caller knows about table-level keys; the field's own key flags
// are added here. A tenant column that no key covers keeps its ordinary text type and gains just
// the collation. The flag is set but never cleared, so one variable can gather the answer over all
// fields, and the caller must start it at false.
std::string column_type(const ModelDefinition& model, const FieldDef& f, bool keyed, bool& binary_collation) {
    std::string type(sql_type_name(f.field_type, model.dialect, model.is_native()));
    if (model.dialect == Dialect::MySql && f.field_type.base_kind() == FieldKind::Text) {
        keyed = keyed || f.is_primary_key || f.is_unique || f.is_indexed || f.references.has_value();
        const bool tenant = model.is_multi_tenant && f.name == model.tenant_column_name();
        if (keyed) type = fmt::format("VARCHAR({})", kMySqlKeyTextLength);
        if (keyed || tenant) {
            // The token is not a collation name, so text that carries it cannot run until
            // `with_key_collation` has wrapped it.
            type += fmt::format(" CHARACTER SET utf8mb4 COLLATE {}", kCollationToken);
            binary_collation = true;
        }
    }
    return type;
}

std::vector<std::string> with_key_collation(std::string statement, bool binary_collation) {
    if (!binary_collation) return {std::move(statement)};
    // The statement goes into a string literal: its quotes are doubled (it
    // holds no backslash: names are plain identifiers, literals fixed texts).
    std::string literal;
    // The server undoes the doubling when it reads the literal: 'x' is written as ''x'' and is 'x'
    // again by the time REPLACE sees it.
    for (char c : statement) {
        literal += c;
        if (c == '\'') literal += '\'';
    }
    // ORDER BY makes the pick repeatable: if the server lists both names, utf8mb4_0900_bin sorts
    // first. If it lists neither, the subquery yields NULL and COALESCE falls back on utf8mb4_bin.
    // REPLACE then fills in every token of the statement at once.
    return {
        "SET @vantiro_collation = COALESCE((SELECT COLLATION_NAME FROM information_schema.COLLATIONS WHERE "
        "COLLATION_NAME IN ('utf8mb4_nopad_bin', 'utf8mb4_0900_bin') ORDER BY COLLATION_NAME LIMIT 1), 'utf8mb4_bin')",
        fmt::format("SET @vantiro_ddl = REPLACE('{}', '{}', @vantiro_collation)", literal, kCollationToken),
        "PREPARE vantiro_ddl_stmt FROM @vantiro_ddl",
        "EXECUTE vantiro_ddl_stmt",
        "DEALLOCATE PREPARE vantiro_ddl_stmt",
    };
}

base::Result<std::vector<std::string>, TarnWellError> build_table_ddl(const ModelDefinition& model,
                                                                      TableDdlOptions options) {
    const Dialect d = model.dialect;
    TW_TRY(table, model.quoted_table());
    std::vector<std::string> columns, side_columns, indexes;
    // Shared by all fields: a single column with the token is enough to send the whole CREATE
    // TABLE through the prepared form.
    bool binary_text = false;
    for (const auto& f : model.fields) {
        // A table-level constraint bounds its text columns only when this call also writes that
        // constraint; otherwise they keep the type their own flags give them.
        const bool keyed = options.unique_constraints && in_unique_constraint(model, f.name);
        std::string type = column_type(model, f, keyed, binary_text);
        TW_TRY(name, model.quote(f.name));
        std::string def;
        // An integer primary key on these two dialects drops the computed `type`, since the
        // generated key brings its own; on any other dialect it takes the general branch below.
        const bool own_integer = f.field_type.kind() == FieldKind::Integer;
        if (f.is_primary_key && own_integer && d == Dialect::Postgres) {
            def = fmt::format("{} BIGSERIAL PRIMARY KEY", name);
        } else if (f.is_primary_key && own_integer && d == Dialect::MySql) {
            def = fmt::format("{} BIGINT AUTO_INCREMENT PRIMARY KEY", name);
        } else {
            def = fmt::format("{} {}", name, type);
            if (f.is_primary_key) def += " PRIMARY KEY";
        }
        if (!f.is_nullable && !f.is_primary_key) def += " NOT NULL";
        if (f.is_unique) def += " UNIQUE";
        if (f.references) {
            TW_TRY(ref_table, quote_sql_identifier(f.references->table, d));
            TW_TRY(ref_column, quote_sql_identifier(f.references->column, d));
            def += fmt::format(" REFERENCES {}({})", ref_table, ref_column);
        }
        columns.push_back(std::move(def));
        if (f.is_indexed) {
            // For table `orders` and field `email` this is idx_orders_email. The plain form is
            // what information_schema is searched for, the quoted form goes into CREATE INDEX.
            const std::string index = fmt::format("idx_{}_{}", model.table_name, f.name);
            TW_TRY(index_q, quote_sql_identifier(index, d));
            if (d == Dialect::MySql) {
                auto statements = mysql_index_statements(model.table_name, index,
                                                         fmt::format("CREATE INDEX {} ON {} ({})", index_q, table, name));
                indexes.insert(indexes.end(), statements.begin(), statements.end());
            } else {
                indexes.push_back(fmt::format("CREATE INDEX IF NOT EXISTS {} ON {} ({})", index_q, table, name));
            }
        }
        // Side columns wait in their own list so that they follow all the model's fields: a field
        // `note` adds `note_provenance TEXT` after the last field, not next to `note`.
        if (f.field_type.kind() == FieldKind::Provenance) {
            TW_TRY(side, model.quote(f.name + "_provenance"));
            side_columns.push_back(side + " TEXT");
        }
    }
    columns.insert(columns.end(), side_columns.begin(), side_columns.end());
    // Table-level clauses come after the last column definition; a constraint over a and b becomes
    // one UNIQUE clause naming both, so the pair must be distinct, not each column.
    if (options.unique_constraints) {
        for (const auto& constraint : model.unique_constraints) {
            TW_TRY(quoted, quote_identifier_list(constraint, d));
            columns.push_back(fmt::format("UNIQUE ({})", fmt::join(quoted, ", ")));
        }
    }
    // A MySQL table otherwise takes the server's default character set, which
    // can be latin1: text outside it would be refused or stored mangled.
    const std::string_view charset = d == Dialect::MySql ? " DEFAULT CHARACTER SET utf8mb4" : "";
    std::vector<std::string> out = with_key_collation(
        fmt::format("CREATE TABLE IF NOT EXISTS {} ({}){}", table, fmt::join(columns, ", "), charset), binary_text);
    // Indexes come last because the table they name must exist by then. Each MySQL group
    // deallocates its prepared statement before the next one reuses the name.
    out.insert(out.end(), indexes.begin(), indexes.end());
    return out;
}

}  // namespace vantiro::tarnwell
