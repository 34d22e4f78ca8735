/*
 * Converts between the in-memory form of a migration and the text kept in its tracking row, and
 * brings database type names to one spelling for comparison. On the way in, the names,
 * description, checksum, joined statements and time are built; on the way back, read_text_column
 * fetches a column and split_statements undoes join_statements. The type comparisons normalise
 * both sides and then compare plain strings, and the MySQL form builds on the general one. The
 * functions share no state, and only utc_now_datetime reads the clock.
 */
#include "tarnwell/migration/text.hpp"

#include <fmt/format.h>

#include "base/hash/hash.hpp"
#include "base/text/quote.hpp"
#include "base/text/utf8.hpp"
#include "base/time/time_text.hpp"
#include "core/value_debug.hpp"

namespace vantiro::tarnwell {

// The version is a time stamp, an underscore and the joined change names. A new table users and a
// new column email on orders give create_users_and_add_email_orders after the stamp.
std::string migration_version_name(const SchemaChangeNames& changes, std::chrono::system_clock::time_point now) {
    // "2026-03-01T09:05:07Z" -> "20260301_090507".
    std::string stamp;
    // Only digits and the T survive, so dashes, colons and the closing Z drop out.
    for (char c : base::format_utc_iso8601(now)) {
        if (c == 'T') stamp += '_';
        else if (c >= '0' && c <= '9') stamp += c;
    }
    std::string name;
    auto add = [&](std::string part) {
        if (!name.empty()) name += "_and_";
        name += part;
    };
    for (const auto& table : changes.new_tables) add("create_" + table);
    for (const auto& [column, table] : changes.new_columns) add(fmt::format("add_{}_{}", column, table));
    if (name.empty()) name = "schema_change";
    return stamp + "_" + name;
}

std::string migration_description(std::size_t new_tables, std::size_t new_columns, std::size_t modified_columns) {
    std::string out;
    auto add = [&](std::size_t n, std::string_view what) {
        if (n == 0) return;
        if (!out.empty()) out += ", ";
        out += fmt::format("{} {}", n, what);
    };
    add(new_tables, "new table(s)");
    add(new_columns, "new column(s)");
    add(modified_columns, "modified column(s)");
    return out.empty() ? "no changes" : out;
}

// The line feed after each statement marks where it ends, so the lists {ab} and {a, b} give
// different digests. Order counts too: the same statements rearranged give another checksum.
std::string migration_checksum(const std::vector<std::string>& statements) {
    std::string input;
    for (const auto& s : statements) {
        input += s;
        input += '\n';
    }
    return base::sha256_hex(std::string_view(input));
}

std::string join_statements(const std::vector<std::string>& statements) {
    std::string out;
    for (std::size_t i = 0; i < statements.size(); ++i) {
        if (i) out += kStatementSeparator;
        out += statements[i];
    }
    return out;
}

std::vector<std::string> split_statements(std::string_view stored) {
    std::vector<std::string> out;
    // Each round takes the text before the next separator. When none is left, find returns npos,
    // substr takes the whole rest and the loop ends after that piece. Empty input therefore gives
    // an empty list, matching what join_statements writes for one.
    for (;;) {
        const auto at = stored.find(kStatementSeparator);
        const std::string_view piece = stored.substr(0, at);
        // Trimming serves the blank test alone; the piece is stored untrimmed, so a statement's
        // own leading and trailing space survives.
        if (!base::trim_white_space(piece).empty()) out.emplace_back(piece);
        if (at == std::string_view::npos) break;
        stored.remove_prefix(at + kStatementSeparator.size());
    }
    return out;
}

std::string applied_at_text(const base::DateTime& time) {
    std::string text = time.to_rfc3339();
    // A closing Z is swapped for the numeric offset, so 2026-03-01T09:05:07Z becomes
    // 2026-03-01T09:05:07+00:00. Text with another ending passes through unchanged.
    if (!text.empty() && text.back() == 'Z') {
        text.pop_back();
        text += "+00:00";
    }
    return text;
}

base::DateTime utc_now_datetime() {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    base::DateTime t;
    // A clock at or before the epoch leaves the default DateTime, which keeps a negative remainder
    // out of the unsigned nanos. For example, 1500000000 ns becomes secs 1 and nanos 500000000.
    if (ns > 0) {
        t.secs = ns / 1'000'000'000;
        t.nanos = static_cast<std::uint32_t>(ns % 1'000'000'000);
    }
    return t;
}

base::Result<std::string, TarnWellError> read_text_column(const core::ValueMap& row, std::string_view column) {
    const core::Value* v = row.find(column);
    if (!v)
        return base::unexpected(TarnWellError::make(
            TarnWellErrorKind::Migration,
            fmt::format("missing column {} in migration tracking table row", base::debug_quoted(column))));
    if (!v->is_string())
        return base::unexpected(TarnWellError::make(TarnWellErrorKind::Migration,
                                                    fmt::format("expected string for column {}, got {}",
                                                                base::debug_quoted(column), core::value_debug(*v))));
    return std::string(v->as_string());
}

std::string normalize_sql_type(std::string_view type) {
    std::string t(base::trim_white_space(type));
    for (char& c : t)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Aliases match the whole trimmed, lower-cased text, so INT8 becomes bigint while int8[] stays
    // as it is.
    if (t == "int8") return "bigint";
    if (t == "bool") return "boolean";
    if (t == "float8") return "double precision";
    if (t == "timestamp") return "timestamp without time zone";
    if (t == "timestamptz") return "timestamp with time zone";
    return t;
}

bool sql_types_equal(std::string_view a, std::string_view b) { return normalize_sql_type(a) == normalize_sql_type(b); }

// The steps depend on their order: clauses are cut first, aliases are replaced next, and only then
// are the decimal default and the integer widths handled, because an alias may produce either.
// INTEGER(11) UNSIGNED becomes int(11) unsigned and ends as int unsigned.
std::string normalize_mysql_column_type(std::string_view type) {
    std::string t = normalize_sql_type(type);
    if (const auto cut = t.find(" character set"); cut != std::string::npos) t.resize(cut);
    if (const auto cut = t.find(" collate"); cut != std::string::npos) t.resize(cut);
    // One word for each alias, then the display width of an integer type.
    static constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
        {"integer", "int"}, {"boolean", "tinyint(1)"}, {"bool", "tinyint(1)"}, {"double precision", "double"},
        {"numeric", "decimal"}, {"json", "longtext"},
    };
    // An alias counts only when the text ends after it or goes on with a bracket or a space, so a
    // longer word that merely begins with it is left alone. What follows the alias is kept.
    for (const auto& [alias, stored] : kAliases)
        if (t.starts_with(alias) && (t.size() == alias.size() || t[alias.size()] == '(' || t[alias.size()] == ' ')) {
            t = std::string(stored) + t.substr(alias.size());
            break;
        }
    // A bare decimal means precision 10 and scale 0 in MySQL, so that is spelled out to equal the
    // stored form. Position 7 is just past the word decimal, which puts the digits before a
    // trailing unsigned.
    if (t == "decimal" || t.starts_with("decimal ")) t.insert(7, "(10,0)");
    for (std::string_view integer : {"tinyint", "smallint", "mediumint", "int", "bigint"}) {
        if (!t.starts_with(integer) || t.size() == integer.size() || t[integer.size()] != '(') continue;
        const auto close = t.find(')', integer.size());
        if (close == std::string::npos) break;
        // The compared slice runs from the opening to the closing bracket, so tinyint(1) is kept
        // while tinyint(4) loses its width.
        if (integer == "tinyint" && t.compare(integer.size(), close + 1 - integer.size(), "(1)") == 0) break;
        t.erase(integer.size(), close + 1 - integer.size());
        break;
    }
    return t;
}

bool mysql_column_types_equal(std::string_view a, std::string_view b) {
    return normalize_mysql_column_type(a) == normalize_mysql_column_type(b);
}

// For an index on (a, b DESC) the result is a and b DESC: a sort direction stays part of its
// piece. A definition lacking either bracket gives an empty list.
std::vector<std::string> parse_index_columns(std::string_view definition) {
    std::vector<std::string> out;
    const auto open = definition.find('(');
    if (open == std::string_view::npos) return out;
    const auto close = definition.find(')', open + 1);
    if (close == std::string_view::npos) return out;
    std::string_view inside = definition.substr(open + 1, close - open - 1);
    for (;;) {
        const auto comma = inside.find(',');
        const std::string_view piece = base::trim_white_space(inside.substr(0, comma));
        if (!piece.empty()) out.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        inside.remove_prefix(comma + 1);
    }
    return out;
}

}  // namespace vantiro::tarnwell
