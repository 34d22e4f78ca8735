#pragma once
// The memory of the retrieval nodes: one process-wide store of embedded text
// chunks grouped into named collections, searched by cosine similarity.
// Bounded: a store holds at most a fixed number of collections and of
// entries in all, and refuses more with ResourceLimit (a replacement of an
// entry already held always succeeds).
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/sharded_map.hpp"
#include "core/value.hpp"
#include "nodes/common/node_helpers.hpp"

namespace vantiro::nodes::retrieval {

struct StoredEntry {
    std::string id;
    std::vector<double> embedding;
    std::string content;
    core::ValueMap metadata;
};

struct ScoredEntry {
    std::string id;
    std::string content;
    double score = 0;
    core::ValueMap metadata;
};

struct CollectionLimits {
    std::size_t max_collections = 10'000;
    std::size_t max_entries = 1'000'000;  // over all collections
};

// Cosine similarity summed in index order; 0 for lengths that differ, an
// empty entry or a zero vector; not-a-number when either holds one.
double cosine_similarity(std::span<const double> entry, std::span<const double> query);

class CollectionStore {
public:
    explicit CollectionStore(CollectionLimits limits = {}) : limits_(limits) {}

    // The one store of the process, made on first use.
    static CollectionStore& process_store();

    // Replaces the entry of the same id in place, else appends; ResourceLimit
    // when a new collection or a new entry would pass the limits.
    NodeOutcome<base::Unit> upsert(std::string_view collection, StoredEntry entry);
    // At most `top_k` entries, highest score first, not-a-number last, equal
    // scores in list order; none for an unknown collection.
    std::vector<ScoredEntry> search(std::string_view collection, std::span<const double> query,
                                    std::size_t top_k) const;

private:
    struct Collection {
        std::vector<StoredEntry> entries;
        std::unordered_map<std::string, std::size_t> index;
    };
    CollectionLimits limits_;
    base::ShardedMap<std::shared_ptr<Collection>> collections_;
    std::atomic<std::size_t> collection_count_{0};
    std::atomic<std::size_t> entry_count_{0};
};

// Indices of the `top_k` best of `scores`: higher first, not-a-number last,
// ties in index order. A complete ordering, safe with any values.
std::vector<std::size_t> best_indices(std::span<const double> scores, std::size_t top_k);

}  // namespace vantiro::nodes::retrieval
