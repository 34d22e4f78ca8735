#pragma once
// The reservoir boundary of an engine: an engine bound to a reservoir serves
// only threads working inside the same trust boundary, and says nothing but
// "access denied" to others. Also the cosine ranking of stored embeddings
// against a query vector.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "tarnwell/error.hpp"
#include "tarnwell/statements/write.hpp"

namespace vantiro::tarnwell {

// The calling thread's trust boundary (none on a thread that never set one;
// never inherited by another thread).
std::optional<std::string> current_trust_boundary();
void set_trust_boundary(std::optional<std::string> boundary);

// Sets the thread's trust boundary for its lifetime and restores the previous one.
class TrustBoundaryScope {
public:
    explicit TrustBoundaryScope(std::string boundary);
    ~TrustBoundaryScope();
    TrustBoundaryScope(const TrustBoundaryScope&) = delete;
    TrustBoundaryScope& operator=(const TrustBoundaryScope&) = delete;

private:
    std::optional<std::string> restore_;
};

// Allowed for an unbound engine; else the thread's boundary must name the
// same reservoir (compared as SHA-256 digests in constant time), or
// ReservoirDenied.
base::Result<base::Unit, TarnWellError> check_reservoir_access(const std::optional<std::string>& bound_reservoir);

struct VectorQuery {
    std::string space;
    std::vector<double> vector;
};

struct EmbeddingCandidate {
    std::string id;
    std::string target_kind;
    std::string target_id;
    std::string model;
    std::string space;
    std::vector<double> vector;
};

struct ScoredEmbedding {
    EmbeddingCandidate embedding;
    double score = 0;
};

// Malformed for an empty space or vector, a non-finite element or zero magnitude.
base::Result<base::Unit, VectorQueryError> validate_vector_query(const VectorQuery& query);
// The candidates scored by cosine similarity, highest first (ties and
// unorderable scores by id), at most `k`. A candidate in another space, of
// another length or of zero magnitude fails the whole ranking.
base::Result<std::vector<ScoredEmbedding>, VectorQueryError> rank_by_cosine(
    const VectorQuery& query, const std::vector<EmbeddingCandidate>& candidates, std::size_t k);

}  // namespace vantiro::tarnwell
