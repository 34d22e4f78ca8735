/*
 * Carries values into SQL parameters and result rows back into value maps. Binding ends in
 * bind_typed_value for each value, except for timestamp text, which bind_with_hints sends through
 * mysql_datetime_text; the list binders differ in where their hints come from. Rows are read
 * column by column under keys cached per thread. For column types that has_undecoded_pg_column
 * reports, row_json_wrapper and decode_row_json_fallback form a second path: the first names the
 * column kRowJsonColumn and the second reads it by that name, so they must change together.
 */
#include "tarnwell/value_binding.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <limits>

#include <fmt/format.h>

#include "base/json/json_value.hpp"
#include "base/json/reader.hpp"
#include "base/time/date_time.hpp"
#include "core/value_json.hpp"

namespace vantiro::tarnwell {

namespace {

template <class I>
std::int64_t clamp_float(double f) {
    // NaN compares false with both bounds below and would reach the integer cast, which is
    // undefined for it.
    if (std::isnan(f)) return 0;
    const double t = std::trunc(f);
    // The range is tested in double before the cast, since casting an out-of-range double to an
    // integer is undefined. For int16, 40000.7 truncates to 40000 and comes back as 32767, while
    // -1.9 becomes -1. The int64 maximum rounds up to 2^63 as a double, so >= also stops 2^63
    // itself, which does not fit. Infinities end at the bounds too.
    if (t <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
    if (t >= static_cast<double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
    return static_cast<std::int64_t>(t);
}

}  // namespace

// Float is the one kind that looks at the hint; an Integer under Float4 or a String under
// Timestamp passes through as it is. The timestamp rewrite belongs to bind_with_hints and must
// happen before this call.
sql::SqlValue bind_typed_value(const core::Value& v, std::optional<CastHint> hint) {
    switch (v.kind()) {
        case core::ValueKind::Null: return sql::Null{};
        case core::ValueKind::Bool: return v.as_bool();
        case core::ValueKind::Integer: return v.as_int();
        case core::ValueKind::Float: {
            const double f = v.as_float();
            if (!hint) return f;
            switch (*hint) {
                // The round trip through float drops the digits a 32-bit column cannot hold: 0.1
                // is bound as about 0.100000001.
                case CastHint::Float4: return static_cast<double>(static_cast<float>(f));
                case CastHint::Int4: return clamp_float<std::int32_t>(f);
                case CastHint::Int8: return clamp_float<std::int64_t>(f);
                case CastHint::Int2: return clamp_float<std::int16_t>(f);
                default: return f;
            }
        }
        case core::ValueKind::String: return std::string(v.as_string());
        case core::ValueKind::Bytes: {
            const auto b = v.as_bytes();
            return sql::Blob(b.begin(), b.end());
        }
        case core::ValueKind::Array:
        case core::ValueKind::Object: return v.to_text();
    }
    return sql::Null{};
}

std::vector<sql::SqlValue> bind_with_cast_hints(std::string_view sql, const std::vector<core::Value>& values) {
    // Only a floating-point value binds by its cast: without one the text
    // need not be read.
    const bool any_float = std::any_of(values.begin(), values.end(),
                                       [](const core::Value& v) { return v.kind() == core::ValueKind::Float; });
    // With no Float among the values the hint list is empty, which bind_with_casts reads as "no
    // hint" for each of them.
    return bind_with_casts(any_float ? parse_sql_cast_hints(sql) : std::vector<std::optional<CastHint>>{}, values);
}

std::vector<sql::SqlValue> bind_with_casts(const std::vector<std::optional<CastHint>>& hints,
                                           const std::vector<core::Value>& values) {
    std::vector<sql::SqlValue> out;
    out.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Hints pair with values by position. With two hints and three values the third binds
        // unhinted; hints beyond the last value are ignored.
        out.push_back(bind_typed_value(values[i], i < hints.size() ? hints[i] : std::nullopt));
    }
    return out;
}

core::Value any_row_column_to_value(const sql::Row& row, std::size_t index) {
    auto at = row.at(index);
    // A failed column lookup gives the same empty value as SQL NULL, so a caller cannot tell the
    // two apart here.
    if (!at) return core::Value();
    const sql::SqlValue& v = **at;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return core::Value(*i);
    if (const auto* s = std::get_if<std::string>(&v)) return core::Value(std::string_view(*s));
    if (const auto* d = std::get_if<double>(&v)) return core::Value(*d);
    if (const auto* b = std::get_if<bool>(&v)) return core::Value(*b);
    if (const auto* blob = std::get_if<sql::Blob>(&v)) return core::Value::from_bytes(*blob);
    return core::Value();
}

const std::vector<core::SharedText>& row_column_keys(const sql::Row& row) {
    // A few column sets per thread, the oldest made way for: a caller
    // mostly reads the results of a handful of statements over and over.
    // An entry holds its column set, so no other set can take its address.
    struct Entry {
        std::shared_ptr<const sql::Columns> columns;
        std::vector<core::SharedText> keys;
    };
    constexpr std::size_t kEntries = 8;
    thread_local std::array<Entry, kEntries> entries;
    thread_local std::size_t next = 0;
    const auto& columns = row.shared_columns();
    for (const auto& e : entries) {
        // Compares the addresses of the column sets, not their names: two results with equal names
        // but separate sets get an entry each.
        if (e.columns == columns) return e.keys;
    }
    Entry& e = entries[next];
    // Slots are refilled in a ring, whatever their recent use: the ninth distinct set on a thread
    // overwrites slot 0 and drops that entry's hold on its old column set.
    next = (next + 1) % kEntries;
    e.keys.clear();
    e.keys.reserve(columns->names.size());
    for (const auto& name : columns->names) e.keys.emplace_back(name);
    e.columns = columns;
    return e.keys;
}

core::ValueMap row_to_value_map(const sql::Row& row) {
    core::ValueMap map;
    map.reserve(row.size());
    // The reference points into the thread's cache, so the loop must not call row_column_keys for
    // another row: a miss could rewrite this very slot.
    const auto& keys = row_column_keys(row);
    for (std::size_t i = 0; i < row.size() && i < keys.size(); ++i) {
        map.insert_or_assign(keys[i], any_row_column_to_value(row, i));
    }
    return map;
}

std::string row_json_wrapper(std::string_view sql) {
    // The statement lands inside parentheses as it is, so it must be valid as a subquery; a
    // trailing semicolon would break it. Braces in it do no harm, as it is a format argument and
    // not the format. The ::text cast lets the decoder fetch the column as a string.
    return fmt::format("SELECT row_to_json(_869_sub)::text AS {} FROM ({}) _869_sub", kRowJsonColumn, sql);
}

base::Result<Rows, TarnWellError> decode_row_json_fallback(const std::vector<sql::Row>& rows) {
    Rows out;
    out.reserve(rows.size());
    for (const sql::Row& row : rows) {
        // The first row that fails ends the whole decode with an error; rows already decoded are
        // dropped, not returned.
        auto text = row.get<std::string>(kRowJsonColumn);
        if (!text) {
            return base::unexpected(TarnWellError::query_build(fmt::format(
                "issue #869 fallback: failed to extract `{}` column: {}", kRowJsonColumn, text.error().display())));
        }
        base::json::Reader reader(*text);
        auto doc = base::json::read_json_value(reader);
        if (doc) {
            // Reading stops after one complete value, so the end check is what refuses text such
            // as {"a":1} x. Its error is moved into doc to share the report below.
            if (auto end = reader.end(); !end) doc = base::unexpected(std::move(end.error()));
        }
        if (!doc) {
            return base::unexpected(
                TarnWellError::query_build(fmt::format("issue #869 fallback: failed to parse row JSON: {}", doc.error().to_string())));
        }
        using Kind = base::json::JsonValue::Kind;
        if (doc->kind() != Kind::Object) {
            // Indexed by the numeric value of the kind, so the order must match the enumerators of
            // JsonValue::Kind.
            static constexpr std::string_view names[] = {"null", "bool", "number", "string", "array", "object"};
            return base::unexpected(TarnWellError::query_build(fmt::format(
                "issue #869 fallback: expected JSON object, got {}", names[static_cast<std::size_t>(doc->kind())])));
        }
        core::ValueMap map;
        map.reserve(doc->as_object().size());
        for (const auto& [name, value] : doc->as_object()) {
            map.insert_or_assign(std::string_view(name), core::value_from_json_value(value));
        }
        out.push_back(std::move(map));
    }
    return out;
}

bool has_undecoded_pg_column(const sql::Columns& columns) {
    for (const auto& type : columns.types) {
        // The trailing space is part of the marker: a type called just "OID" does not match.
        if (type.starts_with("OID ")) return true;
    }
    return false;
}

std::vector<sql::SqlValue> bind_with_hints(std::string_view sql, const std::vector<core::Value>& values,
                                           const std::vector<std::optional<CastHint>>& hints) {
    // Hints that do not line up one to one cannot be paired by position, so the casts in the
    // statement decide instead.
    if (hints.size() != values.size() || hints.empty()) return bind_with_cast_hints(sql, values);
    std::vector<sql::SqlValue> out;
    out.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // A Timestamp hint on a value that is not a string goes to bind_typed_value, which leaves
        // it unconverted.
        if (hints[i] == CastHint::Timestamp && values[i].is_string())
            out.push_back(mysql_datetime_text(values[i].as_string()));
        else
            out.push_back(bind_typed_value(values[i], hints[i]));
    }
    return out;
}

std::string mysql_datetime_text(std::string_view text) {
    auto parsed = base::DateTime::parse_rfc3339(text);
    if (!parsed) return std::string(text);
    // Cuts rather than rounds, so the time never moves forward: 123456789 ns becomes 123456000.
    parsed->nanos -= parsed->nanos % 1000;  // DATETIME keeps microseconds
    std::string out = parsed->to_rfc3339();
    // The text is in UTC by now, so dropping the Z loses nothing: a time of 12:30:00+02:00 ends as
    // 10:30:00, with a space in place of the T.
    if (!out.empty() && out.back() == 'Z') out.pop_back();
    if (const auto t = out.find('T'); t != std::string::npos) out[t] = ' ';
    return out;
}

}  // namespace vantiro::tarnwell
