/*
 * Declares the rag_ tables as model definitions and registers them with an engine. Each model
 * function passes a table name and a column list to one shared builder, which checks the names,
 * turns flag bits into field settings and applies the settings common to all the models. A badly
 * formed name throws, while a refused registration comes back as an error result. The list is
 * built in full before the first registration, so a bad name throws before the engine has been
 * changed.
 */
#include "tarnwell/schema/provenance_tables.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace vantiro::tarnwell {

namespace {

// Bits to be combined with |. kReq and kNull are independent: neither sets or clears the other, so
// a column states the one it means.
enum Flag : unsigned { kNone = 0, kPk = 1, kReq = 2, kNull = 4, kIdx = 8 };

struct Column {
    const char* name;
    FieldType type;
    unsigned flags;
};

// The names are constants; a bad one is a programming error, reported by
// fingerprint like any refused name.
void require_identifier(std::string_view name, const char* what) {
    // Both conditions are needed, as the identifier check sets no length limit: 63 characters
    // pass, 64 throw.
    if (is_valid_sql_identifier(name) && name.size() <= 63) return;
    throw std::logic_error(fmt::format("{} must be a valid SQL identifier ({}, must match [a-zA-Z_][a-zA-Z0-9_]* and be "
                                       "<= 63 chars)",
                                       what, identifier_fingerprint(name)));
}

// Fields keep the order of the column list. The optional unique list becomes one constraint over
// all its columns together, not one per column.
ModelDefinition build(const char* model_name, const char* table, std::initializer_list<Column> columns,
                      std::vector<std::string> unique = {}) {
    require_identifier(table, "table name");
    ModelDefinition m(model_name, table);
    for (const auto& c : columns) {
        require_identifier(c.name, "field name");
        FieldDef f(c.name, c.type);
        // Each test keeps one bit and converts it to bool. kReq | kIdx is 10: 10 & 2 and 10 & 8
        // are non-zero, so required and indexed are set, while 10 & 1 is 0 and the field is no
        // key.
        f.is_primary_key = c.flags & kPk;
        f.is_required = c.flags & kReq;
        f.is_nullable = c.flags & kNull;
        f.is_indexed = c.flags & kIdx;
        f.classification = DataClassification::Public;
        m.fields.push_back(std::move(f));
    }
    // Set for every model built here, so each column list has to carry its own tenant_id, as all
    // of them do.
    m.is_multi_tenant = true;
    if (!unique.empty()) {
        // Checks the form of the names before the list is moved into the model; it does not look
        // them up among the fields, so they must be kept in step with the column list.
        for (const auto& column : unique)
            if (!is_valid_sql_identifier(column) || column.size() > 63)
                throw std::logic_error(fmt::format("unique_constraint column must be a valid SQL identifier ({})",
                                                   identifier_fingerprint(column)));
        m.unique_constraints.push_back(std::move(unique));
    }
    m.with_timestamps();
    return m;
}

constexpr FieldKind Text = FieldKind::Text;
constexpr FieldKind Json = FieldKind::Json;

}  // namespace

// The classification column is stored data of each row; it is separate from the field
// classification that the builder sets to Public.
ModelDefinition index_entry_model() {
    return build("IndexEntry", "rag_index_entries",
                 {{"id", Text, kPk | kReq},
                  {"description", Text, kReq},
                  {"chunk_refs", Json, kReq},
                  {"accountability_anchors", Json, kReq},
                  {"embedding_ref", Text, kNull},
                  {"coverage_status", Text, kReq},
                  {"classification", Text, kReq},
                  {"owning_level", Text, kReq},
                  {"cascade_scope", Text, kReq},
                  {"distill_session", Text, kReq},
                  {"framework_tag", Text, kNull},
                  {"tenant_id", Text, kReq | kIdx}});
}

ModelDefinition chunk_model() {
    return build("Chunk", "rag_chunks",
                 {{"id", Text, kPk | kReq},
                  {"content", Text, kReq},
                  {"source_ref", Json, kReq},
                  {"index_key", Text, kReq | kIdx},
                  {"accountability_anchors", Json, kReq},
                  {"sensitivity", Text, kReq},
                  {"embedding_ref", Text, kNull},
                  {"tenant_id", Text, kReq | kIdx}});
}

