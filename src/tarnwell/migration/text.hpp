#pragma once
// The text forms of migrations: the version name and description of a
// planned migration, the checksum of its statements, the stored form of a
// statement list, the recording time, the reading of a tracking-table text
// column, and the type-name normalisation the schema comparison compares
// with. All pure.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/time/date_time.hpp"
#include "core/value.hpp"
#include "tarnwell/error.hpp"

namespace vantiro::tarnwell {

// Between two statements of a stored list.
inline constexpr std::string_view kStatementSeparator = "\n---\n";

// What a version name and a description are made of.
struct SchemaChangeNames {
    std::vector<std::string> new_tables;
    // (column, table) of each added column.
    std::vector<std::pair<std::string, std::string>> new_columns;
    std::size_t modified_columns = 0;
};

// "{%Y%m%d_%H%M%S}_{parts}": "create_{table}" per new table, then
// "add_{column}_{table}" per new column, joined by "_and_"; "schema_change"
// when there is neither. The time is `now` in UTC.
std::string migration_version_name(const SchemaChangeNames& changes, std::chrono::system_clock::time_point now);
// "{} new table(s)", "{} new column(s)", "{} modified column(s)" for the
// non-zero counts, joined by ", "; "no changes" when all are zero.
std::string migration_description(std::size_t new_tables, std::size_t new_columns, std::size_t modified_columns);
// SHA-256 over each statement followed by a line feed, as 64 lowercase hex digits.
std::string migration_checksum(const std::vector<std::string>& statements);

// The statements joined by the separator ("" for none).
std::string join_statements(const std::vector<std::string>& statements);
// The stored text cut at every separator; blank pieces dropped, the others
// kept as they are.
std::vector<std::string> split_statements(std::string_view stored);

// RFC 3339 with "+00:00" and the shortest exact fraction (3, 6 or 9 digits).
std::string applied_at_text(const base::DateTime& time);
base::DateTime utc_now_datetime();

// The text of a String column of a tracking-table row; Migration errors for
// a missing column and for a value of another kind.
base::Result<std::string, TarnWellError> read_text_column(const core::ValueMap& row, std::string_view column);

// Trimmed, ASCII lower-cased, and int8, bool, float8, timestamp and
// timestamptz read as their long names.
std::string normalize_sql_type(std::string_view type);
bool sql_types_equal(std::string_view a, std::string_view b);
// A MySQL/MariaDB column type (information_schema's COLUMN_TYPE, or the type
// the table DDL writes) in one form: lower-cased, the DDL's character set
// and collation clause cut, integer display widths dropped (tinyint(1), the
// boolean, keeps its own), and the aliases the server rewrites read as what
// it stores (integer as int, boolean as tinyint(1), double precision as
// double, numeric as decimal, JSON as MariaDB's longtext).
std::string normalize_mysql_column_type(std::string_view type);
bool mysql_column_types_equal(std::string_view a, std::string_view b);

// Bind values built one by one (a braced list's backing array must not live
// across a suspension point: GCC 12 miscompiles that).
template <class... T>
std::vector<core::Value> bind_args(T&&... values) {
    std::vector<core::Value> out;
    out.reserve(sizeof...(T));
    (out.emplace_back(std::forward<T>(values)), ...);
    return out;
}

// The columns of a PostgreSQL index definition: the pieces between the
// first "(" and the first ")" after it, split at ",", trimmed, blanks dropped.
std::vector<std::string> parse_index_columns(std::string_view definition);

}  // namespace vantiro::tarnwell
