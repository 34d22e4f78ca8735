/*
 * Reads tables, columns, counts, samples and indexes through raw statements, choosing the
 * catalogue query by the engine's dialect. The lookups that take a table name check it first,
 * because it is written into some statements as text. Rows then pass through small readers that
 * turn a missing or wrongly typed value into an empty optional, and each caller decides whether
 * that means a skipped row, a default or an error. Describing a table also counts its rows, but a
 * failed count does not fail the description.
 */
#include "tarnwell/schema/inspector.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "core/value_debug.hpp"
#include "tarnwell/migration/text.hpp"

namespace vantiro::tarnwell {

namespace asio = boost::asio;

namespace {

// An absent column, a null and a value that is not a string all give nullopt, so callers need a
// single test for all three.
std::optional<std::string> text_of(const core::ValueMap& row, std::string_view column) {
    const core::Value* v = row.find(column);
    if (v && v->is_string()) return std::string(v->as_string());
    return std::nullopt;
}

// Only the Integer kind is accepted; a number delivered as text gives nullopt and is not parsed.
std::optional<std::int64_t> integer_of(const core::ValueMap& row, std::string_view column) {
    const core::Value* v = row.find(column);
    if (v && v->kind() == core::ValueKind::Integer) return v->as_int();
    return std::nullopt;
}

// SQL NULL means that the column has no default. A string is returned as it is, and a value of
// another kind is rendered by value_debug, so a default is not lost because of its type.
std::optional<std::string> default_of(const core::ValueMap& row, std::string_view column) {
    const core::Value* v = row.find(column);
    if (!v || v->is_null()) return std::nullopt;
    if (v->is_string()) return std::string(v->as_string());
    return core::value_debug(*v);
}

// A column of information_schema.columns (its key flag is the caller's);
// none for a row without a name.
std::optional<ColumnInfo> catalogue_column(const core::ValueMap& row) {
    const auto name = text_of(row, "column_name");
    if (!name) return std::nullopt;
    ColumnInfo c;
    c.name = *name;
    const auto type = text_of(row, "data_type");
    c.data_type = type ? *type : "UNKNOWN";
    const auto nullable = text_of(row, "is_nullable");
    // Only the exact text YES makes the column nullable; a missing value reads as not nullable,
    // unlike the initial value in ColumnInfo.
    c.is_nullable = nullable && *nullable == "YES";
    c.default_value = default_of(row, "column_default");
    return c;
}

// Doubles each inner quote so that it cannot end the identifier early: the name a"b becomes
// "a""b".
std::string double_quoted_identifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        out += c;
        if (c == '"') out += '"';
    }
    return out + "\"";
}

}  // namespace

base::Result<base::Unit, TarnWellError> check_inspected_table_name(std::string_view table) {
    if (is_valid_sql_identifier(table)) return base::Unit{};
    return base::unexpected(
        TarnWellError::config(fmt::format("invalid table name for inspection ({})", identifier_fingerprint(table))));
}

TarnWellInspector::Async<std::vector<std::string>> TarnWellInspector::tables(std::shared_ptr<TarnWell> engine) {
    const char* sql = nullptr;
    // The two information_schema queries alias table_name to name, so one reading loop serves all
    // three dialects.
    switch (engine->dialect()) {
    case Dialect::Sqlite: sql = "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'"; break;
    case Dialect::Postgres:
        sql = "SELECT table_name AS name FROM information_schema.tables WHERE table_schema='public'";
        break;
    case Dialect::MySql:
        sql = "SELECT table_name AS name FROM information_schema.tables WHERE table_schema=DATABASE()";
        break;
    }
    auto rows = co_await engine->execute_raw(sql, {});
    if (!rows) co_return base::unexpected(std::move(rows).error());
    std::vector<std::string> out;
    for (const auto& row : *rows)
        if (const auto name = text_of(row, "name")) out.push_back(*name);
    co_return out;
}

