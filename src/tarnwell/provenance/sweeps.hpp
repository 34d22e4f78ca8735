#pragma once
// Accountability sweeps: read-only checks over one tenant's accountability
// anchors. The unbacked sweep lists the distilled anchors that have no
// backing chunk; the orphaned sweep lists the anchors with chunks whose
// reference no longer resolves against the current tree. Tree resolution
// belongs to the caller, through a resolver predicate (true: still resolves).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarnwell/express/express.hpp"
#include "tarnwell/provenance/rows.hpp"

namespace vantiro::tarnwell::provenance {

using AnchorResolver = std::function<bool(const std::string& anchor)>;

// The tenant-required error of a registered multi-tenant provenance model
// when the tenant is blank; none for a model that is not registered, whose
// listing then reports it missing.
std::optional<TarnWellError> require_listing_tenant(const TarnWellExpress& express, std::string_view tenant_id,
                                                    std::string_view model);

// Every anchor row of the tenant, decoded in listing order; the first row
// that fails to decode fails the whole load.
boost::asio::awaitable<Res<std::vector<AccountabilityAnchor>>> load_accountability_anchors(
    std::shared_ptr<TarnWellExpress> express, std::string tenant_id);

// The anchors with chunk references whose resolver answer is false, in input
// order. Anchors without chunk references are never passed to the resolver;
// two anchors with the same text are asked about twice.
std::vector<AccountabilityAnchor> select_orphaned_anchors(const std::vector<AccountabilityAnchor>& anchors,
                                                          const AnchorResolver& resolver);

boost::asio::awaitable<Res<std::vector<AccountabilityAnchor>>> sweep_unbacked(std::shared_ptr<TarnWellExpress> express,
                                                                                std::string tenant_id);
boost::asio::awaitable<Res<std::vector<AccountabilityAnchor>>> sweep_orphaned(std::shared_ptr<TarnWellExpress> express,
                                                                                std::string tenant_id,
                                                                                AnchorResolver resolver);

}  // namespace vantiro::tarnwell::provenance
