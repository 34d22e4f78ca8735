/*
 * Lists one tenant's events of a model, groups them by a key column and turns each key's number of
 * different agents into a band. The rows go through the shared column readers one by one, and the
 * first that cannot be read ends the aggregation with its error, so no partial counts come back.
 */
#include "tarnwell/provenance/overlap.hpp"

#include <map>
#include <set>

#include "tarnwell/provenance/edges.hpp"
#include "tarnwell/provenance/rows.hpp"

namespace vantiro::tarnwell::provenance {

std::string_view overlap_bucket_text(OverlapBucket bucket) noexcept {
    switch (bucket) {
    case OverlapBucket::ActivatedUnattributed: return "activated-unattributed";
    case OverlapBucket::OneAgent: return "1-agent";
    case OverlapBucket::Some: return "some";
    case OverlapBucket::Many: return "many";
    }
    return {};
}

OverlapBucket overlap_bucket(std::uint64_t distinct_agents, std::uint64_t threshold) noexcept {
    if (distinct_agents == 0) return OverlapBucket::ActivatedUnattributed;
    if (distinct_agents == 1) return OverlapBucket::OneAgent;
    // With a threshold of 3, counts 2 and 3 give Some and 4 gives Many. A threshold of 0 or 1
    // leaves no count for Some.
    return distinct_agents > threshold ? OverlapBucket::Many : OverlapBucket::Some;
}

boost::asio::awaitable<base::Result<std::vector<ActivationOverlapRow>, TarnWellError>> aggregate_activation_overlap(
    std::shared_ptr<TarnWellExpress> express, std::string tenant_id, std::string model, std::string key_column,
    std::uint64_t threshold) {
    if (auto missing = require_tenant(tenant_id, model)) co_return base::unexpected(std::move(*missing));
    auto rows = co_await express->list(model, ListOptions{}, tenant_id);
    if (!rows) co_return base::unexpected(std::move(rows).error());
    std::map<std::string, std::set<std::string>> agents_by_key;
    for (const auto& row : *rows) {
        auto key = read_overlap_key(row, key_column, model);
        if (!key) co_return base::unexpected(std::move(key).error());
        // The entry is made before the agent is read, so a key whose events all lack an agent is
        // still listed, with count 0.
        auto& agents = agents_by_key[std::move(*key)];
        auto agent = read_agent_id(row, model);
        if (!agent) co_return base::unexpected(std::move(agent).error());
        if (*agent) agents.insert(std::move(**agent));
    }
    std::vector<ActivationOverlapRow> out;
    out.reserve(agents_by_key.size());
    for (const auto& [key, agents] : agents_by_key)
        out.push_back(ActivationOverlapRow{key, agents.size(), overlap_bucket(agents.size(), threshold)});
    co_return out;
}

}  // namespace vantiro::tarnwell::provenance
