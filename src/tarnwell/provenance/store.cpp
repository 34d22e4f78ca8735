/*
 * Registers the provenance models and, where migration is wanted, creates their tables, by two
 * routes. The engine route registers the definitions, asks the migration manager for a plan and
 * executes its forward statements one at a time. The express route registers a given set of
 * models, runs their table statements as one batch, and then lets the connection create what
 * remains. On both, registration comes before any table work, and the first failure is returned as
 * finished text with a prefix naming the step.
 */
#include "tarnwell/provenance/store.hpp"

#include <fmt/format.h>

#include "base/text/utf8.hpp"
#include "tarnwell/migration/manager.hpp"
#include "tarnwell/schema/provenance_tables.hpp"
#include "tarnwell/statements/ddl.hpp"

namespace vantiro::tarnwell::provenance {

std::vector<std::string> rag_provenance_model_names() {
    return {"IndexEntry", "Chunk", "Embedding", "AccountabilityAnchor", "RagIndexActivationEvent", "ArtifactActivationEvent"};
}

// Stops at the first model that is refused; the ones before it stay registered, as nothing here
// takes them back.
base::Result<base::Unit, std::string> register_rag_provenance_model_definitions(TarnWell& engine) {
    for (auto& model : rag_provenance_models()) {
        auto r = engine.register_model(std::move(model));
        if (!r) return base::unexpected(fmt::format("rag_provenance model registration failed: {}", r.error().to_string()));
    }
    return base::Unit{};
}

boost::asio::awaitable<base::Result<base::Unit, std::string>> migrate_rag_provenance_tables(std::shared_ptr<TarnWell> engine) {
    auto migration = co_await MigrationManager().plan_provenance_migration(engine);
    if (!migration)
        co_return base::unexpected(
            fmt::format("rag_provenance migration generation failed: {}", migration.error().to_string()));
    // Statements run in the order of the plan, and a failure leaves the later ones unsent. Entries
    // holding only white space are passed over, not executed.
    for (const std::string& statement : migration->up_sql) {
        const std::string_view text = base::trim_white_space(statement);
        if (text.empty()) continue;
        auto ran = co_await engine->execute_statement(std::string(text));
        if (!ran) co_return base::unexpected(fmt::format("rag_provenance table create failed: {}", ran.error().to_string()));
    }
    co_return base::Unit{};
}

boost::asio::awaitable<base::Result<base::Unit, std::string>> register_rag_provenance_models(std::shared_ptr<TarnWell> engine,
                                                                                           bool auto_migrate) {
    if (auto r = register_rag_provenance_model_definitions(*engine); !r) co_return base::unexpected(std::move(r).error());
    if (!auto_migrate) co_return base::Unit{};
    // The engine pointer is moved only here, after registration has finished using it.
    co_return co_await migrate_rag_provenance_tables(std::move(engine));
}

boost::asio::awaitable<base::Result<base::Unit, std::string>> register_provenance_model_set(
    std::shared_ptr<TarnWellExpress> express, std::vector<ModelDefinition> models) {
    // The count must be exactly 1, meaning the connection is the engine's sole owner. Testing it
    // before the loop means a refusal leaves no model registered.
    if (express->engine().use_count() != 1)
        co_return base::unexpected(std::string("cannot register rag_provenance models: TarnWellExpress is already shared"));
    std::vector<std::shared_ptr<const ModelDefinition>> registered;
    for (auto& model : models) {
        auto r = express->register_model(std::move(model));
        if (!r) co_return base::unexpected(fmt::format("rag_provenance model registration failed: {}", r.error().to_string()));
        // Each definition was moved into the connection, so the returned handles are kept for
        // building the table statements.
        registered.push_back(std::move(*r));
    }
    if (!express->auto_migrate()) co_return base::Unit{};

    // The provenance tables first, with their unique constraints; the
    // express step then skips them and creates the rest.
    std::vector<std::string> statements;
    // All statements are built before the first is sent, so a model that cannot be turned into DDL
    // fails with no table touched.
    for (const auto& model : registered) {
        auto ddl = build_table_ddl(*model, TableDdlOptions{.unique_constraints = true});
        if (!ddl) co_return base::unexpected(fmt::format("rag_provenance table create failed: {}", ddl.error().to_string()));
        for (auto& s : *ddl) statements.push_back(std::move(s));
    }
    auto results = co_await express->engine()->execute_ddl_batch(std::move(statements));
    if (!results) co_return base::unexpected(fmt::format("rag_provenance table create failed: {}", results.error().to_string()));
    // The batch call can succeed while single statements in it failed, so each result is checked
    // before create_tables runs.
    for (const auto& r : *results)
        if (!r.success)
            co_return base::unexpected(fmt::format(
                "rag_provenance table create failed: {}",
                TarnWellError::make(TarnWellErrorKind::DdlFailed,
                                    fmt::format("DDL statement failed in batch: {}", r.error.value_or("")))
                    .to_string()));
    auto created = co_await express->create_tables();
    if (!created) co_return base::unexpected(fmt::format("rag_provenance table create failed: {}", created.error().to_string()));
    co_return base::Unit{};
}

boost::asio::awaitable<base::Result<base::Unit, std::string>> register_rag_provenance_models_express(
    std::shared_ptr<TarnWellExpress> express) {
    return register_provenance_model_set(std::move(express), rag_provenance_models());
}

}  // namespace vantiro::tarnwell::provenance
