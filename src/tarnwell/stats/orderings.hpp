#pragma once
// The orders in which the framework hands lists back: the producer collects,
// these sort. Every sort is stable, so entries that compare equal keep the
// producer's order; texts compare by bytes, a prefix first. (The statistics
// store sorts its own lists the same way: QueryEngine::stats and
// slow_queries.)
#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

namespace vantiro::tarnwell {

// Similarity hits: highest cosine score first, equal scores by the hit's
// first text ascending. A NaN score never compares as a number: NaN hits
// come after every scored hit, among themselves by first text (ordering a
// NaN pair against scored hits by text alone would make the order depend on
// the input's order, and could put a 0.1 hit before a 0.9 one).
// `score(hit)` gives a double, `first_text(hit)` a text.
template <class Hit, class Score, class FirstText>
void sort_similarity_hits(std::vector<Hit>& hits, Score score, FirstText first_text) {
    std::stable_sort(hits.begin(), hits.end(), [&](const Hit& a, const Hit& b) {
        const double sa = score(a), sb = score(b);
        const bool na = std::isnan(sa), nb = std::isnan(sb);
        if (na != nb) return nb;  // the scored one first
        if (!na && sa != sb) return sa > sb;
        return std::string_view(first_text(a)) < std::string_view(first_text(b));
    });
}

// Artifact activation entries: identifier ascending, then observation tier
// in its declared order (observed, availability, self-reported).
template <class Entry, class Id, class Tier>
void sort_activation_entries(std::vector<Entry>& entries, Id id, Tier tier) {
    std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
        // References keep a temporary the accessor returned alive.
        const auto& ia = id(a);
        const auto& ib = id(b);
        if (std::string_view(ia) != std::string_view(ib)) return std::string_view(ia) < std::string_view(ib);
        return tier(a) < tier(b);
    });
}

// Coverage report rows: cluster key ascending.
template <class Row, class Key>
void sort_coverage_rows(std::vector<Row>& rows, Key key) {
    std::stable_sort(rows.begin(), rows.end(),
                     [&](const Row& a, const Row& b) { return std::string_view(key(a)) < std::string_view(key(b)); });
}

}  // namespace vantiro::tarnwell
