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
    bool is_code(std::size_t at) const noexcept { return at < cells_.size() && (cells_[at] & 1) != 0; }
    // Depth of the byte: a "(" and its ")" stand at the depth outside them.
    int depth(std::size_t at) const noexcept { return at < cells_.size() ? static_cast<int>(cells_[at] >> 1) : 0; }

    // The first code occurrence of `word` at or after `from` and before `to`,
    // standing alone (no identifier character on either side), compared
    // ignoring ASCII case; a space in `word` matches any run of white space.
    // With `depth`, only occurrences at that depth count. Returns its start
    // and sets `end` (when given) just past it. `word` is upper-case ASCII
    // letters and single spaces, starting with a letter.
    std::optional<std::size_t> find_keyword(std::string_view word, std::size_t from, std::size_t to,
                                            std::optional<int> depth, std::size_t* end = nullptr) const;
    // The smallest start of any of `words` (see find_keyword).
    std::optional<std::size_t> find_first_of(std::span<const std::string_view> words, std::size_t from,
                                             std::size_t to, std::optional<int> depth) const;
    // Placeholders ("?", "$n") in code before `at`.
    std::size_t placeholders_before(std::size_t at) const;

private:
    // Where `word` matches at `at` (a word start), reading no byte at or
    // after `to`: the end of the match, else 0.
    std::size_t match_at(std::size_t at, std::string_view word, std::size_t to) const noexcept;

    std::string_view sql_;
    // Per byte: its depth times two, plus one for a code byte.
    std::vector<std::uint32_t> cells_;
    // Ascending: the code letters that begin a word (no code identifier
    // byte before them), the only places a keyword can start, so a search
    // visits these instead of every byte; and the placeholders' first bytes
    // ("?", "$"), which no letter shares.
    std::vector<std::size_t> marks_;
};

constexpr bool is_identifier_byte(char c) noexcept {
    const auto u = static_cast<unsigned char>(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           u >= 0x80;
}
constexpr bool is_sql_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The five tail clauses a WHERE body ends at, and the ones after which a
// statement's own rows are already chosen (RETURNING, locking, FETCH, WINDOW).
inline constexpr std::string_view kTailKeywords[] = {
    "ORDER BY", "GROUP BY", "HAVING", "LIMIT", "OFFSET", "RETURNING", "FOR", "FETCH", "WINDOW"};
inline constexpr std::string_view kSetOperations[] = {"UNION", "INTERSECT", "EXCEPT", "MINUS"};

}  // namespace vantiro::tarnwell::tenancy