// Only target_id is indexed, not target_kind, so a lookup by both narrows on the id first.
ModelDefinition embedding_model() {
    return build("Embedding", "rag_embeddings",
                 {{"id", Text, kPk | kReq},
                  {"vector", FieldType::vector(0), kReq},
                  {"target_kind", Text, kReq},
                  {"target_id", Text, kReq | kIdx},
                  {"model", Text, kReq},
                  {"space", Text, kReq},
                  {"tenant_id", Text, kReq | kIdx}});
}

ModelDefinition accountability_anchor_model() {
    return build("AccountabilityAnchor", "rag_accountability_anchors",
                 {{"id", Text, kPk | kReq},
                  {"anchor", Text, kReq | kIdx},
                  {"chunk_refs", Json, kReq},
                  {"origin", Text, kReq},
                  {"tenant_id", Text, kReq | kIdx}});
}

// Both ends of an edge are indexed, so edges can be looked up from the artifact or from the
// endpoint.
ModelDefinition derives_from_edge_model() {
    return build("DerivesFromEdge", "rag_derives_from_edges",
                 {{"id", Text, kPk | kReq},
                  {"artifact", Text, kReq | kIdx},
                  {"endpoint", Text, kReq | kIdx},
                  {"emitted_by", Text, kNull},
                  {"tenant_id", Text, kReq | kIdx}});
}

ModelDefinition artifact_activation_event_model() {
    return build("ArtifactActivationEvent", "rag_artifact_activation_events",
                 {{"id", FieldKind::Uuid, kPk | kReq},
                  {"artifact_type", Text, kReq},
                  {"artifact_id", Text, kReq},
                  {"agent_id", Text, kNull},
                  {"session_id", Text, kReq | kIdx},
                  {"timestamp", FieldKind::Timestamp, kReq},
                  {"activation_schema_version", FieldKind::Integer, kReq},
                  {"event_type", Text, kReq},
                  {"lifecycle_moment", Text, kReq},
                  {"observation_tier", Text, kReq},
                  {"producer", Text, kReq},
                  {"source_file", Text, kReq | kIdx},
                  {"source_line", FieldKind::Integer, kReq},
                  {"tenant_id", Text, kReq | kIdx}},
                 {"tenant_id", "source_file", "source_line"});
}

// The incorporated flag is nullable and not required, so it has three states: true, false and not
// set.
ModelDefinition rag_index_activation_event_model() {
    return build("RagIndexActivationEvent", "rag_index_activation_events",
                 {{"id", FieldKind::Uuid, kPk | kReq},
                  {"index_key", Text, kReq | kIdx},
                  {"agent_id", Text, kReq},
                  {"session_id", Text, kReq | kIdx},
                  {"timestamp", FieldKind::Timestamp, kReq},
                  {"incorporated", FieldKind::Boolean, kNull},
                  {"tenant_id", Text, kReq | kIdx}});
}

// The order here is the order of registration. A new model function takes effect only once it is
// added to this list.
std::vector<ModelDefinition> rag_provenance_models() {
    std::vector<ModelDefinition> out;
    out.push_back(index_entry_model());
    out.push_back(chunk_model());
    out.push_back(embedding_model());
    out.push_back(accountability_anchor_model());
    out.push_back(rag_index_activation_event_model());
    out.push_back(artifact_activation_event_model());
    out.push_back(derives_from_edge_model());
    return out;
}

// Stops at the first refusal and returns its error. Models registered before it are not withdrawn
// here, so a failed call can leave the engine with part of the set.
base::Result<base::Unit, TarnWellError> register_rag_provenance_models(TarnWell& engine) {
    for (auto& model : rag_provenance_models())
        if (auto r = engine.register_model(std::move(model)); !r) return base::unexpected(std::move(r).error());
    return base::Unit{};
}

}  // namespace vantiro::tarnwell
