/*
 * Finds accountability anchors that have lost their support, either because a distilled one has no
 * chunks or because an anchor with chunks no longer resolves. Both sweeps load and decode the
 * tenant's anchors through the same function and then apply a pure selection, so one undecodable
 * row fails either sweep.
 */
#include "tarnwell/provenance/sweeps.hpp"

#include "tarnwell/provenance/edges.hpp"

namespace vantiro::tarnwell::provenance {

std::optional<TarnWellError> require_listing_tenant(const TarnWellExpress& express, std::string_view tenant_id,
                                                    std::string_view model) {
    // An unregistered model skips the tenant check, which leaves the outcome to the listing that
    // follows instead of reporting a missing tenant.
    if (!express.engine()->model_registry().find(model)) return std::nullopt;
    return require_tenant(tenant_id, model);
}

boost::asio::awaitable<Res<std::vector<AccountabilityAnchor>>> load_accountability_anchors(
    std::shared_ptr<TarnWellExpress> express, std::string tenant_id) {
    if (auto missing = require_listing_tenant(*express, tenant_id, "AccountabilityAnchor"))
        co_return base::unexpected(std::move(*missing));
    auto rows = co_await express->list("AccountabilityAnchor", ListOptions{}, std::move(tenant_id));
    if (!rows) co_return base::unexpected(std::move(rows).error());
    co_return decode_rows(*rows, &accountability_anchor_from_row);
}

// Ignores origin, so hand-authored anchors can be listed too. The resolver is asked once per
// anchor with chunks, and false means orphaned. As select_unbacked_anchors takes only anchors
// without chunks, no anchor lands in both results.
std::vector<AccountabilityAnchor> select_orphaned_anchors(const std::vector<AccountabilityAnchor>& anchors,
                                                          const AnchorResolver& resolver) {
    std::vector<AccountabilityAnchor> out;
    for (const auto& a : anchors) {
        if (a.chunk_refs.empty()) continue;  // no chunks that could be orphaned
        if (!resolver(a.anchor)) out.push_back(a);
    }
    return out;
}

boost::asio::awaitable<Res<std::vector<AccountabilityAnchor>>> sweep_unbacked(std::shared_ptr<TarnWellExpress> express,
                                                                                std::string tenant_id) {
    auto anchors = co_await load_accountability_anchors(std::move(express), std::move(tenant_id));
    if (!anchors) co_return base::unexpected(std::move(anchors).error());
    co_return select_unbacked_anchors(*anchors);
}

boost::asio::awaitable<Res<std::vector<AccountabilityAnchor>>> sweep_orphaned(std::shared_ptr<TarnWellExpress> express,
                                                                                std::string tenant_id,
                                                                                AnchorResolver resolver) {
    auto anchors = co_await load_accountability_anchors(std::move(express), std::move(tenant_id));
    if (!anchors) co_return base::unexpected(std::move(anchors).error());
    co_return select_orphaned_anchors(*anchors, resolver);
}

}  // namespace vantiro::tarnwell::provenance
