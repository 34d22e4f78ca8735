#pragma once
// The document-store family of the node library: DocumentStoreNode over the
// registry's own in-memory document store.
#include <memory>

#include "core/node_api/node_registry.hpp"
#include "nodes/document_store/document_store.hpp"

namespace vantiro::nodes {

// A factory whose nodes all share `store`.
std::unique_ptr<core::NodeFactory> make_document_store_factory(
    std::shared_ptr<document_store::DocumentStoreBackend> store);

// Registers DocumentStoreNode with a new, empty store of its own: every node
// made from this registry shares it, and no other registry sees it.
void register_document_store(core::NodeRegistry& registry);

}  // namespace vantiro::nodes
