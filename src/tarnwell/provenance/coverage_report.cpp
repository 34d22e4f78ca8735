/*
 * Puts a sentence beside each coverage figure and writes the result as JSON.
 * render_coverage_report measures the corpus, lists the index entries for their descriptions and
 * hands both to annotate_coverage, which does no loading of its own. There the counts of covered
 * and uncovered spans pick a band, and the band picks the wording, for each source and again for
 * the corpus totals. coverage_report_json is a separate step that turns a finished report into
 * text.
 */
#include "tarnwell/provenance/coverage_report.hpp"

#include <fmt/format.h>

#include <cmath>

#include "base/diag/event.hpp"
#include "base/text/number_text.hpp"
#include "tarnwell/provenance/edges.hpp"

namespace vantiro::tarnwell::provenance {

namespace {

// Fixed texts, copied into each anchor of the matching list so that a reader of one entry needs no
// legend.
constexpr const char* kUnbackedAnnotation =
    "This shipped spec/artifact clause claims RAG support but has ZERO backing chunks — its knowledge never reached the "
    "index.";
constexpr const char* kOrphanedAnnotation =
    "This anchor's spec/artifact reference no longer resolves against the tree — its backing chunks are now orphaned.";

// r × 100 rounded to the nearest integer, halves away from zero.
std::uint64_t percent(std::uint64_t covered, std::uint64_t uncovered) {
    // Needs a sum above 0, which holds because it is called only for the partly covered band. 2
    // covered and 1 uncovered give 66.67, so 67. A partial result can round to 0 or 100, as 399 of
    // 400 does, so take the band and not this number as the sign of full coverage.
    const double r = static_cast<double>(covered) / static_cast<double>(covered + uncovered);
    return static_cast<std::uint64_t>(std::round(r * 100.0));
}

// The band of c covered and u uncovered spans, tested in the report's order.
CoverageBand band_of(std::uint64_t covered, std::uint64_t uncovered) {
    // Must come first: 0 / 0 is NaN, which fails both comparisons below and would end up as
    // PartiallyCovered.
    if (covered + uncovered == 0) return CoverageBand::NoData;
    const double r = static_cast<double>(covered) / static_cast<double>(covered + uncovered);
    if (r >= 1.0) return CoverageBand::FullyCovered;
    if (r <= 0.0) return CoverageBand::NotCovered;
    return CoverageBand::PartiallyCovered;
}

// Same formula as SourceCoverage::coverage(), but over bare counts, so it also serves the corpus
// totals.
std::optional<double> ratio(std::uint64_t covered, std::uint64_t uncovered) {
    if (covered + uncovered == 0) return std::nullopt;
    return static_cast<double>(covered) / static_cast<double>(covered + uncovered);
}

// The key is written in either case. JSON has no NaN or infinity, so those become null just like a
// missing value.
void write_optional_float(std::string& out, std::string_view key, const std::optional<double>& v) {
    write_key(out, key);
    if (v && std::isfinite(*v)) base::append_json_float(out, *v);
    else out += "null";
}

}  // namespace

// Returns the band together with its sentence, so the two cannot disagree. Boilerplate is not
// passed in, which is why a source with only boilerplate gets the NoData text.
std::pair<CoverageBand, std::string> source_band_annotation(std::uint64_t covered, std::uint64_t uncovered) {
    const CoverageBand band = band_of(covered, uncovered);
    switch (band) {
    case CoverageBand::NoData:
        return {band,
                "No approved-knowledge span was measured for this source (it ingested nothing, or only boilerplate) — "
                "shown as 'no data', not a green 1.0."};
    case CoverageBand::FullyCovered:
        return {band,
                "All approved knowledge from this source reached the index (an honest 1.0; boilerplate is excluded, not "
                "counted against it)."};
    case CoverageBand::NotCovered:
        return {band, fmt::format("None of this source's approved knowledge reached the index; {} area(s) were genuinely "
                                  "missed.",
                                  uncovered)};
    // Leaves the switch for the shared return below, the one place that calls percent. NoData has
    // returned by then, so the division has a sum above 0.
    case CoverageBand::PartiallyCovered: break;
    }
    return {band, fmt::format("{}% of this source's approved knowledge reached the index; {} area(s) were genuinely missed.",
                              percent(covered, uncovered), uncovered)};
}

// Same bands as for one source, with counts summed over the corpus and wording to match.
std::pair<CoverageBand, std::string> corpus_band_annotation(std::uint64_t covered, std::uint64_t uncovered) {
    const CoverageBand band = band_of(covered, uncovered);
    switch (band) {
    case CoverageBand::NoData:
        return {band,
                "The corpus has no measurable approved-knowledge span (nothing ingested, or only boilerplate) — 'no data', "
                "not a green 1.0."};
    case CoverageBand::FullyCovered:
        return {band,
                "Every approved source got all of its knowledge into the index (an honest 1.0 across the corpus; "
                "boilerplate excluded)."};
    case CoverageBand::NotCovered:
        return {band,
                fmt::format("None of the corpus's approved knowledge reached the index; {} area(s) were genuinely missed.",
                            uncovered)};
    case CoverageBand::PartiallyCovered: break;
    }
    return {band, fmt::format("{}% of the corpus's approved knowledge reached the index; {} area(s) across all sources were "
                              "genuinely missed.",
                              percent(covered, uncovered), uncovered)};
}

// The views point at string literals, so they stay valid without an owner. The empty result after
// the switch is for a value outside the enumerators.
std::string_view coverage_status_annotation(CoverageStatus status) noexcept {
    switch (status) {
    case CoverageStatus::Distilled:
        return "Semantically distilled into a retrievable cluster (approved knowledge got in).";
    case CoverageStatus::FallbackChunked: return "Bulk-chunked rather than distilled, but still retrievable in the index.";
    case CoverageStatus::BoilerplateDropped:
        return "Dropped as boilerplate — legitimately excluded from the coverage denominator, not a gap.";
    }
    return {};
}

// Decodes one index entry for the report and stops at the first field that fails. The id is read
// first because the later status error and the chunk count both use it.
Res<IndexDescription> index_description_from_row(const Row& row) {
    IndexDescription d;
    auto id = read_index_entry_text(row, "id");
    if (!id) return base::unexpected(std::move(id).error());
    d.index_key = std::move(*id);
    auto description = read_index_entry_text(row, "description");
    if (!description) return base::unexpected(std::move(description).error());
    d.description = std::move(*description);
    auto text = read_index_entry_text(row, "coverage_status");
    if (!text) return base::unexpected(std::move(text).error());
    auto status = parse_coverage_status(*text);
    // Same refusal as in load_index_statuses, so an unknown status cannot reach the report under a
    // guessed annotation.
    if (!status)
        return base::unexpected(TarnWellError::query_build(fmt::format(
            "IndexEntry `{}`: unrecognized coverage_status `{}` (fail-closed: unknown status is NOT silently coerced)",
            d.index_key, *text)));
    d.coverage_status = *status;
    auto tag = read_index_entry_optional_text(row, "framework_tag");
    if (!tag) return base::unexpected(std::move(tag).error());
    d.framework_tag = std::move(*tag);
    auto count = count_index_entry_chunk_refs(row, d.index_key);
    if (!count) return base::unexpected(std::move(count).error());
    d.backing_chunk_count = *count;
    return d;
}

// Works only on its two arguments. Sources and descriptions keep the order in which they are
// given.
AnnotatedCoverageReport annotate_coverage(const CorpusCoverage& coverage, const std::vector<IndexDescription>& descriptions) {
    AnnotatedCoverageReport report;
    report.scope_label = coverage.scope_label;
    for (const auto& source : coverage.sources) {
        AnnotatedSource a;
        a.source_id = source.source_id;
        a.coverage = source.coverage();
        // Assigns both halves of the pair at once. The sentence gets the number of distinct
        // uncovered spans, the same number that coverage() puts in its denominator.
        std::tie(a.band, a.annotation) = source_band_annotation(source.covered_span_count, source.uncovered.size());
        a.covered_span_count = source.covered_span_count;
        a.boilerplate_span_count = source.boilerplate_span_count;
        // A string span is shown as it stands; any other kind of value is shown through to_text().
        for (const auto& span : source.uncovered)
            a.uncovered.push_back({span.source_id, span.locator,
                                   span.span.is_string() ? std::string(span.span.as_string()) : span.span.to_text()});
        report.total_covered_spans += source.covered_span_count;
        report.total_boilerplate_spans += source.boilerplate_span_count;
        report.total_uncovered_spans += source.uncovered.size();
        // A source without data has no uncovered span, so it does not count as one with gaps.
        if (source.has_gaps()) ++report.completeness.sources_with_gaps;
        report.sources.push_back(std::move(a));
    }
    // Taken from the summed counts, not as an average of the sources' ratios: 9 of 10 and 1 of 90
    // give 10 / 100 = 0.1, where the average would be about 0.46. It has to follow the loop that
    // fills the totals.
    report.corpus_coverage = ratio(report.total_covered_spans, report.total_uncovered_spans);
    std::tie(report.corpus_band, report.corpus_annotation) =
        corpus_band_annotation(report.total_covered_spans, report.total_uncovered_spans);
    for (const auto& d : descriptions)
        report.index_descriptions.push_back({d.index_key, d.description, d.coverage_status,
                                             std::string(coverage_status_annotation(d.coverage_status)), d.framework_tag,
                                             d.backing_chunk_count});
    // A reference into the report, so it already holds the sources_with_gaps counted in the loop
    // above.
    auto& c = report.completeness;
    c.sources_represented = coverage.sources.size();
    for (const auto& a : coverage.unbacked) c.unbacked_anchors.push_back({a.id, a.anchor, kUnbackedAnnotation});
    for (const auto& a : coverage.orphaned) c.orphaned_anchors.push_back({a.id, a.anchor, kOrphanedAnnotation});
    // Needs all three to be clear. Boilerplate plays no part, and a corpus with no sources and no
    // listed anchors counts as complete, so read this flag together with the corpus band.
    c.is_complete = c.sources_with_gaps == 0 && c.unbacked_anchors.empty() && c.orphaned_anchors.empty();
    return report;
}

// Any failed step returns its error and no report. tenant_id is copied into the first call because
// the second listing still needs it.
boost::asio::awaitable<Res<AnnotatedCoverageReport>> render_coverage_report(std::shared_ptr<TarnWellExpress> express,
                                                                            std::string tenant_id, std::string scope_label,
                                                                            AnchorResolver resolver) {
    auto corpus = co_await measure_corpus_coverage(express, tenant_id, std::move(scope_label), std::move(resolver));
    if (!corpus) co_return base::unexpected(std::move(corpus).error());
    // Index entries are listed again because the measurement keeps only their id and status, while
    // the report also needs description, tag and chunk count.
    auto rows = co_await express->list("IndexEntry", ListOptions{}, std::move(tenant_id));
    if (!rows) co_return base::unexpected(std::move(rows).error());
    auto descriptions = decode_rows(*rows, &index_description_from_row);
    if (!descriptions) co_return base::unexpected(std::move(descriptions).error());
    AnnotatedCoverageReport report = annotate_coverage(*corpus, *descriptions);
    // Logs the scope label, the sizes and the completeness flag, not the texts of sources or
    // descriptions.
    VANTIRO_DEBUG("vantiro_tarnwell::rag_provenance::coverage_render", "rendered annotated coverage report",
                  diag::str("scope_label", report.scope_label), diag::uint("sources", report.sources.size()),
                  diag::uint("index_descriptions", report.index_descriptions.size()),
                  diag::uint("sources_with_gaps", report.completeness.sources_with_gaps),
                  diag::uint("unbacked", report.completeness.unbacked_anchors.size()),
                  diag::uint("orphaned", report.completeness.orphaned_anchors.size()),
                  diag::boolean("is_complete", report.completeness.is_complete));
    co_return report;
}

// Appends the fields in a fixed order to one string. The commas are placed by hand, so a field
// added or removed must take its comma with it.
std::string coverage_report_json(const AnnotatedCoverageReport& r) {
    std::string out = "{";
    write_text_field(out, "scope_label", r.scope_label);
    out += ',';
    // Null here means that nothing was measured, which a reader must keep apart from 0.0, where
    // nothing was covered.
    write_optional_float(out, "corpus_coverage", r.corpus_coverage);
    out += ',';
    write_key(out, "corpus_band");
    serialize_coverage_band(out, r.corpus_band);
    out += ',';
    write_text_field(out, "corpus_annotation", r.corpus_annotation);
    out += ',';
    write_unsigned_field(out, "total_covered_spans", r.total_covered_spans);
    out += ',';
    write_unsigned_field(out, "total_boilerplate_spans", r.total_boilerplate_spans);
    out += ',';
    write_unsigned_field(out, "total_uncovered_spans", r.total_uncovered_spans);
    out += ',';
    // The callback writes only the fields inside one item; the braces and the commas between items
    // are left to write_list.
    write_list(out, "sources", r.sources, [&out](const AnnotatedSource& s) {
        write_text_field(out, "source_id", s.source_id);
        out += ',';
        write_optional_float(out, "coverage", s.coverage);
        out += ',';
        write_key(out, "band");
        serialize_coverage_band(out, s.band);
        out += ',';
        write_text_field(out, "annotation", s.annotation);
        out += ',';
        write_unsigned_field(out, "covered_span_count", s.covered_span_count);
        out += ',';
        write_unsigned_field(out, "boilerplate_span_count", s.boilerplate_span_count);
        out += ',';
        // The inner list appends to the same string through the same reference, so it has to be
        // written in place, after the source's other fields.
        write_list(out, "uncovered", s.uncovered, [&out](const AnnotatedUncoveredSpan& u) {
            write_text_field(out, "source_id", u.source_id);
            out += ',';
            write_text_field(out, "locator", u.locator);
            out += ',';
            write_text_field(out, "span_display", u.span_display);
        });
    });
    out += ',';
    write_list(out, "index_descriptions", r.index_descriptions, [&out](const AnnotatedIndexDescription& d) {
        write_text_field(out, "index_key", d.index_key);
        out += ',';
        write_text_field(out, "description", d.description);
        out += ',';
        // The status goes out as its text form and not as a number, so reordering the enumerators
        // does not change the JSON.
        write_text_field(out, "coverage_status", coverage_status_text(d.coverage_status));
        out += ',';
        write_text_field(out, "status_annotation", d.status_annotation);
        out += ',';
        write_optional_text(out, "framework_tag", d.framework_tag);
        out += ',';
        write_unsigned_field(out, "backing_chunk_count", d.backing_chunk_count);
    });
    out += ',';
    // No key is written here, so the call has to write its own. It is the last field, so the
    // closing brace follows without a comma.
    serialize_completeness_field(out, r.completeness);
    out += '}';
    return out;
}

}  // namespace vantiro::tarnwell::provenance
