/*
 * Stores embeddings and ranks them against a query by scoring the candidates one after another. A
 * collection keeps its records and their squared norms side by side, plus an index from id to
 * position, and upsert and remove must leave the three in step. A search filters the records,
 * scores them with score_of, lets top_indices pick the best and then builds the hits. Squared
 * norms are computed at upsert, so cosine scoring needs one dot product per record. Collections
 * are reached only inside callbacks passed to collections_.
 */
#include "nodes/vector/vector_store.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_set>

namespace vantiro::nodes::vector {

// The error carries the lower-cased text, so "L2" is reported as "l2".
NodeOutcome<SimilarityMetric> parse_metric(std::string_view text) {
    const std::string lower = unicode_lower(text);
    if (lower == "cosine") return SimilarityMetric::Cosine;
    if (lower == "euclidean") return SimilarityMetric::Euclidean;
    if (lower == "dot_product" || lower == "dotproduct") return SimilarityMetric::DotProduct;
    return base::unexpected(NodeError::invalid_input("metric", "cosine, euclidean, or dot_product", lower));
}

// Also gives a squared norm when a vector is passed with itself. Extra items of the longer span
// are ignored. Ten items make one block of eight and two in the remainder; another grouping of the
// sums could change the last bits of a score.
float dot_product(std::span<const float> a, std::span<const float> b) {
    // Eight independent sums let the compiler keep the loop in vector
    // registers; the remainder is added at the end.
    const std::size_t n = std::min(a.size(), b.size());
    float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (std::size_t j = 0; j < 8; ++j) s[j] += a[i + j] * b[i + j];
    }
    float rest = 0;
    for (; i < n; ++i) rest += a[i] * b[i];
    return ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7])) + rest;
}

namespace {
// The loops are bounded by the length of `a` alone, so `b` must be at least as long. score_of
// makes sure of that by comparing the sizes first.
float squared_distance(std::span<const float> a, std::span<const float> b) {
    float s[4] = {0, 0, 0, 0};
    std::size_t i = 0;
    const std::size_t n = a.size();
    for (; i + 4 <= n; i += 4) {
        for (std::size_t j = 0; j < 4; ++j) {
            const float d = a[i + j] - b[i + j];
            s[j] += d * d;
        }
    }
    float rest = 0;
    for (; i < n; ++i) rest += (a[i] - b[i]) * (a[i] - b[i]);
    return (s[0] + s[1]) + (s[2] + s[3]) + rest;
}
}  // namespace

// Whatever the metric, a higher score is better, which lets top_indices sort without knowing the
// metric. The squared norms must belong to the spans given and are used by cosine alone.
float score_of(SimilarityMetric metric, std::span<const float> query, float query_norm_sq,
               std::span<const float> embedding, float embedding_norm_sq) {
    const bool comparable = !query.empty() && query.size() == embedding.size();
    switch (metric) {
        case SimilarityMetric::Cosine: {
            // A zero vector has no direction, and dividing by its norm would give not-a-number.
            if (!comparable || query_norm_sq == 0 || embedding_norm_sq == 0) return 0;
            // The roots are taken one by one because the product of the squares can overflow: 1e20
            // times 1e20 is beyond a float, while the two roots multiply to 1e20.
            return dot_product(query, embedding) / (std::sqrt(query_norm_sq) * std::sqrt(embedding_norm_sq));
        }
        case SimilarityMetric::Euclidean:
            // Zero is the best Euclidean score, so a pair that cannot be compared gets the lowest
            // finite float and ranks behind real distances.
            if (!comparable) return std::numeric_limits<float>::lowest();
            // Negated so that nearer ranks higher: distances 1 and 5 become -1 and -5.
            return -std::sqrt(squared_distance(query, embedding));
        case SimilarityMetric::DotProduct: return comparable ? dot_product(query, embedding) : 0.0f;
    }
    return 0;
}

// An empty filter matches every record, in remove as well as in search.
bool metadata_matches(const core::ValueMap& metadata, const core::ValueMap& filter) {
    for (const auto& [key, expected] : filter) {
        const core::Value* v = metadata.find(key);
        if (!v || !(*v == expected)) return false;
    }
    return true;
}

