#pragma once
// SQL text helpers of the database framework: identifier checks and quoting,
// log-safe fingerprints of names, statements and databases, the rewriting of
// "?" placeholders for PostgreSQL and the casts a statement writes after its
// numbered parameters. All pure; none fails except where a result says so.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "tarnwell/error.hpp"

namespace vantiro::tarnwell {

enum class Dialect : std::uint8_t { Sqlite, Postgres, MySql };
using SqlDialect = Dialect;

// Not empty, first an ASCII letter or "_", then ASCII letters, digits and "_".
bool is_valid_sql_identifier(std::string_view name) noexcept;
// The above plus at most 63 bytes; InvalidIdentifier with the reason.
base::Result<base::Unit, TarnWellError> validate_sql_identifier(std::string_view name);
// `name` in backticks (MySQL) or double quotes (others), after validation.
base::Result<std::string, TarnWellError> quote_sql_identifier(std::string_view name, Dialect dialect);

// "len={bytes}+h={8 hex}": SipHash-1-3 (key 0, 0) over the bytes and 0xFF, low 32 bits.
std::string identifier_fingerprint(std::string_view name);
// "sql={FIRST WORD}+len={bytes}+h={8 hex}" ("<empty>" for a blank text).
std::string sql_fingerprint(std::string_view sql);
// "db" and 16 hex digits of SHA-256 over scheme://location (no credentials,
// query or fragment), or "db_unnormalizable".
std::string database_fingerprint(std::string_view url);
// "{scheme}://{location}" without credentials and query, or "db_unnormalizable".
std::string cache_namespace_for_url(std::string_view url);

struct PlaceholderLimitError {
    std::size_t count;
    std::size_t max;
    std::string to_string() const;
};
inline constexpr std::size_t kMaxPostgresPlaceholders = 65535;

// For PostgreSQL every "?" outside quoted identifiers, string literals,
// dollar-quoted bodies and comments becomes "$1", "$2", ...; more than 65535
// fail. Other dialects get the text unchanged.
base::Result<std::string, PlaceholderLimitError> translate_placeholders(std::string_view sql, Dialect dialect);
// The same as a QueryBuild error.
base::Result<std::string, TarnWellError> translate_placeholders_or_error(std::string_view sql, Dialect dialect);
// The small rewriter for builder output: steps over single-quoted strings only.
std::string qmark_to_dollar_placeholders(std::string_view sql, Dialect dialect);

enum class CastHint : std::uint8_t { Float8, Float4, Int4, Int8, Int2, Bool, Text, Bytes, Json, Uuid, Timestamp, Date };
// Lower-cased ASCII, white space runs collapsed to one blank, trimmed.
std::string normalize_type_name(std::string_view text);
std::optional<CastHint> cast_hint_for_type_name(std::string_view text);
// One entry per parameter position ($1 is position 0), up to the highest seen.
std::vector<std::optional<CastHint>> parse_sql_cast_hints(std::string_view sql);

}  // namespace vantiro::tarnwell
