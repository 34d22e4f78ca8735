#pragma once
// Between workflow values and SQL: binding a parameter by the cast the
// statement writes for it, decoding the columns of a result row, and the
// rows of the PostgreSQL JSON fallback (types the row decoder does not know
// come back through row_to_json).
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/sql/row.hpp"
#include "core/value.hpp"
#include "tarnwell/error.hpp"
#include "tarnwell/sql_text.hpp"

namespace vantiro::tarnwell {

using Rows = std::vector<core::ValueMap>;

// One bind value: Null stays NULL (the server types it from its use); Bool,
// Integer and String as they are; a Float by the hint (Real narrowed to 32
// bits, Int4/Int2/Int8 truncated and clamped, NaN 0); Bytes as bytes;
// Array and Object as their text form.
sql::SqlValue bind_typed_value(const core::Value& value, std::optional<CastHint> hint);
// MySQL's DATETIME refuses RFC 3339 text with an offset: the same instant in
// UTC as "YYYY-MM-DD HH:MM:SS[.ffffff]", the form the framework writes its
// own timestamps in. Any other text comes back unchanged, for the server to
// take or refuse.
std::string mysql_datetime_text(std::string_view text);
// The binds of `values` with the casts of `sql` (already numbered).
std::vector<sql::SqlValue> bind_with_cast_hints(std::string_view sql, const std::vector<core::Value>& values);
// The same with the statement's casts already parsed (parse_sql_cast_hints).
std::vector<sql::SqlValue> bind_with_casts(const std::vector<std::optional<CastHint>>& casts,
                                           const std::vector<core::Value>& values);
// Each value by the hint given for it when there is one per value, else by
// the statement's casts as above. The hints come from a model's fields: a
// Timestamp hint (a MySQL timestamp field) turns RFC 3339 text into the
// DATETIME form, see mysql_datetime_text.
std::vector<sql::SqlValue> bind_with_hints(std::string_view sql, const std::vector<core::Value>& values,
                                           const std::vector<std::optional<CastHint>>& hints);

// A column as a value by its own type: integers, texts, floats, booleans;
// blobs as Bytes; NULL as Null.
core::Value any_row_column_to_value(const sql::Row& row, std::size_t index);
// The row as a map from column name to value (a later column of the same
// name replaces an earlier one).
core::ValueMap row_to_value_map(const sql::Row& row);
// The row's column names as map keys, one per column. Made once per column
// set and thread, then shared by every map made from rows of that set: a
// key costs a count, not a copy of its text. Valid until the thread's next
// call.
const std::vector<core::SharedText>& row_column_keys(const sql::Row& row);

inline constexpr std::string_view kRowJsonColumn = "_tarnwell_869_row_json";
// "SELECT row_to_json(_869_sub)::text AS _tarnwell_869_row_json FROM (sql) _869_sub".
std::string row_json_wrapper(std::string_view sql);
// The fallback's rows: each one JSON object text in kRowJsonColumn.
base::Result<Rows, TarnWellError> decode_row_json_fallback(const std::vector<sql::Row>& rows);
// Whether a PostgreSQL result holds a column whose type the decoder does not
// know (it would arrive as the server's text form).
bool has_undecoded_pg_column(const sql::Columns& columns);

}  // namespace vantiro::tarnwell
