#pragma once
// What the SQL node types share: their errors (driver text always redacted),
// how a Value is bound, how named parameters become the pool's placeholders,
// and how result rows become Values.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/sql/error.hpp"
#include "base/sql/row.hpp"
#include "base/sql/statement_text.hpp"
#include "base/sql/value.hpp"
#include "nodes/common/node_helpers.hpp"

namespace vantiro::nodes::sql {

using vantiro::sql::SqlDialect;

inline constexpr std::string_view kSqlCategory = "sql";

// ExecutionFailed "{what}: {redacted driver text}" whose source is the
// redacted text as well: neither ever carries a URL, a password or a row value.
NodeError driver_failure(std::string_view what, const vantiro::sql::SqlError& error);
// ExecutionFailed "no pool registered under key '{key}'".
NodeError no_pool(std::string_view key);

// Appends `value` as the statement's next argument: Null as NULL, scalars as
// themselves, Array and Object as their compact JSON text.
void bind_sql_value(vantiro::sql::Query& query, const Value& value);

// A ':' followed by an ASCII letter or '_' that does not follow another ':'
// and stands outside literals, quoted identifiers and comments.
bool uses_named_placeholders(std::string_view text, SqlDialect dialect);

// Replaces each ":name" (as above) with the dialect's placeholder ("$1",
// "$2", ... on PostgreSQL, "?" elsewhere) and binds its value from `params`,
// once per occurrence. A name that `params` lacks (or no map at all) is
// InvalidInput {"params", "object with key '{name}'", "missing key '{name}'"}.
NodeOutcome<vantiro::sql::Query> rewrite_named_placeholders(std::string_view text, const ValueMap* params,
                                                            SqlDialect dialect);

// Result rows as Objects keyed by column name (a later column of the same
// name wins). Integer columns give Integer, floating-point columns Float,
// boolean columns Bool (also from 0 and 1), byte strings Bytes, text String
// and SQL NULL Null; a column of another declared type gives its value's own
// kind.
class RowDecoder {
public:
    explicit RowDecoder(const vantiro::sql::Columns& columns);
    Value decode(const vantiro::sql::Row& row) const;

private:
    enum class Group : std::uint8_t { Integer, Float, Boolean, Bytes, Other };
    struct Column {
        std::size_t index;
        core::SharedText name;
        Group group;
    };
    std::vector<Column> columns_;  // in key order, one per distinct name
};

// Whole milliseconds of a steady-clock span; 0 for a negative one.
std::int64_t whole_ms(std::chrono::steady_clock::duration d);

// The column names of a result's first row, in the database's order.
ValueArray column_names(const vantiro::sql::Columns& columns);

}  // namespace vantiro::nodes::sql
