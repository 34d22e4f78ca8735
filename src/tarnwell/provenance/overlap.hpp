#pragma once
// Activation overlap: per key of an activation-event model, how many distinct
// agents touched it, and its band. Reads the event stream only, so every key
// listed has at least one event.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarnwell/express/express.hpp"

namespace vantiro::tarnwell::provenance {

enum class OverlapBucket : unsigned char { ActivatedUnattributed, OneAgent, Some, Many };
// "activated-unattributed", "1-agent", "some", "many"
std::string_view overlap_bucket_text(OverlapBucket bucket) noexcept;
// 0 agents: unattributed; 1: one agent; above `threshold`: many; else some.
OverlapBucket overlap_bucket(std::uint64_t distinct_agents, std::uint64_t threshold) noexcept;

struct ActivationOverlapRow {
    std::string key;
    std::uint64_t distinct_agent_count = 0;
    OverlapBucket bucket = OverlapBucket::ActivatedUnattributed;
    friend bool operator==(const ActivationOverlapRow&, const ActivationOverlapRow&) = default;
};

// Every row of `model` for the tenant, grouped by `key_column`, in ascending
// (bytewise) key order.
boost::asio::awaitable<base::Result<std::vector<ActivationOverlapRow>, TarnWellError>> aggregate_activation_overlap(
    std::shared_ptr<TarnWellExpress> express, std::string tenant_id, std::string model, std::string key_column,
    std::uint64_t threshold);

inline auto aggregate_index_activation_overlap(std::shared_ptr<TarnWellExpress> express, std::string tenant_id,
                                               std::uint64_t threshold) {
    return aggregate_activation_overlap(std::move(express), std::move(tenant_id), "RagIndexActivationEvent", "index_key",
                                        threshold);
}
inline auto aggregate_artifact_activation_overlap(std::shared_ptr<TarnWellExpress> express, std::string tenant_id,
                                                  std::uint64_t threshold) {
    return aggregate_activation_overlap(std::move(express), std::move(tenant_id), "ArtifactActivationEvent", "artifact_id",
                                        threshold);
}

}  // namespace vantiro::tarnwell::provenance
