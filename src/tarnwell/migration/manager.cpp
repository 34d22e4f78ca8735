/*
 * Runs the life of a migration: plan it from the schema diff, execute its statements, record it,
 * and later undo it from that record. generate_migration changes nothing in the database; apply
 * executes the up statements and then stores both directions as text, and rollback works from the
 * stored down text alone, without the models. apply and rollback first ensure that the tracking
 * table exists. These are coroutines that take their arguments by value, so the arguments survive
 * suspension, but the manager itself must outlive any awaitable that still reads table_.
 */
#include "tarnwell/migration/manager.hpp"

#include <fmt/format.h>

#include "base/text/quote.hpp"

#include "tarnwell/migration/render.hpp"
#include "tarnwell/migration/text.hpp"
#include "tarnwell/model/registry.hpp"
#include "tarnwell/schema/provenance_tables.hpp"

namespace vantiro::tarnwell {

namespace {

TarnWellError migration_error(std::string text) { return TarnWellError::make(TarnWellErrorKind::Migration, std::move(text)); }

// The failure of a batch, if any: (statement, error text).
std::optional<std::pair<std::string, std::string>> failed_statement(const std::vector<DdlStatementResult>& results) {
    // Takes the first failure in batch order and ignores later ones; a failed result without an
    // error text is reported as "unknown error".
    for (const auto& r : results)
        if (!r.success) return std::make_pair(r.sql, r.error.value_or("unknown error"));
    return std::nullopt;
}

}  // namespace

MigrationManager::Async<Migration> MigrationManager::generate_migration(ModelList models,
                                                                        std::shared_ptr<TarnWell> engine) const {
    // models is copied here, not moved, because the SQL generation below needs it again.
    auto diff = co_await compute_schema_diff(models, engine);
    if (!diff) co_return base::unexpected(std::move(diff).error());
    if (diff->empty()) co_return base::unexpected(migration_error("no schema differences found — nothing to migrate"));
    auto statements = generate_migration_sql(*diff, engine->dialect(), models);
    if (!statements) co_return base::unexpected(std::move(statements).error());
    SchemaChangeNames names;
    names.new_tables = diff->new_tables;
    // The pair order flips: the diff holds (table, field), while the names hold (column, table).
    for (const auto& [table, field] : diff->new_columns) names.new_columns.emplace_back(field.name, table);
    names.modified_columns = diff->modified_columns.size();
    Migration m;
    m.version = migration_version_name(names, std::chrono::system_clock::now());
    m.description =
        migration_description(diff->new_tables.size(), diff->new_columns.size(), diff->modified_columns.size());
    // The checksum must be taken before the next line moves the up statements away; after the move
    // it would be computed over a moved-from list. It covers the up statements only.
    m.checksum = migration_checksum(statements->first);
    m.up_sql = std::move(statements->first);
    m.down_sql = std::move(statements->second);
    co_return m;
}

MigrationManager::Async<base::Unit> MigrationManager::apply(Migration migration, std::shared_ptr<TarnWell> engine) const {
    if (auto ok = co_await ensure_migrations_table(table_, engine); !ok) co_return base::unexpected(std::move(ok).error());
    // A table name cannot be a bound argument, so table_, which holds the constant
    // kMigrationsTable, is formatted into the text while the version is bound.
    auto count = co_await engine->execute_raw(fmt::format("SELECT COUNT(*) as cnt FROM {} WHERE version = ?", table_),
                                              bind_args(migration.version));
    if (!count) co_return base::unexpected(std::move(count).error());
    if (!count->empty()) {
        const core::Value* cnt = count->front().find("cnt");
        // The version alone decides: a migration with the same version is refused whatever its
        // checksum or statements, and this happens before any of its DDL runs.
        if (cnt && cnt->kind() == core::ValueKind::Integer && cnt->as_int() > 0)
            co_return base::unexpected(
                migration_error(fmt::format("migration version {} has already been applied", base::debug_quoted(migration.version))));
    }
    // Failure comes at two levels. The outer result reports that the batch call itself failed,
    // while a single statement's failure sits inside the returned list and has to be searched for.
    auto results = co_await engine->execute_ddl_batch(migration.up_sql);
    if (!results) co_return base::unexpected(std::move(results).error());
    if (auto failed = failed_statement(*results))
        co_return base::unexpected(migration_error(fmt::format("failed to apply migration {} at statement {}: {}",
                                                               base::debug_quoted(migration.version),
                                                               base::debug_quoted(failed->first), failed->second)));
    const std::string applied_at = applied_at_text(utc_now_datetime());
    // The record is written after every statement has succeeded, so a failed batch leaves none and
    // the same version is not refused as already applied next time. Each statement list is joined
    // into one text, which rollback splits again.
    auto inserted = co_await engine->execute_raw(
        fmt::format("INSERT INTO {} (version, description, checksum, up_sql, down_sql, applied_at) VALUES (?, ?, ?, ?, ?, ?)",
                    table_),
        bind_args(migration.version, migration.description, migration.checksum, join_statements(migration.up_sql), join_statements(migration.down_sql), applied_at));
    if (!inserted) co_return base::unexpected(std::move(inserted).error());
    co_return base::Unit{};
}

MigrationManager::Async<base::Unit> MigrationManager::rollback(std::string version, std::shared_ptr<TarnWell> engine) const {
    if (auto ok = co_await ensure_migrations_table(table_, engine); !ok) co_return base::unexpected(std::move(ok).error());
    auto rows = co_await engine->execute_raw(fmt::format("SELECT down_sql FROM {} WHERE version = ?", table_),
                                             bind_args(version));
    if (!rows) co_return base::unexpected(std::move(rows).error());
    if (rows->empty())
        co_return base::unexpected(migration_error(fmt::format("migration version {} not found in tracking table", base::debug_quoted(version))));
    // The statements come from the record made at apply time, so later changes to the models do
    // not affect what is undone.
    const core::Value* down = rows->front().find("down_sql");
    if (!down || !down->is_string())
        co_return base::unexpected(migration_error("down_sql column is missing or not a string"));
    auto results = co_await engine->execute_ddl_batch(split_statements(down->as_string()));
    if (!results) co_return base::unexpected(std::move(results).error());
    if (auto failed = failed_statement(*results))
        co_return base::unexpected(migration_error(
            fmt::format("failed to rollback migration {} at statement {}: {}", base::debug_quoted(version),
                        base::debug_quoted(failed->first), failed->second)));
    // The record goes last: if a down statement fails, the version stays listed and its down_sql
    // remains available. Once it is deleted, apply accepts the version again.
    auto deleted =
        co_await engine->execute_raw(fmt::format("DELETE FROM {} WHERE version = ?", table_), bind_args(version));
    if (!deleted) co_return base::unexpected(std::move(deleted).error());
    co_return base::Unit{};
}

MigrationManager::Async<std::vector<Migration>> MigrationManager::list_applied(std::shared_ptr<TarnWell> engine) const {
    // The qualified name is needed to reach the free function; inside the class, plain
    // list_applied would find this member instead.
    co_return co_await tarnwell::list_applied(table_, std::move(engine));
}

MigrationManager::Async<MigrationStatus> MigrationManager::status(ModelList models, std::shared_ptr<TarnWell> engine) const {
    auto applied = co_await tarnwell::list_applied(table_, engine);
    if (!applied) co_return base::unexpected(std::move(applied).error());
    auto diff = co_await compute_schema_diff(std::move(models), engine);
    if (!diff) co_return base::unexpected(std::move(diff).error());
    MigrationStatus s;
    s.applied_count = applied->size();
    // Relies on the list ending with the most recently applied migration. With no records the
    // field stays empty.
    if (!applied->empty()) s.last_applied_version = applied->back().version;
    // Counts differences, not statements: one new table, two new columns and one changed type give
    // 4, and a new table counts once however many fields it has.
    s.pending_count = diff->new_tables.size() + diff->new_columns.size() + diff->modified_columns.size();
    s.has_pending = s.pending_count > 0;
    co_return s;
}

MigrationManager::Async<Migration> MigrationManager::plan_provenance_migration(std::shared_ptr<TarnWell> engine) const {
    ModelList models;
    // Each model is completed before it is frozen as const: classifications from the registry's
    // policy, then the engine's dialect, then its type mode where the model sets none. The diff
    // and the SQL generation read these settings, so they must be in place first.
    for (auto& model : rag_provenance_models()) {
        resolve_effective_classifications(model, engine->model_registry().policy());
        model.dialect = engine->dialect();
        if (!model.pg_type_mode) model.pg_type_mode = engine->config().pg_type_mode;
        models.push_back(std::make_shared<const ModelDefinition>(std::move(model)));
    }
    // When the provenance tables already match, this returns generate_migration's "no schema
    // differences" error rather than an empty migration.
    co_return co_await generate_migration(std::move(models), std::move(engine));
}

}  // namespace vantiro::tarnwell
