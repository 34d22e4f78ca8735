/*
 * Turns Values into statement arguments and result rows back into Values for the SQL nodes. The
 * two placeholder functions walk the text with the same scanner and the same test for a name, so
 * what one detects the other rewrites. Rewriting binds each value as it meets its name, which
 * keeps the arguments in placeholder order. A RowDecoder is built once from a result's columns and
 * then applied to each row. Driver errors pass through redaction before their text reaches a
 * message.
 */
#include "nodes/sql/sql_support.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include <fmt/format.h>

#include "base/redact/database_error.hpp"
#include "core/error_source.hpp"

namespace vantiro::nodes::sql {
namespace {

bool ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool name_start(char c) noexcept { return ascii_letter(c) || c == '_'; }
bool name_char(char c) noexcept { return name_start(c) || (c >= '0' && c <= '9'); }

// Whether the ':' at `i` opens a parameter name.
bool opens_name(std::string_view s, std::size_t i) noexcept {
    // In "a::int" neither colon counts: the first is followed by ':', the second preceded by one.
    // ":1" and a ':' at the end of the text do not open a name either.
    return s[i] == ':' && i + 1 < s.size() && name_start(s[i + 1]) && (i == 0 || s[i - 1] != ':');
}

std::string upper_ascii(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is required, because toupper is undefined for negative char
    // values.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

NodeError driver_failure(std::string_view what, const vantiro::sql::SqlError& error) {
    std::string redacted = redact::redact_database_error(error);
    // Formatted before the redacted text is moved into the error source on the next line; swapping
    // the two would leave the message empty of it.
    std::string message = fmt::format("{}: {}", what, redacted);
    return NodeError::execution_failed(std::move(message), core::error_source_from_text(std::move(redacted)));
}

NodeError no_pool(std::string_view key) {
    return NodeError::execution_failed(fmt::format("no pool registered under key '{}'", key));
}

// Arguments are matched to placeholders by position, so callers must call this in the order the
// placeholders appear. Strings and bytes are copied, so `value` need not outlive the query.
void bind_sql_value(vantiro::sql::Query& query, const Value& value) {
    switch (value.kind()) {
        case core::ValueKind::Null: query.bind(vantiro::sql::Null{}); return;
        case core::ValueKind::Bool: query.bind(value.as_bool()); return;
        case core::ValueKind::Integer: query.bind(value.as_int()); return;
        case core::ValueKind::Float: query.bind(value.as_float()); return;
        case core::ValueKind::String: query.bind(std::string(value.as_string())); return;
        case core::ValueKind::Bytes: {
            const auto bytes = value.as_bytes();
            query.bind(vantiro::sql::Blob(bytes.begin(), bytes.end()));
            return;
        }
        case core::ValueKind::Array:
        case core::ValueKind::Object: {
            std::string json;
            value_to_json_text(value, json);
            query.bind(std::move(json));
            return;
        }
    }
}

bool uses_named_placeholders(std::string_view s, SqlDialect dialect) {
    std::size_t i = 0;
    while (i < s.size()) {
        // A result equal to `i` means that no literal, quoted identifier or comment starts here; a
        // different one is the position just past it.
        if (const std::size_t end = vantiro::sql::skip_quoted_or_comment(s, i, dialect); end != i) {
            i = end;
            continue;
        }
        if (opens_name(s, i)) return true;
        ++i;
    }
    return false;
}

// Repeated names are bound again: "a = :x OR b = :x" becomes "a = $1 OR b = $2" on PostgreSQL and
// "a = ? OR b = ?" elsewhere, with two arguments in both cases.
NodeOutcome<vantiro::sql::Query> rewrite_named_placeholders(std::string_view s, const ValueMap* params,
                                                            SqlDialect dialect) {
    vantiro::sql::Query query;
    query.sql.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        if (const std::size_t end = vantiro::sql::skip_quoted_or_comment(s, i, dialect); end != i) {
            // Copied whole, so a ":name" inside a literal or comment stays as written and needs no
            // entry in `params`.
            query.sql.append(s.substr(i, end - i));
            i = end;
            continue;
        }
        if (!opens_name(s, i)) {
            query.sql += s[i++];
            continue;
        }
        std::size_t j = i + 1;
        while (j < s.size() && name_char(s[j])) ++j;
        const std::string_view name = s.substr(i + 1, j - i - 1);
        const Value* value = params != nullptr ? params->find(name) : nullptr;
        if (value == nullptr) {
            return base::unexpected(NodeError::invalid_input("params", fmt::format("object with key '{}'", name),
                                                             fmt::format("missing key '{}'", name)));
        }
        // Must come before the placeholder is written: its number is the count of arguments
        // including this one, so the first name gives "$1".
        bind_sql_value(query, *value);
        if (dialect == SqlDialect::Postgres) {
            fmt::format_to(std::back_inserter(query.sql), "${}", query.binds.size());
        } else {
            query.sql += '?';
        }
        i = j;
    }
    return query;
}

// Sorts out names and types once, so that decode does no sorting or type lookup per row.
RowDecoder::RowDecoder(const vantiro::sql::Columns& columns) {
    const std::size_t n = columns.names.size();
    for (std::size_t index = 0; index < n; ++index) {
        // The type list may be shorter than the name list; a column without a type falls into
        // Other.
        const std::string type = upper_ascii(index < columns.types.size() ? columns.types[index] : std::string());
        Group group = Group::Other;
        if (type == "INT" || type == "INT2" || type == "INT4" || type == "INT8" || type == "INTEGER" ||
            type == "BIGINT" || type == "SMALLINT") {
            group = Group::Integer;
        } else if (type == "REAL" || type == "FLOAT" || type == "FLOAT4" || type == "FLOAT8" || type == "DOUBLE" ||
                   type == "NUMERIC" || type == "DECIMAL") {
            group = Group::Float;
        } else if (type == "BOOL" || type == "BOOLEAN") {
            group = Group::Boolean;
        } else if (type == "BLOB" || type == "BYTEA") {
            group = Group::Bytes;
        }
        columns_.push_back(Column{index, core::SharedText(columns.names[index]), group});
    }
    // Key order, and of several columns of one name only the last.
    std::stable_sort(columns_.begin(), columns_.end(),
                     [](const Column& a, const Column& b) { return a.name.view() < b.name.view(); });
    // The stable sort leaves columns of one name in result order, so overwriting the last entry
    // keeps the later one. Columns id, name, id sort to id(0), id(2), name(1) and end as id(2),
    // name(1).
    std::vector<Column> unique;
    unique.reserve(columns_.size());
    for (auto& c : columns_) {
        if (!unique.empty() && unique.back().name.view() == c.name.view()) {
            unique.back() = std::move(c);
        } else {
            unique.push_back(std::move(c));
        }
    }
    columns_ = std::move(unique);
}

// The kind of the stored value picks the branch; the declared type matters for booleans alone. In
// a boolean column 1 gives true, while 2 stays the Integer 2. SQL NULL, or a column that cannot be
// read, leaves the default Value.
Value RowDecoder::decode(const vantiro::sql::Row& row) const {
    ValueMap object;
    object.reserve(columns_.size());
    for (const Column& c : columns_) {
        auto at = row.at(c.index);
        Value value;
        if (at) {
            const vantiro::sql::SqlValue& v = **at;
            if (const auto* i = std::get_if<std::int64_t>(&v)) {
                // A boolean column stored as a 0/1 integer (SQLite, MySQL) is still a boolean.
                value = c.group == Group::Boolean && (*i == 0 || *i == 1) ? Value(*i == 1) : Value(*i);
            } else if (const auto* d = std::get_if<double>(&v)) {
                value = Value(*d);
            } else if (const auto* b = std::get_if<bool>(&v)) {
                value = Value(*b);
            } else if (const auto* s = std::get_if<std::string>(&v)) {
                value = Value(std::string_view(*s));
            } else if (const auto* blob = std::get_if<vantiro::sql::Blob>(&v)) {
                value = Value::from_bytes(*blob);
            }
        }
        object.insert_or_assign(c.name, std::move(value));
    }
    return Value(std::move(object));
}

std::int64_t whole_ms(std::chrono::steady_clock::duration d) {
    // Truncates, so 1.9 ms gives 1.
    return d.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Unlike RowDecoder, repeats are kept: id, name, id gives three names here while each row object
// has two keys.
ValueArray column_names(const vantiro::sql::Columns& columns) {
    ValueArray names;
    names.reserve(columns.names.size());
    for (const auto& n : columns.names) names.emplace_back(std::string_view(n));
    return names;
}

}  // namespace vantiro::nodes::sql
