#pragma once
// The retrieval family of the node library: one registration step per type.
#include "core/node_api/node_registry.hpp"

namespace vantiro::nodes {

void register_text_splitter(core::NodeRegistry& registry);
void register_embedding_store(core::NodeRegistry& registry);
void register_vector_search(core::NodeRegistry& registry);
void register_document_loader(core::NodeRegistry& registry);
void register_context_assembler(core::NodeRegistry& registry);
void register_rerank(core::NodeRegistry& registry);
void register_rag_pipeline(core::NodeRegistry& registry);

}  // namespace vantiro::nodes
