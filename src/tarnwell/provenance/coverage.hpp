#pragma once
// Source and corpus coverage: how much of an approved source's cited spans
// reached the retrieval index. A chunk cites one span of one source
// (source_ref: source_id, locator, span) and names the index entry it was
// indexed into (index_key); the entry's coverage_status says whether that
// knowledge got in. A source with nothing measurable has no coverage number
// at all, which is a different answer from a full 1.0.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarnwell/express/express.hpp"
#include "tarnwell/provenance/rows.hpp"
#include "tarnwell/provenance/sweeps.hpp"

namespace vantiro::tarnwell::provenance {

struct CoverageChunk {
    std::string index_key;
    std::string source_id;
    std::string locator;
    core::Value span;
};

struct UncoveredSpan {
    std::string source_id;
    std::string locator;
    core::Value span;
};

struct SourceCoverage {
    std::string source_id;
    std::string scope_label;
    std::vector<UncoveredSpan> uncovered;  // in order of first appearance
    std::uint64_t covered_span_count = 0;
    std::uint64_t boilerplate_span_count = 0;

    // covered / (covered + uncovered); none when that sum is 0.
    std::optional<double> coverage() const;
    bool has_data() const { return covered_span_count + uncovered.size() != 0; }
    bool has_gaps() const { return !uncovered.empty(); }
};

struct CorpusCoverage {
    std::string scope_label;
    std::vector<SourceCoverage> sources;
    std::vector<AccountabilityAnchor> orphaned;
    std::vector<AccountabilityAnchor> unbacked;
    bool is_clean() const { return orphaned.empty() && unbacked.empty(); }
};

using IndexStatuses = std::unordered_map<std::string, CoverageStatus>;

// "distilled", "fallback-chunked", "boilerplate-dropped": exact bytes.
std::optional<CoverageStatus> parse_coverage_status(std::string_view text) noexcept;

Res<CoverageChunk> coverage_chunk_from_row(const Row& row);
boost::asio::awaitable<Res<std::vector<CoverageChunk>>> load_coverage_chunks(std::shared_ptr<TarnWellExpress> express,
                                                                              std::string tenant_id);
// Index-entry id to status; a later row with the same id wins.
boost::asio::awaitable<Res<IndexStatuses>> load_index_statuses(std::shared_ptr<TarnWellExpress> express,
                                                               std::string tenant_id);

// The spans of one source: covered when any chunk citing it reached a
// distilled or fallback-chunked entry, else boilerplate when one reached a
// boilerplate-dropped entry, else uncovered.
SourceCoverage tally_source_spans(const std::string& source_id, const std::string& scope_label,
                                  const std::vector<CoverageChunk>& chunks, const IndexStatuses& statuses);

boost::asio::awaitable<Res<SourceCoverage>> measure_source_coverage(std::shared_ptr<TarnWellExpress> express,
                                                                    std::string tenant_id, std::string source_id,
                                                                    std::string scope_label);
// Every source the tenant's chunks cite (in order of first appearance), then
// both sweeps over one load of the anchors: orphaned first, then unbacked.
boost::asio::awaitable<Res<CorpusCoverage>> measure_corpus_coverage(std::shared_ptr<TarnWellExpress> express,
                                                                    std::string tenant_id, std::string scope_label,
                                                                    AnchorResolver resolver);

}  // namespace vantiro::tarnwell::provenance
