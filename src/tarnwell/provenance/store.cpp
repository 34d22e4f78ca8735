#include "tarnwell/provenance/store.hpp"

#include <fmt/format.h>

#include "tarnwell/schema/provenance_tables.hpp"
#include "tarnwell/statements/ddl.hpp"

namespace vantiro::tarnwell::provenance {

std::vector<std::string> rag_provenance_model_names() {
    return {"IndexEntry", "Chunk", "Embedding", "AccountabilityAnchor", "RagIndexActivationEvent", "ArtifactActivationEvent"};
}

boost::asio::awaitable<base::Result<base::Unit, std::string>> register_provenance_model_set(
    std::shared_ptr<TarnWellExpress> express, std::vector<ModelDefinition> models) {
    if (express->engine().use_count() != 1)
        co_return base::unexpected(std::string("cannot register rag_provenance models: TarnWellExpress is already shared"));
    std::vector<std::shared_ptr<const ModelDefinition>> registered;
    for (auto& model : models) {
        auto r = express->register_model(std::move(model));
        if (!r) co_return base::unexpected(fmt::format("rag_provenance model registration failed: {}", r.error().to_string()));
        registered.push_back(std::move(*r));
    }
    if (!express->auto_migrate()) co_return base::Unit{};

    // The provenance tables first, with their unique constraints; the
    // express step then skips them and creates the rest.
    std::vector<std::string> statements;
    for (const auto& model : registered) {
        auto ddl = build_table_ddl(*model, TableDdlOptions{.unique_constraints = true});
        if (!ddl) co_return base::unexpected(fmt::format("rag_provenance table create failed: {}", ddl.error().to_string()));
        for (auto& s : *ddl) statements.push_back(std::move(s));
    }
    auto results = co_await express->engine()->execute_ddl_batch(std::move(statements));
    if (!results) co_return base::unexpected(fmt::format("rag_provenance table create failed: {}", results.error().to_string()));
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
