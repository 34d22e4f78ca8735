#pragma once
// Reading statement texts the way each database's parser does: where string
// literals, quoted identifiers, dollar-quoted bodies and comments begin and
// end, so that text rewriting (placeholders) never touches them.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vantiro::sql {

enum class SqlDialect : std::uint8_t { Postgres, MySql, Sqlite };

// The dialect of a pool's backend name ("PostgreSQL", "MySQL", "SQLite").
SqlDialect dialect_of_backend(std::string_view backend_name) noexcept;

// When `text[at]` opens a literal, a quoted identifier, a dollar-quoted body
// or a comment of `dialect`, the position just past its end (the text's end
// when it is never closed); otherwise `at` itself.
//
// PostgreSQL: '...' (backslash escapes only in E'...'), "...", $tag$...$tag$,
// -- and nested /* */. MySQL: '...' and "..." with backslash escapes,
// `...`, "-- ", # and /* */. SQLite: '...', "...", `...`, [...], -- and /* */.
// A doubled closing quote stays inside its literal everywhere.
std::size_t skip_quoted_or_comment(std::string_view text, std::size_t at, SqlDialect dialect) noexcept;

}  // namespace vantiro::sql
