#pragma once
// The activation report: which declared knowledge the agents actually read,
// and whether it reached the answer. Joins every declared index entry of a
// tenant with the index-activation overlap and the incorporation judgements
// (so a declared cluster nobody read shows as "not-activated"), lists the
// activated keys nobody declared, and groups artifact use by how it was
// observed. Every row carries a plain-language annotation.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarnwell/express/express.hpp"
#include "tarnwell/provenance/overlap.hpp"
#include "tarnwell/provenance/rows.hpp"
#include "tarnwell/provenance/wire.hpp"

namespace vantiro::tarnwell::provenance {

enum class ArtifactType : unsigned char { Agent, Skill, Rule, Hook };
enum class ObservationTier : unsigned char { Observed, Availability, SelfReported };
std::string_view artifact_type_text(ArtifactType t) noexcept;      // "agent", "skill", "rule", "hook"
std::string_view observation_tier_text(ObservationTier t) noexcept;  // "observed", "availability", "self-reported"

struct RenderedIndexRow {
    std::string index_key;
    std::string description;
    std::optional<std::string> framework_tag;
    std::uint64_t distinct_agent_count = 0;
    ActivationBucket bucket = ActivationBucket::NotActivated;
    IncorporationState incorporation = IncorporationState::NotRetrieved;
    std::string annotation;
};

struct RenderedArtifactRow {
    std::string artifact_id;
    ArtifactType artifact_type = ArtifactType::Agent;
    ObservationTier observation_tier = ObservationTier::Observed;
    std::uint64_t distinct_agent_count = 0;
    ActivationBucket bucket = ActivationBucket::ActivatedUnattributed;
    std::string annotation;
};

struct UndeclaredIndexActivation {
    std::string index_key;
    std::uint64_t distinct_agent_count = 0;
    ActivationBucket bucket = ActivationBucket::NotActivated;
    IncorporationState incorporation = IncorporationState::NotRetrieved;
    std::string annotation;
};

struct ActivationRenderReport {
    std::string scope_label;
    std::uint64_t threshold = 0;
    std::vector<RenderedIndexRow> indexes;
    std::vector<RenderedArtifactRow> artifacts;
    std::uint64_t indexes_not_activated = 0;
    std::uint64_t indexes_activated_unattributed = 0;
    std::vector<UndeclaredIndexActivation> undeclared_index_activations;
};

struct ArtifactAggregate {
    std::string artifact_id;
    ArtifactType artifact_type = ArtifactType::Agent;
    ObservationTier tier = ObservationTier::Observed;
    std::uint64_t distinct_agent_count = 0;
};

struct IndexClassification {
    std::optional<std::uint64_t> distinct_agent_count;
    ActivationBucket bucket = ActivationBucket::NotActivated;
    IncorporationState incorporation = IncorporationState::NotRetrieved;
};

using IndexAggregates = std::map<std::string, ActivationOverlapRow, std::less<>>;
using IncorporationStates = std::map<std::string, IncorporationState, std::less<>>;

IndexClassification classify_index_activation(const std::string& key, const IncorporationStates& states,
                                              const IndexAggregates& aggregates);
std::pair<std::vector<RenderedIndexRow>, std::vector<UndeclaredIndexActivation>> render_index_rows(
    const std::vector<DeclaredIndexEntry>& declared, const IndexAggregates& aggregates, const IncorporationStates& states);
std::vector<RenderedArtifactRow> render_artifact_rows(std::vector<ArtifactAggregate> aggregates, std::uint64_t threshold);

// Reads the tenant's IndexEntry, RagIndexActivationEvent and
// ArtifactActivationEvent rows afresh and builds the report.
boost::asio::awaitable<base::Result<ActivationRenderReport, TarnWellError>> build_activation_report(
    std::shared_ptr<TarnWellExpress> express, std::string tenant_id, std::string scope_label, std::uint64_t threshold);

// Compact JSON, keys in field order, an absent framework tag as null.
std::string activation_report_json(const ActivationRenderReport& report);

}  // namespace vantiro::tarnwell::provenance
