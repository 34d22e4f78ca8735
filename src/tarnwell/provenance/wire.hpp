#pragma once
// The wire names of the report enumerations and the JSON field writers the
// provenance reports share. Each writer appends `"key":value` (no comma) to
// a JSON object being written.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantiro::tarnwell::provenance {

enum class ActivationBucket : unsigned char { NotActivated, ActivatedUnattributed, OneAgent, SomeAgents, ManyAgents };
enum class IncorporationState : unsigned char { Incorporated, RetrievedNotIncorporated, RetrievedUnjudged, NotRetrieved };
enum class CoverageBand : unsigned char { FullyCovered, PartiallyCovered, NotCovered, NoData };

// "not-activated", "activated-unattributed", "1-agent", "some", "many"
std::string_view activation_bucket_text(ActivationBucket bucket) noexcept;
// "incorporated", "retrieved-not-incorporated", "retrieved-unjudged", "not-retrieved"
std::string_view incorporation_state_text(IncorporationState state) noexcept;
// "fully-covered", "partially-covered", "not-covered", "no-data"
std::string_view coverage_band_text(CoverageBand band) noexcept;

// An anchor as the coverage completeness names it.
struct CompletenessAnchor {
    std::string anchor_id;
    std::string anchor;
    std::string annotation;
};

struct CoverageCompleteness {
    std::uint64_t sources_represented = 0;  // the number of sources
    std::uint64_t sources_with_gaps = 0;    // sources with at least one uncovered span
    std::vector<CompletenessAnchor> unbacked_anchors;
    std::vector<CompletenessAnchor> orphaned_anchors;
    bool is_complete = false;
};

void write_key(std::string& out, std::string_view key);
void write_text_field(std::string& out, std::string_view key, std::string_view value);
void write_unsigned_field(std::string& out, std::string_view key, std::uint64_t value);
void write_optional_text(std::string& out, std::string_view key, const std::optional<std::string>& value);  // null when absent

// `"key":[{...},...]`: each item an object whose fields `write_item(item)`
// appends, comma-separated like the fields of any other object.
template <class T, class F>
void write_list(std::string& out, std::string_view key, const std::vector<T>& items, F&& write_item) {
    write_key(out, key);
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        out += '{';
        write_item(items[i]);
        out += '}';
    }
    out += ']';
}

void serialize_bucket_field(std::string& out, ActivationBucket bucket);            // "bucket":"..."
void serialize_incorporation_field(std::string& out, IncorporationState state);    // "incorporation":"..."
void serialize_coverage_band(std::string& out, CoverageBand band);                 // the JSON string alone
void serialize_completeness_field(std::string& out, const CoverageCompleteness& c);  // "completeness":{...}

}  // namespace vantiro::tarnwell::provenance
