#pragma once
// Records of the provenance store read back from listed rows (column name to
// value), and the typed column readers every provenance report shares. Stored
// vocabulary is read fail closed: a value of the wrong kind ends the read with
// a QueryBuild error naming the model, the row and the value (an agent
// identity only by its kind); nothing is skipped, coerced or defaulted.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json_value.hpp"
#include "base/result.hpp"
#include "core/value.hpp"
#include "tarnwell/error.hpp"
#include "tarnwell/model/model.hpp"

namespace vantiro::tarnwell::provenance {

template <class T>
using Res = base::Result<T, TarnWellError>;
using Row = core::ValueMap;

struct DerivesFromEdge {
    std::string id;
    std::string artifact;  // anchor of the derived artifact
    std::string endpoint;  // anchor of one provenance source
    std::optional<std::string> emitted_by;
    friend bool operator==(const DerivesFromEdge&, const DerivesFromEdge&) = default;
};

// The frozen field shape of an edge shared with other programs.
std::vector<std::string> derives_from_edge_fields();

// The stored word of an origin: "distilled", "hand-authored".
std::string_view anchor_origin_text(AnchorOrigin origin) noexcept;

struct AccountabilityAnchor {
    std::string id;
    std::string anchor;
    std::vector<std::string> chunk_refs;
    AnchorOrigin origin = AnchorOrigin::Distilled;
};

enum class CoverageStatus : unsigned char { Distilled, FallbackChunked, BoilerplateDropped };
std::string_view coverage_status_text(CoverageStatus status) noexcept;

// An index entry as the coverage report reads it.
struct CoverageIndexEntry {
    std::string id;
    std::string description;
    CoverageStatus coverage_status = CoverageStatus::Distilled;
    std::optional<std::string> framework_tag;
    std::vector<core::Value> chunk_refs;
};

// An index entry as the activation report reads it.
struct DeclaredIndexEntry {
    std::string id;
    std::string description;
    std::optional<std::string> framework_tag;
};

// Missing or non-text id/artifact/endpoint become "", emitted_by absent. Never fails.
DerivesFromEdge derives_from_edge_from_row(const Row& row);
Res<AccountabilityAnchor> accountability_anchor_from_row(const Row& row);
// The distilled anchors without backing chunks, in input order.
std::vector<AccountabilityAnchor> select_unbacked_anchors(const std::vector<AccountabilityAnchor>& anchors);

Res<CoverageIndexEntry> coverage_index_entry_from_row(const Row& row);
Res<DeclaredIndexEntry> declared_index_entry_from_row(const Row& row);

// "Integer(5)", "Null", "String(\"x\")"; the optional form: "None" or "Some(...)".
std::string optional_value_debug(const core::Value* value);

Res<std::string> read_required_text(const Row& row, std::string_view column, std::string_view context);
Res<std::string> read_non_null_text(const Row& row, std::string_view column, std::string_view context);
Res<std::optional<std::string>> read_optional_text(const Row& row, std::string_view column, std::string_view context);
Res<std::string> read_overlap_key(const Row& row, std::string_view column, std::string_view context);
// Column agent_id: a string is an agent; null or missing is none. Other kinds
// are refused by kind token only, so an identity never reaches a message.
Res<std::optional<std::string>> read_agent_id(const Row& row, std::string_view context);
// Column incorporated: a boolean, or 0 / 1; null or missing: not judged.
Res<std::optional<bool>> read_incorporated(const Row& row, std::string_view event_id);
Res<std::string> read_index_entry_text(const Row& row, std::string_view column);
Res<std::optional<std::string>> read_index_entry_optional_text(const Row& row, std::string_view column);
Res<std::size_t> count_index_entry_chunk_refs(const Row& row, std::string_view entry_id);

core::Value json_to_value(const base::json::JsonValue& json);

// Every listed row decoded by `from_row`, in listing order; the first row
// that fails to decode fails the whole list.
template <class T>
Res<std::vector<T>> decode_rows(const std::vector<Row>& rows, Res<T> (*from_row)(const Row&)) {
    std::vector<T> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        auto item = from_row(row);
        if (!item) return base::unexpected(std::move(item).error());
        out.push_back(std::move(*item));
    }
    return out;
}

}  // namespace vantiro::tarnwell::provenance
