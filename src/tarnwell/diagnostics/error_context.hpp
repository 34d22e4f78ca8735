#pragma once
// The pieces of an enhanced database error message: the context line naming
// the model and table of the failed operation, and the "did you mean"
// suggestion for a mistyped column, chosen by edit distance. Pure; never fail.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantiro::tarnwell {

// What is known about the failed operation.
struct ErrorContext {
    std::optional<std::string> model;
    std::optional<std::string> table;
    std::vector<std::string> known_columns;
    // Of the failed statement, when there is one: its text and its parameter
    // values as texts; and the connection URL (shown only masked).
    std::optional<std::string> sql;
    std::vector<std::string> params;
    std::optional<std::string> connection_url;

    // This context with its known columns replaced by copies of `columns`.
    ErrorContext with_known_columns(const std::vector<std::string>& columns) const;
};

// "model: {}" and "table: {}", each when known, joined by ", ";
// "no additional context" with neither.
std::string error_context_line(const ErrorContext& context);

// Edit distance counted in Unicode characters; an insertion, deletion or
// replacement costs 1. Ill-formed bytes count as one character each.
std::size_t levenshtein_distance(std::string_view a, std::string_view b);

// The name the message points at (between its first single quote and the
// next, or after its last ':' when it has no quote; trimmed), compared with
// each known column: "Did you mean column '{}'?" for the nearest one at a
// distance below 3 (the first listed among equals), nothing otherwise.
std::optional<std::string> suggest_column(std::string_view message, const std::vector<std::string>& known_columns);

}  // namespace vantiro::tarnwell
