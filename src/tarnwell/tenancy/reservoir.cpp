/*
 * Guards an engine's reservoir by the calling thread's trust boundary, and ranks embeddings by
 * cosine similarity. The boundary lives in one thread-local value that the setter and
 * TrustBoundaryScope write and check_reservoir_access reads, so it must be set on the thread that
 * makes the check. The ranking is independent of that state: it validates the query, rejects the
 * whole call at the first unsuitable candidate, then scores, sorts and cuts the list.
 */
#include "tarnwell/tenancy/reservoir.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/hash/hash.hpp"

namespace vantiro::tarnwell {

namespace {

thread_local std::optional<std::string> t_boundary;

// Value-initialises the error first, so the fields a given kind does not use hold defined values.
VectorQueryError query_error(VectorQueryError::Kind kind) {
    VectorQueryError e{};
    e.kind = kind;
    return e;
}

base::Unexpected<VectorQueryError> malformed(std::string message) {
    VectorQueryError e = query_error(VectorQueryError::Kind::Malformed);
    e.text = std::move(message);
    return base::unexpected(std::move(e));
}

// Equal digests, every byte looked at; the accumulation through a volatile
// keeps the compiler from stopping at the first difference.
bool digests_equal(const std::array<std::uint8_t, 32>& a, const std::array<std::uint8_t, 32>& b) noexcept {
    volatile std::uint8_t diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff = static_cast<std::uint8_t>(diff | (a[i] ^ b[i]));
    return diff == 0;
}

std::array<std::uint8_t, 32> digest(std::string_view text) {
    return base::sha256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

std::optional<std::string> current_trust_boundary() { return t_boundary; }
void set_trust_boundary(std::optional<std::string> boundary) { t_boundary = std::move(boundary); }

// Moves the old boundary out as the new one goes in, which lets scopes nest. They must end in
// reverse order and on the thread that opened them, because the destructor writes to the thread it
// runs on. It also overwrites whatever set_trust_boundary stored in the meantime.
TrustBoundaryScope::TrustBoundaryScope(std::string boundary) : restore_(std::exchange(t_boundary, std::move(boundary))) {}
TrustBoundaryScope::~TrustBoundaryScope() { t_boundary = std::move(restore_); }

base::Result<base::Unit, TarnWellError> check_reservoir_access(const std::optional<std::string>& bound_reservoir) {
    if (!bound_reservoir) return base::Unit{};
    // A missing boundary and a different one give the same error, so the caller cannot tell which
    // it was.
    const auto denied = [] { return base::unexpected(TarnWellError::make(TarnWellErrorKind::ReservoirDenied)); };
    if (!t_boundary) return denied();
    // Hashing gives both sides 32 bytes, so names of different lengths need no separate length
    // test.
    if (!digests_equal(digest(*bound_reservoir), digest(*t_boundary))) return denied();
    return base::Unit{};
}

base::Result<base::Unit, VectorQueryError> validate_vector_query(const VectorQuery& query) {
    if (query.space.empty()) return malformed("query space must not be empty");
    if (query.vector.empty()) return malformed("query vector must not be empty");
    double squares = 0;
    for (std::size_t i = 0; i < query.vector.size(); ++i) {
        const double v = query.vector[i];
        if (!std::isfinite(v)) return malformed(fmt::format("query vector element at index {} is non-finite", i));
        // The sum can underflow: a vector whose only element is 1e-200 squares to 0 and is
        // rejected as having zero magnitude. It can also overflow to infinity, which this function
        // accepts.
        squares += v * v;
    }
    if (squares == 0) return malformed("query vector has zero magnitude; cosine similarity is undefined");
    return base::Unit{};
}

base::Result<std::vector<ScoredEmbedding>, VectorQueryError> rank_by_cosine(
    const VectorQuery& query, const std::vector<EmbeddingCandidate>& candidates, std::size_t k) {
    if (auto ok = validate_vector_query(query); !ok) return base::unexpected(ok.error());
    std::vector<ScoredEmbedding> scored;
    scored.reserve(candidates.size());
    for (const auto& c : candidates) {
        if (c.space != query.space) {
            VectorQueryError e = query_error(VectorQueryError::Kind::CrossSpace);
            e.query_space = query.space;
            e.candidate = c.id;
            e.candidate_space = c.space;
            return base::unexpected(std::move(e));
        }
        // The scoring loop indexes both vectors with one counter, so unequal lengths must be
        // turned away before it.
        if (c.vector.size() != query.vector.size()) {
            VectorQueryError e = query_error(VectorQueryError::Kind::DimensionMismatch);
            e.query_dims = query.vector.size();
            e.candidate = c.id;
            e.candidate_dims = c.vector.size();
            return base::unexpected(std::move(e));
        }
        double dot = 0, qq = 0, cc = 0;
        for (std::size_t i = 0; i < c.vector.size(); ++i) {
            dot += query.vector[i] * c.vector[i];
            qq += query.vector[i] * query.vector[i];
            cc += c.vector[i] * c.vector[i];
        }
        if (cc == 0) {
            VectorQueryError e = query_error(VectorQueryError::Kind::ZeroMagnitude);
            e.text = c.id;
            return base::unexpected(std::move(e));
        }
        // For (3, 4) and (4, 3) the dot product is 24 and both sums are 25, giving 24 / (5 * 5) =
        // 0.96. Taking the roots separately keeps the product in range where cc * qq would
        // overflow. Candidate elements are not tested for being finite, so a NaN among them
        // reaches the score.
        scored.push_back({c, dot / (std::sqrt(cc) * std::sqrt(qq))});
    }
    // Highest first; equal or unorderable (NaN) scores by id. With a NaN the
    // relation is no strict weak order, so an insertion sort (stable, and
    // defined for any relation) takes over from the library sort.
    const auto before = [](const ScoredEmbedding& a, const ScoredEmbedding& b) {
        if (a.score > b.score) return true;
        if (a.score < b.score) return false;
        return a.embedding.id < b.embedding.id;
    };
    if (std::none_of(scored.begin(), scored.end(), [](const auto& s) { return std::isnan(s.score); })) {
        std::stable_sort(scored.begin(), scored.end(), before);
    } else {
        for (std::size_t i = 1; i < scored.size(); ++i)
            for (std::size_t j = i; j > 0 && before(scored[j], scored[j - 1]); --j) std::swap(scored[j], scored[j - 1]);
    }
    // The cut comes after the sort, so the k best remain; k = 0 gives an empty list.
    if (scored.size() > k) scored.resize(k);
    return scored;
}

}  // namespace vantiro::tarnwell
