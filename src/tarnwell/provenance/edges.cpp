/*
 * Writes and queries derivation edges through the express API and supplies the tenant check and
 * retrieval marker that go with them. A write validates both anchors and the tenant before it
 * reaches the store; a query checks the tenant, filters on one column, converts the rows and then
 * marks a span with the result count. Store failures and anchor failures are folded into one
 * DerivesFromError. No state is kept between calls.
 */
#include "tarnwell/provenance/edges.hpp"

#include <fmt/format.h>

#include "base/diag/span.hpp"
#include "base/text/utf8.hpp"

namespace vantiro::tarnwell::provenance {

namespace {

constexpr const char* kEdgeModel = "DerivesFromEdge";

DerivesFromError store_error(TarnWellError e) { return DerivesFromError{DerivesFromError::Kind::Store, std::move(e), {}, {}}; }

}  // namespace

// For an anchor failure the text names the end that was refused, "artifact" or "endpoint", ahead
// of the parser's reason.
std::string DerivesFromError::to_string() const {
    if (kind == Kind::Store) return fmt::format("derives_from store error: {}", store ? store->to_string() : std::string());
    return fmt::format("derives_from `{}`: {}", field, anchor ? anchor->to_string() : std::string());
}

std::string_view retrieval_direction_text(RetrievalDirection d) noexcept {
    switch (d) {
    case RetrievalDirection::Forward: return "forward";
    case RetrievalDirection::Reverse: return "reverse";
    case RetrievalDirection::IndexActivation: return "index-activation";
    }
    return {};
}

void record_provenance_span(const ProvenanceSpanInfo& info) noexcept {
    VANTIRO_SPAN_MARK(diag::Level::Info, "vantiro_rag_provenance", "retrieve",
                      diag::str("gen_ai.operation.name", info.operation), diag::str("gen_ai.system", info.system),
                      diag::str("rag.retrieval.direction", retrieval_direction_text(info.direction)),
                      diag::str("rag.index_key", info.key), diag::uint("rag.result_count", info.result_count));
}

// The sense is inverted: an empty result means the tenant is acceptable, and a value is the error
// to return. A tenant made only of white space counts as blank.
std::optional<TarnWellError> require_tenant(std::string_view tenant_id, std::string_view model) {
    if (!base::trim_white_space(tenant_id).empty()) return std::nullopt;
    return TarnWellError::make(TarnWellErrorKind::TenantRequired, std::string(model));
}

boost::asio::awaitable<base::Result<base::Unit, DerivesFromError>> persist_edge(std::shared_ptr<TarnWellExpress> express,
                                                                                DerivesFromEdge edge,
                                                                                std::string tenant_id) {
    // The pairs hold pointers, so the anchors are checked without copying them. If both are
    // malformed, the error names "artifact".
    for (auto [field, text] : {std::pair<const char*, const std::string*>{"artifact", &edge.artifact},
                               std::pair<const char*, const std::string*>{"endpoint", &edge.endpoint}}) {
        if (auto checked = parse_provenance_anchor(*text); !checked)
            co_return base::unexpected(
                DerivesFromError{DerivesFromError::Kind::Anchor, std::nullopt, field, std::move(checked).error()});
    }
    // Only reached with valid anchors, so a call with a bad anchor and a blank tenant reports the
    // anchor.
    if (auto missing = require_tenant(tenant_id, kEdgeModel)) co_return base::unexpected(store_error(std::move(*missing)));
    // The id is the caller's; none is generated here. The anchors are stored as given, the parse
    // above serving only as a check.
    core::ValueMap record{{"id", core::Value(edge.id)}, {"artifact", core::Value(edge.artifact)},
                          {"endpoint", core::Value(edge.endpoint)}};
    if (edge.emitted_by) record.insert_or_assign("emitted_by", core::Value(*edge.emitted_by));
    auto created = co_await express->create_with_tenant(kEdgeModel, std::move(record), std::move(tenant_id));
    if (!created) co_return base::unexpected(store_error(std::move(created).error()));
    co_return base::Unit{};
}

// Both directions share this body and differ only in the column they filter on.
boost::asio::awaitable<base::Result<std::vector<DerivesFromEdge>, DerivesFromError>> edges_where(
    std::shared_ptr<TarnWellExpress> express, std::string column, std::string value, std::string tenant_id) {
    if (auto missing = require_tenant(tenant_id, kEdgeModel)) co_return base::unexpected(store_error(std::move(*missing)));
    FilterCondition condition;
    // Column and value are copied rather than moved, because the span after the query still needs
    // them.
    condition.column = column;
    condition.op.kind = FilterOpKind::Eq;
    condition.values.emplace_back(value);
    ListOptions options;
    options.filters = std::vector<FilterCondition>{std::move(condition)};
    options.offset = 0;
    auto rows = co_await express->list(kEdgeModel, std::move(options), std::move(tenant_id));
    if (!rows) co_return base::unexpected(store_error(std::move(rows).error()));
    std::vector<DerivesFromEdge> edges;
    edges.reserve(rows->size());
    for (const auto& row : *rows) edges.push_back(derives_from_edge_from_row(row));
    // Placed after the error return, so a failed query leaves no mark, while a query that finds
    // nothing is marked with a count of 0. A column other than "artifact" is labelled as reverse.
    record_provenance_span(ProvenanceSpanInfo{value, "retrieve", "vantiro_rag_provenance", edges.size(),
                                              column == "artifact" ? RetrievalDirection::Forward
                                                                   : RetrievalDirection::Reverse});
    co_return edges;
}

}  // namespace vantiro::tarnwell::provenance
