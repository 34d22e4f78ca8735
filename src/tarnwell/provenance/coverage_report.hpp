#pragma once
// The annotated coverage report: the corpus coverage as a person who does not
// read code reads it. Every number is kept, and each source and the corpus as
// a whole get an at-a-glance band and a plain-language sentence; the index
// descriptions carry their status sentence, and the completeness block names
// the anchors the accountability sweeps flagged.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarnwell/provenance/coverage.hpp"
#include "tarnwell/provenance/wire.hpp"

namespace vantiro::tarnwell::provenance {

struct AnnotatedUncoveredSpan {
    std::string source_id;
    std::string locator;
    std::string span_display;  // a string span as itself, any other in its text form
};

struct AnnotatedSource {
    std::string source_id;
    std::optional<double> coverage;
    CoverageBand band = CoverageBand::NoData;
    std::string annotation;
    std::uint64_t covered_span_count = 0;
    std::uint64_t boilerplate_span_count = 0;
    std::vector<AnnotatedUncoveredSpan> uncovered;
};

// An index entry as the coverage report describes it.
struct IndexDescription {
    std::string index_key;
    std::string description;
    CoverageStatus coverage_status = CoverageStatus::Distilled;
    std::optional<std::string> framework_tag;
    std::uint64_t backing_chunk_count = 0;
};

struct AnnotatedIndexDescription {
    std::string index_key;
    std::string description;
    CoverageStatus coverage_status = CoverageStatus::Distilled;
    std::string status_annotation;
    std::optional<std::string> framework_tag;
    std::uint64_t backing_chunk_count = 0;
};

struct AnnotatedCoverageReport {
    std::string scope_label;
    std::optional<double> corpus_coverage;
    CoverageBand corpus_band = CoverageBand::NoData;
    std::string corpus_annotation;
    std::uint64_t total_covered_spans = 0;
    std::uint64_t total_boilerplate_spans = 0;
    std::uint64_t total_uncovered_spans = 0;
    std::vector<AnnotatedSource> sources;
    std::vector<AnnotatedIndexDescription> index_descriptions;
    CoverageCompleteness completeness;
};

// Band and sentence of one source, or of the corpus, from its covered and
// uncovered span counts.
std::pair<CoverageBand, std::string> source_band_annotation(std::uint64_t covered, std::uint64_t uncovered);
std::pair<CoverageBand, std::string> corpus_band_annotation(std::uint64_t covered, std::uint64_t uncovered);
std::string_view coverage_status_annotation(CoverageStatus status) noexcept;

Res<IndexDescription> index_description_from_row(const Row& row);

// Pure: builds the report from a measured corpus and the index descriptions.
AnnotatedCoverageReport annotate_coverage(const CorpusCoverage& coverage, const std::vector<IndexDescription>& descriptions);

// Measures the corpus coverage (calling `resolver`), lists the tenant's index
// entries again for their descriptions, and annotates.
boost::asio::awaitable<Res<AnnotatedCoverageReport>> render_coverage_report(std::shared_ptr<TarnWellExpress> express,
                                                                            std::string tenant_id, std::string scope_label,
                                                                            AnchorResolver resolver);

// Compact JSON, keys in field order, absent values as null, floats in their
// shortest round-trip form.
std::string coverage_report_json(const AnnotatedCoverageReport& report);

}  // namespace vantiro::tarnwell::provenance