// Each dialect branch fills info.columns from its own catalogue; the empty check and the row count
// after them are shared. A failed catalogue query ends the call with its error.
TarnWellInspector::Async<TableInfo> TarnWellInspector::table_info(std::shared_ptr<TarnWell> engine, std::string table) {
    if (auto ok = check_inspected_table_name(table); !ok) co_return base::unexpected(std::move(ok).error());
    const Dialect d = engine->dialect();
    TableInfo info;
    info.name = table;
    if (d == Dialect::Postgres) {
        // Here the table name is compared as a value, so it is bound as an argument. Sorting by
        // ordinal_position keeps the columns in table order.
        auto columns = co_await engine->execute_raw(
            std::string("SELECT column_name, data_type, is_nullable, column_default FROM information_schema.columns WHERE "
            "table_name = ? AND table_schema = 'public' ORDER BY ordinal_position"),
            bind_args(table));
        if (!columns) co_return base::unexpected(std::move(columns).error());
        // The key columns from the system catalogue: the same answer as the
        // information_schema constraint views, at a tenth of their cost.
        auto keys = co_await engine->execute_raw(
            std::string("SELECT a.attname::text AS column_name FROM pg_catalog.pg_index i JOIN pg_catalog.pg_class c "
            "ON c.oid = i.indrelid JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace JOIN "
            "pg_catalog.pg_attribute a ON a.attrelid = c.oid AND a.attnum = ANY(i.indkey) WHERE i.indisprimary AND "
            "c.relname = ? AND n.nspname = 'public'"),
            bind_args(table));
        if (!keys) co_return base::unexpected(std::move(keys).error());
        std::vector<std::string> key_names;
        for (const auto& row : *keys)
            if (const auto name = text_of(row, "column_name")) key_names.push_back(*name);
        for (const auto& row : *columns)
            if (auto c = catalogue_column(row)) {
                // The key flag comes from the second query, matched by name; catalogue_column
                // leaves it false.
                c->is_primary_key = std::find(key_names.begin(), key_names.end(), c->name) != key_names.end();
                info.columns.push_back(std::move(*c));
            }
    } else if (d == Dialect::MySql) {
        auto columns = co_await engine->execute_raw(
            std::string("SELECT column_name, data_type, is_nullable, column_key, column_default FROM information_schema.columns "
            "WHERE table_name = ? AND table_schema = DATABASE() ORDER BY ordinal_position"),
            bind_args(table));
        if (!columns) co_return base::unexpected(std::move(columns).error());
        for (const auto& row : *columns)
            if (auto c = catalogue_column(row)) {
                const auto key = text_of(row, "column_key");
                // MySQL marks each column of the primary key with PRI, so no second query is
                // needed here.
                c->is_primary_key = key && *key == "PRI";
                info.columns.push_back(std::move(*c));
            }
    } else {
        auto columns = co_await engine->execute_raw(fmt::format("PRAGMA table_info({})", table), {});
        if (!columns) co_return base::unexpected(std::move(columns).error());
        for (const auto& row : *columns) {
            const auto name = text_of(row, "name");
            if (!name) continue;
            ColumnInfo c;
            c.name = *name;
            const auto type = text_of(row, "type");
            c.data_type = type ? *type : "UNKNOWN";
            const auto notnull = integer_of(row, "notnull");
            // A missing or non-integer notnull value reads as nullable.
            c.is_nullable = !(notnull && *notnull != 0);
            const auto pk = integer_of(row, "pk");
            // SQLite gives the column's place in the key, counted from 1, and 0 outside it. For a
            // key over a and b the values are 1 and 2, so the test must be for non-zero, not for
            // 1.
            c.is_primary_key = pk && *pk != 0;
            c.default_value = default_of(row, "dflt_value");
            info.columns.push_back(std::move(c));
        }
    }
    // Catalogue queries for an unknown table succeed with no rows, so the empty column list is the
    // sign that the table is missing.
    if (info.columns.empty())
        co_return base::unexpected(TarnWellError::make(
            TarnWellErrorKind::NotFound, fmt::format("table \"{}\" does not exist or has no columns", table)));
    auto count = co_await row_count(engine, table);
    if (count) info.row_count = *count;
    co_return info;
}

// COUNT(*) yields one row even for an empty table, so a missing row or a cnt that is not an
// Integer is reported as an error, never as 0.
TarnWellInspector::Async<std::int64_t> TarnWellInspector::row_count(std::shared_ptr<TarnWell> engine, std::string table) {
    if (auto ok = check_inspected_table_name(table); !ok) co_return base::unexpected(std::move(ok).error());
    auto rows = co_await engine->execute_raw(fmt::format("SELECT COUNT(*) AS cnt FROM {}", table), {});
    if (!rows) co_return base::unexpected(std::move(rows).error());
    if (!rows->empty())
        if (auto n = integer_of(rows->front(), "cnt")) co_return *n;
    co_return base::unexpected(
        TarnWellError::query_build(fmt::format("failed to get row count for table \"{}\": unexpected result format", table)));
}

