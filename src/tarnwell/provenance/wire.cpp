/*
 * Turns provenance report values into JSON text by appending to one caller-owned string.
 * Enumerations first become fixed wire names, and the field writers then put those names, numbers
 * or strings after an escaped key. Keys and strings go through the shared JSON string writer,
 * while punctuation is appended by hand. No writer adds a comma before or after its own output, so
 * whoever composes an object must place the separators between fields.
 */
#include "tarnwell/provenance/wire.hpp"

#include <fmt/format.h>

#include <iterator>

#include "base/json/writer.hpp"

namespace vantiro::tarnwell::provenance {

// The switch has no default case, so a compiler that warns on unhandled enumerators can point here
// when a bucket is added.
std::string_view activation_bucket_text(ActivationBucket bucket) noexcept {
    switch (bucket) {
    case ActivationBucket::NotActivated: return "not-activated";
    case ActivationBucket::ActivatedUnattributed: return "activated-unattributed";
    case ActivationBucket::OneAgent: return "1-agent";
    case ActivationBucket::SomeAgents: return "some";
    case ActivationBucket::ManyAgents: return "many";
    }
    // Reached only when the value matches none of the enumerators; the field would then carry an
    // empty string.
    return {};
}

std::string_view incorporation_state_text(IncorporationState state) noexcept {
    switch (state) {
    case IncorporationState::Incorporated: return "incorporated";
    case IncorporationState::RetrievedNotIncorporated: return "retrieved-not-incorporated";
    case IncorporationState::RetrievedUnjudged: return "retrieved-unjudged";
    case IncorporationState::NotRetrieved: return "not-retrieved";
    }
    return {};
}

std::string_view coverage_band_text(CoverageBand band) noexcept {
    switch (band) {
    case CoverageBand::FullyCovered: return "fully-covered";
    case CoverageBand::PartiallyCovered: return "partially-covered";
    case CoverageBand::NotCovered: return "not-covered";
    case CoverageBand::NoData: return "no-data";
    }
    return {};
}

void write_key(std::string& out, std::string_view key) {
    base::json::write_string(out, key);
    out += ':';
}

void write_text_field(std::string& out, std::string_view key, std::string_view value) {
    write_key(out, key);
    base::json::write_string(out, value);
}

// Written as a bare decimal number, without quotes: key "n" and value 12 give "n":12.
void write_unsigned_field(std::string& out, std::string_view key, std::uint64_t value) {
    write_key(out, key);
    fmt::format_to(std::back_inserter(out), "{}", value);
}

// An absent value and an empty one stay distinct: the first is written as null, the second as "".
void write_optional_text(std::string& out, std::string_view key, const std::optional<std::string>& value) {
    write_key(out, key);
    if (value) base::json::write_string(out, *value);
    else out += "null";
}

void serialize_bucket_field(std::string& out, ActivationBucket bucket) {
    write_text_field(out, "bucket", activation_bucket_text(bucket));
}

void serialize_incorporation_field(std::string& out, IncorporationState state) {
    write_text_field(out, "incorporation", incorporation_state_text(state));
}

void serialize_coverage_band(std::string& out, CoverageBand band) { base::json::write_string(out, coverage_band_text(band)); }

namespace {

// The callback writes only the fields and the commas between them; write_list adds the braces and
// the commas between items. An empty vector gives "key":[].
void write_anchors(std::string& out, std::string_view key, const std::vector<CompletenessAnchor>& items) {
    write_list(out, key, items, [&out](const CompletenessAnchor& a) {
        write_text_field(out, "anchor_id", a.anchor_id);
        out += ',';
        write_text_field(out, "anchor", a.anchor);
        out += ',';
        write_text_field(out, "annotation", a.annotation);
    });
}

}  // namespace

// The nested object is closed here, but a comma after it is left to the caller. The is_complete
// flag is written as given and is not derived from the counts or lists.
void serialize_completeness_field(std::string& out, const CoverageCompleteness& c) {
    write_key(out, "completeness");
    out += '{';
    write_unsigned_field(out, "sources_represented", c.sources_represented);
    out += ',';
    write_unsigned_field(out, "sources_with_gaps", c.sources_with_gaps);
    out += ',';
    write_anchors(out, "unbacked_anchors", c.unbacked_anchors);
    out += ',';
    write_anchors(out, "orphaned_anchors", c.orphaned_anchors);
    out += ',';
    write_key(out, "is_complete");
    out += c.is_complete ? "true" : "false";
    out += '}';
}

}  // namespace vantiro::tarnwell::provenance
