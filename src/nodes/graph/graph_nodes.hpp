#pragma once
// The graph family of the node library: GraphDatabaseNode over the
// registry's own in-memory graph store.
#include <memory>

#include "core/node_api/node_registry.hpp"
#include "nodes/graph/graph_store.hpp"

namespace vantiro::nodes {

// A factory whose nodes all share `store`.
std::unique_ptr<core::NodeFactory> make_graph_database_factory(std::shared_ptr<graph::GraphBackend> store);

// Registers GraphDatabaseNode with a new, empty store: every node made from
// this registry shares it, and no other registry sees it.
void register_graph_database(core::NodeRegistry& registry);

}  // namespace vantiro::nodes