std::vector<std::size_t> top_indices(std::span<const float> scores, std::size_t top_k) {
    std::vector<std::size_t> order(scores.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    const auto better = [&](std::size_t a, std::size_t b) {
        const float x = scores[a];
        const float y = scores[b];
        const bool x_nan = std::isnan(x);
        const bool y_nan = std::isnan(y);
        // Not-a-number compares false both ways and would look equal to every score, which breaks
        // the strict ordering that partial_sort requires.
        if (x_nan != y_nan) return y_nan;  // a number before not-a-number
        if (!x_nan && x != y) return x > y;
        return a < b;  // equal scores (or both not-a-number) keep stored order
    };
    // Keeps the middle iterator inside the range when top_k exceeds the number of scores.
    const std::size_t k = std::min(top_k, order.size());
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(), better);
    order.resize(k);
    return order;
}

std::vector<std::string> VectorStore::upsert(std::string_view collection, std::vector<VectorRecord> records) {
    std::vector<std::string> ids;
    ids.reserve(records.size());
    // Copied first, because the records are moved into the collection below.
    for (const auto& r : records) ids.push_back(r.id);
    collections_.modify_or_insert(collection, [&](std::shared_ptr<Collection>& c) {
        if (!c) c = std::make_shared<Collection>();
        for (auto& r : records) {
            const float norm_sq = dot_product(r.embedding, r.embedding);
            // Items stored earlier in the same call are already in the index, so when an id
            // repeats, the last record wins and keeps the first one's position.
            if (auto it = c->index.find(r.id); it != c->index.end()) {
                c->norms_sq[it->second] = norm_sq;
                c->records[it->second] = std::move(r);
            } else {
                // Must come before the push_back: the current size is the position the record is
                // about to take, and its id is still intact.
                c->index.emplace(r.id, c->records.size());
                c->norms_sq.push_back(norm_sq);
                c->records.push_back(std::move(r));
            }
        }
    });
    return ids;
}

std::vector<VectorHit> VectorStore::search(std::string_view collection, std::span<const float> query,
                                           std::size_t top_k, SimilarityMetric metric,
                                           const core::ValueMap* filter) const {
    return collections_.read(collection, [&](const std::shared_ptr<Collection>* found) {
        std::vector<VectorHit> hits;
        if (!found || !*found || top_k == 0) return hits;
        const Collection& c = **found;
        const float query_norm_sq = dot_product(query, query);
        std::vector<std::size_t> positions;
        std::vector<float> scores;
        scores.reserve(c.records.size());
        // With a filter, the scores are numbered by candidate, and positions leads back to the
        // record. If records 1 and 4 pass, score 1 belongs to record 4. Without a filter the two
        // numberings agree and no list is needed.
        if (filter) positions.reserve(c.records.size());
        for (std::size_t i = 0; i < c.records.size(); ++i) {
            if (filter && !metadata_matches(c.records[i].metadata, *filter)) continue;
            if (filter) positions.push_back(i);
            scores.push_back(score_of(metric, query, query_norm_sq, c.records[i].embedding, c.norms_sq[i]));
        }
        const std::vector<std::size_t> best = top_indices(scores, top_k);
        hits.reserve(best.size());
        for (std::size_t b : best) {
            const VectorRecord& r = c.records[filter ? positions[b] : b];
            hits.push_back({r.id, scores[b], r.metadata});
        }
        return hits;
    });
}

std::size_t VectorStore::remove(std::string_view collection, const std::vector<std::string>* ids,
                                const core::ValueMap* filter) {
    // Without a selector nothing is removed.
    if (!filter && (!ids || ids->empty())) return 0;
    return collections_.modify(collection, [&](std::shared_ptr<Collection>* found) -> std::size_t {
        if (!found || !*found) return 0;
        Collection& c = **found;
        // The views point into the strings of `ids`, which outlive this call.
        std::unordered_set<std::string_view> named;
        if (ids) named.insert(ids->begin(), ids->end());
        std::vector<VectorRecord> kept;
        std::vector<float> kept_norms;
        kept.reserve(c.records.size());
        kept_norms.reserve(c.records.size());
        for (std::size_t i = 0; i < c.records.size(); ++i) {
            // Decided before the record is moved, as both tests read it.
            const bool drop = named.contains(c.records[i].id) || (filter && metadata_matches(c.records[i].metadata, *filter));
            if (drop) continue;
            kept.push_back(std::move(c.records[i]));
            kept_norms.push_back(c.norms_sq[i]);
        }
        const std::size_t removed = c.records.size() - kept.size();
        c.records = std::move(kept);
        c.norms_sq = std::move(kept_norms);
        c.index.clear();
        // Removal shifts later records, so the old positions are void: dropping position 1 of
        // three moves the last record from 2 to 1.
        for (std::size_t i = 0; i < c.records.size(); ++i) c.index.emplace(c.records[i].id, i);
        return removed;
    });
}

}  // namespace vantiro::nodes::vector