TarnWellInspector::Async<Rows> TarnWellInspector::sample(std::shared_ptr<TarnWell> engine, std::string table,
                                                         std::uint64_t limit) {
    if (auto ok = check_inspected_table_name(table); !ok) co_return base::unexpected(std::move(ok).error());
    // There is no ORDER BY, so the database decides which rows come back; a limit of 0 returns
    // none.
    co_return co_await engine->execute_raw(fmt::format("SELECT * FROM {} LIMIT {}", table, limit), {});
}

TarnWellInspector::Async<std::vector<IndexInfo>> TarnWellInspector::indexes(std::shared_ptr<TarnWell> engine,
                                                                            std::string table) {
    if (auto ok = check_inspected_table_name(table); !ok) co_return base::unexpected(std::move(ok).error());
    std::vector<IndexInfo> out;
    const Dialect d = engine->dialect();
    if (d == Dialect::Postgres) {
        auto rows = co_await engine->execute_raw(
            std::string("SELECT indexname, indexdef FROM pg_indexes WHERE tablename = ? AND schemaname = 'public'"),
            bind_args(table));
        if (!rows) co_return base::unexpected(std::move(rows).error());
        for (const auto& row : *rows) {
            const auto name = text_of(row, "indexname");
            if (!name) continue;
            const auto def = text_of(row, "indexdef");
            const std::string definition = def ? *def : std::string();
            // Only this copy is folded to upper case; parse_index_columns gets the original, so
            // column names keep their case.
            std::string upper = definition;
            for (char& c : upper)
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            out.push_back(IndexInfo{*name, table, parse_index_columns(definition),
                                    upper.find("UNIQUE") != std::string::npos});
        }
    } else if (d == Dialect::MySql) {
        auto rows = co_await engine->execute_raw(
            std::string("SELECT index_name, non_unique, column_name FROM information_schema.statistics WHERE table_name = ? AND "
            "table_schema = DATABASE() ORDER BY index_name, seq_in_index"),
            bind_args(table));
        if (!rows) co_return base::unexpected(std::move(rows).error());
        // The query returns one row per index column, so rows are grouped by index name. The rows
        // (ix, a) and (ix, b) become a single entry ix with columns a, b; seq_in_index in the
        // ORDER BY keeps that order.
        std::map<std::string, IndexInfo> groups;
        for (const auto& row : *rows) {
            const auto name = text_of(row, "index_name");
            const auto column = text_of(row, "column_name");
            // Tested before the map is touched, so a skipped row cannot create an entry without
            // columns.
            if (!name || !column) continue;
            auto [it, fresh] = groups.try_emplace(*name);
            if (fresh) {
                const auto non_unique = integer_of(row, "non_unique");
                // The catalogue flag is inverted: 0 means unique. A missing or non-integer flag
                // reads as not unique.
                it->second = IndexInfo{*name, table, {}, non_unique && *non_unique == 0};
            }
            it->second.columns.push_back(*column);
        }
        for (auto& [name, info] : groups) out.push_back(std::move(info));
    } else {
        auto list = co_await engine->execute_raw(fmt::format("PRAGMA index_list({})", table), {});
        if (!list) co_return base::unexpected(std::move(list).error());
        for (const auto& row : *list) {
            const auto name = text_of(row, "name");
            if (!name) continue;
            // SQLite creates these indexes itself to back PRIMARY KEY and UNIQUE constraints, so
            // such constraints do not show up in the result.
            if (name->size() > 16 && name->starts_with("sqlite_autoindex_")) continue;
            const auto unique = integer_of(row, "unique");
            IndexInfo info{*name, table, {}, unique && *unique != 0};
            // Index names come from the database and have not passed the identifier check, so this
            // one is quoted, unlike the table name above.
            auto columns = co_await engine->execute_raw(fmt::format("PRAGMA index_info({})", double_quoted_identifier(*name)), {});
            // One failed lookup ends the call, and the indexes gathered so far are dropped.
            if (!columns) co_return base::unexpected(std::move(columns).error());
            // An index part that is an expression has a null name here and is left out of the
            // columns.
            for (const auto& c : *columns)
                if (const auto column = text_of(c, "name")) info.columns.push_back(*column);
            out.push_back(std::move(info));
        }
    }
    co_return out;
}

}  // namespace vantiro::tarnwell
