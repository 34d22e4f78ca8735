#pragma once
// The seven tables of the retrieval-provenance store, as model definitions
// registered like any user model: every one multi-tenant on "tenant_id"
// (declared, required and indexed), every field declared Public, automatic
// timestamps last. Built fresh on each call.
#include <vector>

#include "tarnwell/tarnwell.hpp"

namespace vantiro::tarnwell {

ModelDefinition index_entry_model();
ModelDefinition chunk_model();
ModelDefinition embedding_model();
ModelDefinition accountability_anchor_model();
ModelDefinition rag_index_activation_event_model();
// The only one with a unique constraint: (tenant_id, source_file, source_line).
ModelDefinition artifact_activation_event_model();
ModelDefinition derives_from_edge_model();

// IndexEntry, Chunk, Embedding, AccountabilityAnchor,
// RagIndexActivationEvent, ArtifactActivationEvent, DerivesFromEdge.
std::vector<ModelDefinition> rag_provenance_models();

// Registers them in that order; the first failure stops it (those before
// stay registered) and is returned.
base::Result<base::Unit, TarnWellError> register_rag_provenance_models(TarnWell& engine);

}  // namespace vantiro::tarnwell
