#pragma once
// A lexical map of one SQL statement for the tenant rewrites and the scope
// proof: which bytes are code (outside quoted literals and quoted names) and
// at which parenthesis depth each byte stands. What the map cannot read the
// same way on every database is refused: comments (they can hide or end a
// clause), ";" (a second statement), dollar quoting, a backslash inside
// quotes (an escape on MySQL, a plain character elsewhere), and unterminated
// quotes or unbalanced parentheses.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vantiro::tarnwell::tenancy {

class SqlScan {
public:
    // The map, or why the statement cannot be read safely.
    static base::Result<SqlScan, std::string> of(std::string_view sql);

    std::string_view text() const noexcept { return sql_; }
    bool is_code(std::size_t at) const noexcept { return at < code_.size() && code_[at]; }
    // Depth of the byte: a "(" and its ")" stand at the depth outside them.
    int depth(std::size_t at) const noexcept { return at < depth_.size() ? depth_[at] : 0; }

    // The first code occurrence of `word` at or after `from` and before `to`,
    // standing alone (no identifier character on either side), compared
    // ignoring ASCII case; a space in `word` matches any run of white space.
    // With `depth`, only occurrences at that depth count. Returns its start
    // and sets `end` (when given) just past it.
    std::optional<std::size_t> find_keyword(std::string_view word, std::size_t from, std::size_t to,
                                            std::optional<int> depth, std::size_t* end = nullptr) const;
    // The smallest start of any of `words` (see find_keyword).
    std::optional<std::size_t> find_first_of(std::span<const std::string_view> words, std::size_t from,
                                             std::size_t to, std::optional<int> depth) const;
    // Placeholders ("?", "$n") in code before `at`.
    std::size_t placeholders_before(std::size_t at) const;

private:
    std::string_view sql_;
    std::vector<std::uint8_t> code_;
    std::vector<int> depth_;
};

bool is_identifier_byte(char c) noexcept;
bool is_sql_space(char c) noexcept;

// The five tail clauses a WHERE body ends at, and the ones after which a
// statement's own rows are already chosen (RETURNING, locking, FETCH, WINDOW).
inline constexpr std::string_view kTailKeywords[] = {
    "ORDER BY", "GROUP BY", "HAVING", "LIMIT", "OFFSET", "RETURNING", "FOR", "FETCH", "WINDOW"};
inline constexpr std::string_view kSetOperations[] = {"UNION", "INTERSECT", "EXCEPT", "MINUS"};

}  // namespace vantiro::tarnwell::tenancy
