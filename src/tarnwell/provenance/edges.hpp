#pragma once
// Derives-from edges: "artifact X derives from endpoint E", both ends named
// by grep-stable anchors, stored as rows of the DerivesFromEdge model through
// the express API (so every write and read is confined to one tenant), and
// the two queries over them: forward (what did X come from?) and reverse
// (what derives from E?). Each successful query marks a "retrieve" span.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarnwell/express/express.hpp"
#include "tarnwell/provenance/anchors.hpp"
#include "tarnwell/provenance/rows.hpp"

namespace vantiro::tarnwell::provenance {

struct DerivesFromError {
    enum class Kind : unsigned char { Store, Anchor } kind;
    std::optional<TarnWellError> store;  // Store
    std::string field;                   // Anchor: "artifact" or "endpoint"
    std::optional<AnchorError> anchor;   // Anchor
    std::string to_string() const;
};

enum class RetrievalDirection : unsigned char { Forward, Reverse, IndexActivation };
std::string_view retrieval_direction_text(RetrievalDirection d) noexcept;  // "forward", "reverse", "index-activation"

struct ProvenanceSpanInfo {
    std::string key;  // the index key or anchor looked up
    std::string operation = "retrieve";
    std::string system = "vantiro_rag_provenance";
    std::uint64_t result_count = 0;
    RetrievalDirection direction = RetrievalDirection::Forward;
};

// One zero-length span marking a retrieval (target "vantiro_rag_provenance").
void record_provenance_span(const ProvenanceSpanInfo& info) noexcept;

// Checks both anchors (artifact first), then creates the row for the tenant.
boost::asio::awaitable<base::Result<base::Unit, DerivesFromError>> persist_edge(std::shared_ptr<TarnWellExpress> express,
                                                                                DerivesFromEdge edge,
                                                                                std::string tenant_id);
// The tenant's edges whose `column` ("artifact" or "endpoint") equals `value`, in store order.
boost::asio::awaitable<base::Result<std::vector<DerivesFromEdge>, DerivesFromError>> edges_where(
    std::shared_ptr<TarnWellExpress> express, std::string column, std::string value, std::string tenant_id);

inline auto provenance_of(std::shared_ptr<TarnWellExpress> express, std::string artifact, std::string tenant_id) {
    return edges_where(std::move(express), "artifact", std::move(artifact), std::move(tenant_id));
}
inline auto derived_from_endpoint(std::shared_ptr<TarnWellExpress> express, std::string endpoint, std::string tenant_id) {
    return edges_where(std::move(express), "endpoint", std::move(endpoint), std::move(tenant_id));
}

// The tenant-required error of a provenance model when the tenant is blank.
std::optional<TarnWellError> require_tenant(std::string_view tenant_id, std::string_view model);

}  // namespace vantiro::tarnwell::provenance
