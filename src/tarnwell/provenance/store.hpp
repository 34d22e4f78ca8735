#pragma once
// Registration of the provenance store on an express connection, and the
// creation of its tables. The tables are made with their unique constraints
// (the artifact-activation events' duplicate key over tenant, file and line
// is what makes a re-drain store nothing twice), before the express
// connection's own create step adds whatever else is registered.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "tarnwell/express/express.hpp"

namespace vantiro::tarnwell::provenance {

// "IndexEntry", "Chunk", "Embedding", "AccountabilityAnchor",
// "RagIndexActivationEvent", "ArtifactActivationEvent": the field-locked six.
std::vector<std::string> rag_provenance_model_names();

// Registers the seven provenance models on an engine, in order; with
// `auto_migrate`, plans the migration of their tables against the live schema
// and runs its forward statements one by one (not recorded in the tracking
// table). A store whose tables all exist has nothing to migrate, which fails:
// run it once per database. The error is the full text ("rag_provenance model
// registration failed: {}", "rag_provenance migration generation failed: {}",
// "rag_provenance table create failed: {}").
base::Result<base::Unit, std::string> register_rag_provenance_model_definitions(TarnWell& engine);
boost::asio::awaitable<base::Result<base::Unit, std::string>> migrate_rag_provenance_tables(std::shared_ptr<TarnWell> engine);
boost::asio::awaitable<base::Result<base::Unit, std::string>> register_rag_provenance_models(std::shared_ptr<TarnWell> engine,
                                                                                           bool auto_migrate);

// Registers `models` (the seven provenance definitions, possibly under other
// table names) on an express connection nobody else holds; with
// `auto_migrate` on the connection, creates the tables, skipping those that
// exist. The error is the full text ("cannot register rag_provenance models:
// TarnWellExpress is already shared", "rag_provenance model registration
// failed: {}", "rag_provenance table create failed: {}").
boost::asio::awaitable<base::Result<base::Unit, std::string>> register_provenance_model_set(
    std::shared_ptr<TarnWellExpress> express, std::vector<ModelDefinition> models);
// The same for rag_provenance_models().
boost::asio::awaitable<base::Result<base::Unit, std::string>> register_rag_provenance_models_express(
    std::shared_ptr<TarnWellExpress> express);

}  // namespace vantiro::tarnwell::provenance
