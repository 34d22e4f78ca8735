#pragma once
// The vector store of the vector nodes: named collections of records (an
// identifier, a 32-bit float embedding and a metadata map) held in process
// memory and searched by brute force with one of three metrics and an
// optional metadata filter. One store per registry, shared by the upsert,
// query and delete node types and every node they make.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/sharded_map.hpp"
#include "core/value.hpp"
#include "nodes/common/node_helpers.hpp"

namespace vantiro::nodes::vector {

struct VectorRecord {
    std::string id;
    std::vector<float> embedding;
    core::ValueMap metadata;
};

struct VectorHit {
    std::string id;
    float score = 0;
    core::ValueMap metadata;
};

enum class SimilarityMetric : std::uint8_t { Cosine, Euclidean, DotProduct };

// The metric of a `metric` text (lower-cased first): "cosine", "euclidean",
// "dot_product" or "dotproduct"; InvalidInput "metric" otherwise.
NodeOutcome<SimilarityMetric> parse_metric(std::string_view text);

// Scores of one embedding against a query, in 32-bit arithmetic; lengths
// that differ (or are zero) give the metric's fall-back score.
float dot_product(std::span<const float> a, std::span<const float> b);
float score_of(SimilarityMetric metric, std::span<const float> query, float query_norm_sq,
               std::span<const float> embedding, float embedding_norm_sq);

// Every key of `filter` present in `metadata` with an equal value.
bool metadata_matches(const core::ValueMap& metadata, const core::ValueMap& filter);

// The indices of the `top_k` best scores, best first: higher scores first,
// not-a-number last, equal scores in index order. A complete ordering, so
// every score is kept whatever the values.
std::vector<std::size_t> top_indices(std::span<const float> scores, std::size_t top_k);

class VectorStore {
public:
    // The identifiers in input order, repeats included. A record whose
    // identifier is stored replaces that record in place.
    std::vector<std::string> upsert(std::string_view collection, std::vector<VectorRecord> records);
    // At most `top_k` hits, best first; none for an unknown collection.
    std::vector<VectorHit> search(std::string_view collection, std::span<const float> query, std::size_t top_k,
                                  SimilarityMetric metric, const core::ValueMap* filter) const;
    // Removes the records named in `ids` or matching `filter`; the number removed.
    std::size_t remove(std::string_view collection, const std::vector<std::string>* ids,
                       const core::ValueMap* filter);

private:
    struct Collection {
        std::vector<VectorRecord> records;
        std::vector<float> norms_sq;  // per record, kept with it
        std::unordered_map<std::string, std::size_t> index;  // id -> position
    };
    base::ShardedMap<std::shared_ptr<Collection>> collections_;
};

}  // namespace vantiro::nodes::vector
