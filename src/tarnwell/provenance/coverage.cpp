/*
 * Measures how many cited spans reached the index by joining each chunk's index_key to the id of
 * an index entry. Rows are first decoded into chunks and a map from id to status, then
 * tally_source_spans folds the chunks of one source into distinct spans and counts them by status.
 * The corpus measure loads both sets once, tallies each source over them and then runs the two
 * anchor sweeps. A load that fails ends the measurement with its error, so no partial numbers are
 * returned.
 */
#include "tarnwell/provenance/coverage.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tarnwell/provenance/edges.hpp"

namespace vantiro::tarnwell::provenance {

namespace json = base::json;

namespace {

TarnWellError build_error(std::string text) { return TarnWellError::query_build(std::move(text)); }

enum class SpanStatus : unsigned char { Covered, Boilerplate, Uncovered };  // ordered: the smaller wins

// Borrows its chunk from the vector given to tally_source_spans, so it must not outlive that
// vector or survive a change to it.
struct Span {
    const CoverageChunk* chunk;
    SpanStatus status;
};

// The source_ref object as a value map: a JSON object value, or a text holding one.
Res<core::ValueMap> source_ref_of(const Row& row) {
    const core::Value* v = row.find("source_ref");
    if (v && v->is_object()) return v->as_object();
    if (v && v->is_string()) {
        // The text must hold one JSON value and nothing after it. A failed end check is moved into
        // doc, so trailing text and broken JSON are reported through the same message below.
        json::Reader r(v->as_string());
        auto doc = json::read_json_value(r);
        if (doc) {
            if (auto end = r.end(); !end) doc = base::unexpected(std::move(end).error());
        }
        if (!doc)
            return base::unexpected(
                build_error(fmt::format("Chunk: `source_ref` is not a JSON object literal: {}", doc.error().to_string())));
        // Valid JSON of another kind, such as "[1]", gets its own message with the value written
        // back as text.
        if (doc->kind() != json::JsonValue::Kind::Object) {
            std::string text;
            json::write_json_value(text, *doc);
            return base::unexpected(build_error(fmt::format("Chunk `source_ref`: expected a JSON object, got {}", text)));
        }
        core::Value converted = json_to_value(*doc);
        return converted.as_object();
    }
    return base::unexpected(build_error(
        fmt::format("Chunk: column `source_ref` expected a JSON object, got {}", optional_value_debug(v))));
}

// A missing field and a field of another type end in the same error; the debug text of the value
// tells them apart.
Res<std::string> source_ref_text(const core::ValueMap& ref, std::string_view name) {
    const core::Value* v = ref.find(name);
    if (v && v->is_string()) return std::string(v->as_string());
    return base::unexpected(build_error(
        fmt::format("Chunk `source_ref`: field `{}` expected a string, got {}", name, optional_value_debug(v))));
}

}  // namespace

// Boilerplate spans stay out of the sum: 3 covered, 1 uncovered and 5 boilerplate give 3 / 4 =
// 0.75. With only boilerplate there is no number, which also avoids dividing 0 by 0.
std::optional<double> SourceCoverage::coverage() const {
    const std::uint64_t denominator = covered_span_count + uncovered.size();
    if (denominator == 0) return std::nullopt;
    return static_cast<double>(covered_span_count) / static_cast<double>(denominator);
}

// Unknown text gives nullopt and not a default, which leaves the callers to build an error that
// names the row.
std::optional<CoverageStatus> parse_coverage_status(std::string_view text) noexcept {
    if (text == "distilled") return CoverageStatus::Distilled;
    if (text == "fallback-chunked") return CoverageStatus::FallbackChunked;
    if (text == "boilerplate-dropped") return CoverageStatus::BoilerplateDropped;
    return std::nullopt;
}

// Reads the fields one after another and returns the first failure, so a row with several bad
// fields reports only one of them.
Res<CoverageChunk> coverage_chunk_from_row(const Row& row) {
    CoverageChunk c;
    auto key = read_required_text(row, "index_key", "Chunk");
    if (!key) return base::unexpected(std::move(key).error());
    c.index_key = std::move(*key);
    auto ref = source_ref_of(row);
    if (!ref) return base::unexpected(std::move(ref).error());
    auto source = source_ref_text(*ref, "source_id");
    if (!source) return base::unexpected(std::move(source).error());
    c.source_id = std::move(*source);
    auto locator = source_ref_text(*ref, "locator");
    if (!locator) return base::unexpected(std::move(locator).error());
    c.locator = std::move(*locator);
    // The span may be any non-null value, not just a string. It is kept as a Value because the
    // tally compares spans with ==.
    const core::Value* span = ref->find("span");
    if (!span || span->is_null())
        return base::unexpected(build_error("Chunk `source_ref`: field `span` is required and non-null"));
    c.span = *span;
    return c;
}

boost::asio::awaitable<Res<std::vector<CoverageChunk>>> load_coverage_chunks(std::shared_ptr<TarnWellExpress> express,
                                                                              std::string tenant_id) {
    // Must come before the listing, which moves tenant_id away. The parameters are taken by value
    // so that they live in the coroutine frame across the co_await.
    if (auto missing = require_listing_tenant(*express, tenant_id, "Chunk"))
        co_return base::unexpected(std::move(*missing));
    auto rows = co_await express->list("Chunk", ListOptions{}, std::move(tenant_id));
    if (!rows) co_return base::unexpected(std::move(rows).error());
    co_return decode_rows(*rows, &coverage_chunk_from_row);
}

boost::asio::awaitable<Res<IndexStatuses>> load_index_statuses(std::shared_ptr<TarnWellExpress> express,
                                                               std::string tenant_id) {
    if (auto missing = require_listing_tenant(*express, tenant_id, "IndexEntry"))
        co_return base::unexpected(std::move(*missing));
    auto rows = co_await express->list("IndexEntry", ListOptions{}, std::move(tenant_id));
    if (!rows) co_return base::unexpected(std::move(rows).error());
    IndexStatuses out;
    for (const auto& row : *rows) {
        auto id = read_index_entry_text(row, "id");
        if (!id) co_return base::unexpected(std::move(id).error());
        auto text = read_index_entry_text(row, "coverage_status");
        if (!text) co_return base::unexpected(std::move(text).error());
        auto status = parse_coverage_status(*text);
        // One unknown status fails the whole load. Skipping the row instead would leave its id out
        // of the map, and the tally would then count its chunks as uncovered.
        if (!status)
            co_return base::unexpected(build_error(fmt::format(
                "IndexEntry `{}`: unrecognized coverage_status `{}` (fail-closed: unknown status is NOT silently coerced)",
                *id, *text)));
        out.insert_or_assign(std::move(*id), *status);
    }
    co_return out;
}

SourceCoverage tally_source_spans(const std::string& source_id, const std::string& scope_label,
                                  const std::vector<CoverageChunk>& chunks, const IndexStatuses& statuses) {
    std::vector<Span> spans;
    for (const auto& chunk : chunks) {
        if (chunk.source_id != source_id) continue;
        // Stays Uncovered when index_key matches no entry. Both distilled and fallback-chunked
        // entries count as Covered.
        SpanStatus status = SpanStatus::Uncovered;
        if (auto it = statuses.find(chunk.index_key); it != statuses.end())
            status = it->second == CoverageStatus::BoilerplateDropped ? SpanStatus::Boilerplate : SpanStatus::Covered;
        // index_key is left out of the comparison, so two chunks that cite the same span through
        // different entries become one span. The search is linear in the spans found so far.
        auto same = std::find_if(spans.begin(), spans.end(), [&](const Span& s) {
            return s.chunk->source_id == chunk.source_id && s.chunk->locator == chunk.locator && s.chunk->span == chunk.span;
        });
        // The best status wins whatever the order of the chunks: Uncovered then Boilerplate gives
        // Boilerplate, and a later Covered turns that into Covered.
        if (same != spans.end()) same->status = std::min(same->status, status);
        else spans.push_back(Span{&chunk, status});
    }
    SourceCoverage out{source_id, scope_label, {}, 0, 0};
    // Counting waits until all chunks are folded, because a span's status can still improve until
    // then.
    for (const auto& s : spans) {
        switch (s.status) {
        case SpanStatus::Covered: ++out.covered_span_count; break;
        case SpanStatus::Boilerplate: ++out.boilerplate_span_count; break;
        case SpanStatus::Uncovered: out.uncovered.push_back({s.chunk->source_id, s.chunk->locator, s.chunk->span}); break;
        }
    }
    return out;
}

// A source that no chunk cites is not an error: the tally comes back with zero counts and
// coverage() gives no number.
boost::asio::awaitable<Res<SourceCoverage>> measure_source_coverage(std::shared_ptr<TarnWellExpress> express,
                                                                    std::string tenant_id, std::string source_id,
                                                                    std::string scope_label) {
    auto chunks = co_await load_coverage_chunks(express, tenant_id);
    if (!chunks) co_return base::unexpected(std::move(chunks).error());
    auto statuses = co_await load_index_statuses(express, tenant_id);
    if (!statuses) co_return base::unexpected(std::move(statuses).error());
    co_return tally_source_spans(source_id, scope_label, *chunks, *statuses);
}

boost::asio::awaitable<Res<CorpusCoverage>> measure_corpus_coverage(std::shared_ptr<TarnWellExpress> express,
                                                                    std::string tenant_id, std::string scope_label,
                                                                    AnchorResolver resolver) {
    auto chunks = co_await load_coverage_chunks(express, tenant_id);
    if (!chunks) co_return base::unexpected(std::move(chunks).error());
    auto statuses = co_await load_index_statuses(express, tenant_id);
    if (!statuses) co_return base::unexpected(std::move(statuses).error());
    // A vector with a linear search, not a hash set, because the order of first appearance becomes
    // the order of the sources in the result.
    std::vector<std::string> sources;
    for (const auto& chunk : *chunks)
        if (std::find(sources.begin(), sources.end(), chunk.source_id) == sources.end()) sources.push_back(chunk.source_id);
    CorpusCoverage out;
    out.scope_label = scope_label;
    out.sources.reserve(sources.size());
    // Each tally walks all chunks again and skips those of other sources, so the work grows with
    // sources times chunks.
    for (const auto& source : sources) out.sources.push_back(tally_source_spans(source, scope_label, *chunks, *statuses));
    // Last use of express and tenant_id, so they can be moved here; the two loads above needed
    // copies.
    auto anchors = co_await load_accountability_anchors(std::move(express), std::move(tenant_id));
    if (!anchors) co_return base::unexpected(std::move(anchors).error());
    out.orphaned = select_orphaned_anchors(*anchors, resolver);
    out.unbacked = select_unbacked_anchors(*anchors);
    co_return out;
}

}  // namespace vantiro::tarnwell::provenance
