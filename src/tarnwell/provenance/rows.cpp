/*
 * Decodes listed rows into typed records, and single columns into text, flags or counts, for the
 * provenance reports. The record decoders take the id first, since later errors quote it, then
 * read column by column and return at the first failure, so a half-filled record never leaves
 * them. Lists of chunk references may be stored as an array value or as JSON text, and both forms
 * end up in the same vector. The edge decoder is the exception to the strict reading: it has no
 * error path and falls back to empty fields.
 */
#include "tarnwell/provenance/rows.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/value_debug.hpp"

namespace vantiro::tarnwell::provenance {

namespace json = base::json;

namespace {

TarnWellError build_error(std::string text) { return TarnWellError::query_build(std::move(text)); }

// Folds a missing column and a stored null into one nullptr, which lets the optional readers treat
// both as absent. The required readers call row.find themselves, because their messages tell the
// two apart.
const core::Value* present(const Row& row, std::string_view column) {
    const core::Value* v = row.find(column);
    return v && !v->is_null() ? v : nullptr;
}

// Parses one JSON document and then requires the input to be at its end, so text left over after a
// complete value is an error instead of being dropped.
json::JResult<json::JsonValue> parse_json_text(std::string_view text) {
    json::Reader r(text);
    auto doc = json::read_json_value(r);
    if (!doc) return doc;
    if (auto end = r.end(); !end) return base::unexpected(std::move(end).error());
    return doc;
}

// Names a value's kind without its content, for messages that must not show the content. Strings
// and nulls would fall to "<other>", but read_agent_id has dealt with both before it asks.
std::string_view kind_token(const core::Value& v) {
    switch (v.kind()) {
    case core::ValueKind::Bool: return "<bool>";
    case core::ValueKind::Integer: return "<integer>";
    case core::ValueKind::Float: return "<float>";
    case core::ValueKind::Bytes: return "<bytes>";
    case core::ValueKind::Array: return "<array>";
    case core::ValueKind::Object: return "<object>";
    default: return "<other>";
    }
}

// Takes the id only to name the row in the error, so accountability_anchor_from_row has to decode
// the id before it calls this for the other text columns.
Res<std::string> anchor_text(const Row& row, std::string_view id, std::string_view column) {
    const core::Value* v = row.find(column);
    if (v && v->is_string()) return std::string(v->as_string());
    return base::unexpected(build_error(fmt::format("AccountabilityAnchor `{}`: column `{}` expected a string, got {}", id,
                                                    column, optional_value_debug(v))));
}

// The elements of a chunk_refs column: a JSON array value, or a text holding one.
Res<std::vector<core::Value>> chunk_ref_values(const Row& row, std::string_view id) {
    // A missing or null column is an error here, not an empty list; an entry without chunks has to
    // store an empty array, or the text `[]`.
    const core::Value* v = row.find("chunk_refs");
    if (v && v->is_array()) return std::vector<core::Value>(v->as_array().begin(), v->as_array().end());
    if (v && v->is_string()) {
        auto doc = parse_json_text(v->as_string());
        // Two failures share this branch: if the parse failed, the message carries the parser's
        // error, otherwise the text was valid JSON of another kind, such as an object.
        if (!doc || doc->kind() != json::JsonValue::Kind::Array)
            return base::unexpected(build_error(fmt::format("IndexEntry `{}`: chunk_refs is not a JSON array: {}", id,
                                                            doc ? std::string("expected a JSON array")
                                                                : doc.error().to_string())));
        std::vector<core::Value> out;
        // Elements may be of any JSON kind; unlike the anchor decoder, nothing here insists on
        // strings.
        for (const auto& element : doc->as_array()) out.push_back(json_to_value(element));
        return out;
    }
    return base::unexpected(
        build_error(fmt::format("IndexEntry `{}`: chunk_refs expected a JSON array, got {}", id, optional_value_debug(v))));
}

}  // namespace

// Five names, while DerivesFromEdge has four members: tenant_id belongs to the shared shape but
// derives_from_edge_from_row does not read it.
std::vector<std::string> derives_from_edge_fields() { return {"id", "artifact", "endpoint", "emitted_by", "tenant_id"}; }

std::string_view anchor_origin_text(AnchorOrigin origin) noexcept {
    switch (origin) {
    case AnchorOrigin::Distilled: return "distilled";
    case AnchorOrigin::HandAuthored: return "hand-authored";
    case AnchorOrigin::Unrecognized: break;
    }
    // Unrecognized has no stored word and yields an empty view.
    return {};
}

std::string_view coverage_status_text(CoverageStatus status) noexcept {
    switch (status) {
    case CoverageStatus::Distilled: return "distilled";
    case CoverageStatus::FallbackChunked: return "fallback-chunked";
    case CoverageStatus::BoilerplateDropped: return "boilerplate-dropped";
    }
    return {};
}

// Keeps a missing column apart from a stored null in messages: the first prints as None, the
// second as Some(...) around the null.
std::string optional_value_debug(const core::Value* value) {
    if (!value) return "None";
    return "Some(" + core::value_debug(*value) + ")";
}

DerivesFromEdge derives_from_edge_from_row(const Row& row) {
    const auto text = [&](std::string_view column) {
        const core::Value* v = row.find(column);
        return v && v->is_string() ? std::string(v->as_string()) : std::string();
    };
    DerivesFromEdge edge{text("id"), text("artifact"), text("endpoint"), std::nullopt};
    // Left unset, not made "", when the column is missing or not text, so a stored empty string
    // can still be told from no emitter.
    if (const core::Value* v = row.find("emitted_by"); v && v->is_string()) edge.emitted_by = std::string(v->as_string());
    return edge;
}

Res<AccountabilityAnchor> accountability_anchor_from_row(const Row& row) {
    AccountabilityAnchor a;
    // Read by hand and not through anchor_text, whose message needs the very id that is being
    // decoded here.
    const core::Value* id = row.find("id");
    if (!id || !id->is_string())
        return base::unexpected(build_error(
            fmt::format("AccountabilityAnchor row: column `id` expected a string, got {}", optional_value_debug(id))));
    a.id = std::string(id->as_string());
    auto anchor = anchor_text(row, a.id, "anchor");
    if (!anchor) return base::unexpected(std::move(anchor).error());
    a.anchor = std::move(*anchor);

    const core::Value* refs = row.find("chunk_refs");
    if (refs && refs->is_string()) {
        auto doc = parse_json_text(refs->as_string());
        // Starts true only for a parsed array, and one element of another kind turns it false for
        // good. `["a", 3]` is refused at the 3, while `[]` stays true and gives an anchor with no
        // chunks. The copy below runs only after the whole array has passed.
        bool strings = doc && doc->kind() == json::JsonValue::Kind::Array;
        if (strings)
            for (const auto& e : doc->as_array()) strings = strings && e.kind() == json::JsonValue::Kind::String;
        if (!strings)
            return base::unexpected(build_error(fmt::format("AccountabilityAnchor `{}`: chunk_refs is not a JSON string array: {}",
                                                            a.id, doc ? std::string("expected an array of strings")
                                                                      : doc.error().to_string())));
        for (const auto& e : doc->as_array()) a.chunk_refs.push_back(e.as_string());
    } else if (refs && refs->is_array()) {
        // Checks and copies in one pass; references already copied are discarded with the record
        // when a later element fails.
        for (const auto& e : refs->as_array()) {
            if (!e.is_string())
                return base::unexpected(build_error(fmt::format(
                    "AccountabilityAnchor `{}`: chunk_refs element expected a string, got {}", a.id, core::value_debug(e))));
            a.chunk_refs.emplace_back(e.as_string());
        }
    } else {
        return base::unexpected(build_error(fmt::format("AccountabilityAnchor `{}`: chunk_refs expected a JSON array, got {}",
                                                        a.id, optional_value_debug(refs))));
    }

    auto origin = anchor_text(row, a.id, "origin");
    if (!origin) return base::unexpected(std::move(origin).error());
    a.origin = parse_anchor_origin(*origin);
    // An unknown origin has to stop the decode: select_unbacked_anchors picks by Distilled alone,
    // so an anchor let through as Unrecognized would silently drop out of that sweep.
    if (a.origin == AnchorOrigin::Unrecognized)
        return base::unexpected(build_error(fmt::format(
            "AccountabilityAnchor `{}`: unrecognized origin `{}` (fail-closed: unknown origin is NOT unbacked-sweep-exempt)",
            a.id, *origin)));
    return a;
}

// Origin decides along with the empty list: a hand-authored anchor without chunks is not reported.
// The result holds copies, so it does not depend on the input's lifetime.
std::vector<AccountabilityAnchor> select_unbacked_anchors(const std::vector<AccountabilityAnchor>& anchors) {
    std::vector<AccountabilityAnchor> out;
    for (const auto& a : anchors)
        if (a.origin == AnchorOrigin::Distilled && a.chunk_refs.empty()) out.push_back(a);
    return out;
}

// Accepts exactly what read_non_null_text accepts, any string including an empty one; null and a
// missing column are refused by both, and only the wording of the error differs.
Res<std::string> read_required_text(const Row& row, std::string_view column, std::string_view context) {
    const core::Value* v = row.find(column);
    if (v && v->is_string()) return std::string(v->as_string());
    return base::unexpected(build_error(
        fmt::format("{}: column `{}` expected a string, got {}", context, column, optional_value_debug(v))));
}

Res<std::string> read_non_null_text(const Row& row, std::string_view column, std::string_view context) {
    const core::Value* v = row.find(column);
    if (v && v->is_string()) return std::string(v->as_string());
    return base::unexpected(build_error(
        fmt::format("{}: column `{}` expected a non-null string, got {}", context, column, optional_value_debug(v))));
}

// Has three outcomes: an error for a wrong kind, a successful but empty optional for null or
// missing, and a successful string. Callers must check the result before the optional inside it;
// an empty string counts as present.
Res<std::optional<std::string>> read_optional_text(const Row& row, std::string_view column, std::string_view context) {
    const core::Value* v = present(row, column);
    if (!v) return std::optional<std::string>();
    if (v->is_string()) return std::optional<std::string>(std::string(v->as_string()));
    return base::unexpected(build_error(
        fmt::format("{}: column `{}` expected a string or null, got {}", context, column, core::value_debug(*v))));
}

// Null is refused because the overlap report groups by this value, and an event without a key
// would have no group to be counted in.
Res<std::string> read_overlap_key(const Row& row, std::string_view column, std::string_view context) {
    const core::Value* v = row.find(column);
    if (v && v->is_string()) return std::string(v->as_string());
    return base::unexpected(build_error(fmt::format("{}: activation-overlap key column `{}` expected a non-null string, got {}",
                                                    context, column, optional_value_debug(v))));
}

// An empty optional is a success, and aggregate_activation_overlap then adds nobody to the key's
// set. An empty string is still a string, so it would count as one agent.
Res<std::optional<std::string>> read_agent_id(const Row& row, std::string_view context) {
    const core::Value* v = present(row, "agent_id");
    if (!v) return std::optional<std::string>();
    if (v->is_string()) return std::optional<std::string>(std::string(v->as_string()));
    return base::unexpected(build_error(
        fmt::format("{}: agent_id expected a string or null (null = main agent / session-grain, not a distinct agent), got "
                    "{} (value elided — agent identity)",
                    context, kind_token(*v))));
}

Res<std::optional<bool>> read_incorporated(const Row& row, std::string_view event_id) {
    const core::Value* v = present(row, "incorporated");
    if (!v) return std::optional<bool>();
    if (v->is_bool()) return std::optional<bool>(v->as_bool());
    // Accepts a flag stored as an integer, but only 0 and 1: 1 gives true, 0 gives false, and 2 or
    // -1 falls through to the error.
    if (v->is_int() && (v->as_int() == 0 || v->as_int() == 1)) return std::optional<bool>(v->as_int() == 1);
    return base::unexpected(build_error(
        fmt::format("RagIndexActivationEvent `{}`: incorporated expected a boolean or null (null = not-yet-judged), got {} "
                    "(fail-closed: never coerced to a judgement)",
                    event_id, core::value_debug(*v))));
}

// The message carries no entry id because this also reads the id column itself.
Res<std::string> read_index_entry_text(const Row& row, std::string_view column) {
    const core::Value* v = row.find(column);
    if (v && v->is_string()) return std::string(v->as_string());
    return base::unexpected(
        build_error(fmt::format("IndexEntry: column `{}` expected a string, got {}", column, optional_value_debug(v))));
}

Res<std::optional<std::string>> read_index_entry_optional_text(const Row& row, std::string_view column) {
    return read_optional_text(row, column, "IndexEntry");
}

// Decodes the full list just to take its size, so malformed text is an error and not a count of 0.
// Elements are not inspected: `["a", null]` counts as 2.
Res<std::size_t> count_index_entry_chunk_refs(const Row& row, std::string_view entry_id) {
    auto refs = chunk_ref_values(row, entry_id);
    if (!refs) return base::unexpected(std::move(refs).error());
    return refs->size();
}

Res<CoverageIndexEntry> coverage_index_entry_from_row(const Row& row) {
    CoverageIndexEntry e;
    auto id = read_index_entry_text(row, "id");
    if (!id) return base::unexpected(std::move(id).error());
    e.id = std::move(*id);
    auto description = read_index_entry_text(row, "description");
    if (!description) return base::unexpected(std::move(description).error());
    e.description = std::move(*description);
    auto status = read_index_entry_text(row, "coverage_status");
    if (!status) return base::unexpected(std::move(status).error());
    // The match is exact, so "Distilled" with a capital is refused. These words must stay the same
    // as those coverage_status_text returns, or a status written with that text could no longer be
    // read.
    if (*status == "distilled") e.coverage_status = CoverageStatus::Distilled;
    else if (*status == "fallback-chunked") e.coverage_status = CoverageStatus::FallbackChunked;
    else if (*status == "boilerplate-dropped") e.coverage_status = CoverageStatus::BoilerplateDropped;
    else
        return base::unexpected(build_error(fmt::format(
            "IndexEntry `{}`: unrecognized coverage_status `{}` (fail-closed: unknown status is NOT silently coerced)", e.id,
            *status)));
    auto tag = read_index_entry_optional_text(row, "framework_tag");
    if (!tag) return base::unexpected(std::move(tag).error());
    e.framework_tag = std::move(*tag);
    // Passes the decoded id so that a bad chunk list is reported against its entry; this is why id
    // is read first.
    auto refs = chunk_ref_values(row, e.id);
    if (!refs) return base::unexpected(std::move(refs).error());
    e.chunk_refs = std::move(*refs);
    return e;
}

// Leaves coverage_status and chunk_refs unread, so an entry with an unknown status still decodes
// here although coverage_index_entry_from_row rejects it.
Res<DeclaredIndexEntry> declared_index_entry_from_row(const Row& row) {
    DeclaredIndexEntry e;
    auto id = read_non_null_text(row, "id", "IndexEntry");
    if (!id) return base::unexpected(std::move(id).error());
    e.id = std::move(*id);
    auto description = read_non_null_text(row, "description", "IndexEntry");
    if (!description) return base::unexpected(std::move(description).error());
    e.description = std::move(*description);
    auto tag = read_optional_text(row, "framework_tag", "IndexEntry");
    if (!tag) return base::unexpected(std::move(tag).error());
    e.framework_tag = std::move(*tag);
    return e;
}

// Converts recursively, so the call depth follows the nesting of the document.
core::Value json_to_value(const json::JsonValue& j) {
    switch (j.kind()) {
    case json::JsonValue::Kind::Null: return core::Value();
    case json::JsonValue::Kind::Bool: return core::Value(j.as_bool());
    case json::JsonValue::Kind::Number: {
        const auto& n = j.as_number();
        if (n.kind == json::Number::Kind::I64) return core::Value(n.i);
        if (n.kind == json::Number::Kind::U64) {
            // The integer value is signed, so an unsigned number is kept exact only up to
            // 9223372036854775807. Anything above becomes a double and may lose low digits:
            // 18446744073709551615 turns into 18446744073709551616.
            if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return core::Value(static_cast<std::int64_t>(n.u));
            return core::Value(static_cast<double>(n.u));
        }
        return core::Value(n.f);
    }
    case json::JsonValue::Kind::String: return core::Value(j.as_string());
    case json::JsonValue::Kind::Array: {
        core::ValueArray out;
        for (const auto& e : j.as_array()) out.push_back(json_to_value(e));
        return core::Value(std::move(out));
    }
    case json::JsonValue::Kind::Object: {
        core::ValueMap out;
        // If a key comes up twice, the later value replaces the earlier one.
        for (const auto& [k, v] : j.as_object()) out.insert_or_assign(k, json_to_value(v));
        return core::Value(std::move(out));
    }
    }
    return core::Value();
}

}  // namespace vantiro::tarnwell::provenance
