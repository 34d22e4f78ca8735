/*
 * Keeps embedded text chunks in named collections and ranks them against a query vector. A write
 * finds or creates its collection, then replaces the entry with the same id or appends a new one,
 * while two atomic counters hold the limits across the whole store. A search scores every entry of
 * one collection, orders the scores, and copies out the best. Each collection pairs a list with an
 * index from id to list position, and the two must change together.
 */
#include "nodes/retrieval/collection_store.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace vantiro::nodes::retrieval {

double cosine_similarity(std::span<const double> entry, std::span<const double> query) {
    if (entry.size() != query.size() || entry.empty()) return 0.0;
    double dot = 0;
    double ne = 0;
    double nq = 0;
    for (std::size_t i = 0; i < entry.size(); ++i) {
        dot += entry[i] * query[i];
        ne += entry[i] * entry[i];
        nq += query[i] * query[i];
    }
    if (ne == 0 || nq == 0) return 0.0;
    // For {3, 4} against {4, 3}: the dot product is 24, both lengths are 5, and the result is 24 /
    // 25 = 0.96.
    return dot / (std::sqrt(ne) * std::sqrt(nq));
}

std::vector<std::size_t> best_indices(std::span<const double> scores, std::size_t top_k) {
    std::vector<std::size_t> order(scores.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    const auto better = [&](std::size_t a, std::size_t b) {
        const bool a_nan = std::isnan(scores[a]);
        const bool b_nan = std::isnan(scores[b]);
        // Not-a-number compares false with everything, which would break the strict ordering that
        // the sort requires, so it is settled before the values are compared.
        if (a_nan != b_nan) return b_nan;
        if (!a_nan && scores[a] != scores[b]) return scores[a] > scores[b];
        return a < b;
    };
    // Asking for more than there is returns all. Scores {0.2, NaN, 0.9, 0.9} with `top_k` 3 give
    // indices 2, 3, 0.
    const std::size_t k = std::min(top_k, order.size());
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(), better);
    order.resize(k);
    return order;
}

CollectionStore& CollectionStore::process_store() {
    static CollectionStore store;
    return store;
}

NodeOutcome<base::Unit> CollectionStore::upsert(std::string_view collection, StoredEntry entry) {
    auto outcome = collections_.modify_or_insert(collection, [&](std::shared_ptr<Collection>& c) -> NodeOutcome<base::Unit> {
        if (!c) {
            // Counted under the shard's write lock: two first writers of one
            // name cannot both pass, and the limit holds across shards.
            if (collection_count_.fetch_add(1) >= limits_.max_collections) {
                collection_count_.fetch_sub(1);
                return base::unexpected(NodeError::resource_limit(
                    "retrieval collections", std::to_string(limits_.max_collections)));
            }
            c = std::make_shared<Collection>();
        }
        if (auto it = c->index.find(entry.id); it != c->index.end()) {
            // The id is unchanged, so the index stays right, and the entry count does not rise.
            c->entries[it->second] = std::move(entry);
            return base::Unit{};
        }
        if (entry_count_.fetch_add(1) >= limits_.max_entries) {
            entry_count_.fetch_sub(1);
            return base::unexpected(
                NodeError::resource_limit("retrieval collection entries", std::to_string(limits_.max_entries)));
        }
        // The index comes first: the size before the append is the new entry's position, and the
        // next line moves the id away.
        c->index.emplace(entry.id, c->entries.size());
        c->entries.push_back(std::move(entry));
        return base::Unit{};
    });
    // A refused first write leaves no empty slot behind.
    if (!outcome) collections_.erase_key_if(collection, [](const std::shared_ptr<Collection>& c) { return !c; });
    return outcome;
}

std::vector<ScoredEntry> CollectionStore::search(std::string_view collection, std::span<const double> query,
                                                 std::size_t top_k) const {
    return collections_.read(collection, [&](const std::shared_ptr<Collection>* found) {
        std::vector<ScoredEntry> out;
        if (!found || !*found || top_k == 0) return out;
        const Collection& c = **found;
        std::vector<double> scores;
        scores.reserve(c.entries.size());
        for (const auto& e : c.entries) scores.push_back(cosine_similarity(e.embedding, query));
        for (std::size_t i : best_indices(scores, top_k)) {
            const StoredEntry& e = c.entries[i];
            // Hits are copied while the map is being read, so the result does not point into the
            // store.
            out.push_back({e.id, e.content, scores[i], e.metadata});
        }
        return out;
    });
}

}  // namespace vantiro::nodes::retrieval
