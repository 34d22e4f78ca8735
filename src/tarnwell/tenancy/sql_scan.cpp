/*
 * Reads a SQL statement once from left to right and records for each byte whether it is code and
 * how deeply it is nested, along with an ascending list of the places where a word or placeholder
 * begins. The pass ends with an error at the first construct it refuses, so a finished map covers
 * the whole text. The searches then walk the list of marks, narrow it by range and depth, and
 * compare text only at those marks. Quoted text gets no marks, so a keyword inside a literal is
 * not found.
 */
#include "tarnwell/tenancy/sql_scan.hpp"

#include <algorithm>
#include <cassert>

namespace vantiro::tarnwell::tenancy {

namespace {

char upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The bytes of which the scan makes more than "code at this depth": quotes,
// the starts of comments, ";", "$", "?" and parentheses.
constexpr bool is_special(char c) noexcept {
    // A byte missing from this list takes the short path in SqlScan::of, so the first byte of a
    // new lexical case has to be added here too.
    switch (c) {
    case '\'': case '"': case '`': case '-': case '/': case '#': case ';': case '$': case '?': case '(': case ')':
        return true;
    default: return false;
    }
}

}  // namespace

base::Result<SqlScan, std::string> SqlScan::of(std::string_view sql) {
    SqlScan s;
    // Only a view is kept, so the caller's text must outlive the scan.
    s.sql_ = sql;
    const std::size_t n = sql.size();
    s.cells_.assign(n, 0);
    s.marks_.reserve(n / 2 + 1);  // a statement's words and placeholders, as a rule, in one allocation
    std::uint32_t depth = 0;
    bool after_word = false;  // the byte before is a code identifier byte
    std::size_t i = 0;
    while (i < n) {
        const char c = sql[i];
        if (!is_special(c)) {
            s.cells_[i] = depth * 2 + 1;
            // Digits and "_" set after_word as well, so the "a" in "1a" or "_a" begins no word.
            if (is_letter(c) && !after_word) s.marks_.push_back(i);
            after_word = is_identifier_byte(c);
            ++i;
            continue;
        }
        if (c == '\'' || c == '"' || c == '`') {
            // A quoted literal or name; the quote doubled stands for itself.
            std::size_t j = i + 1;
            bool closed = false;
            while (j < n) {
                if (sql[j] == '\\' && c != '`')
                    return base::unexpected(std::string("a backslash inside quotes reads differently on each database"));
                if (sql[j] == c) {
                    // In 'it''s' the second quote is followed by another, so both are skipped and
                    // the literal runs on to the last one.
                    if (j + 1 < n && sql[j + 1] == c) {
                        j += 2;
                        continue;
                    }
                    closed = true;
                    break;
                }
                ++j;
            }
            if (!closed) return base::unexpected(std::string("unterminated quoted text"));
            // The quotes themselves are covered too. An even value clears the code bit but keeps
            // the depth: a literal inside one pair of parentheses holds 2.
            for (std::size_t k = i; k <= j; ++k) s.cells_[k] = depth * 2;
            after_word = false;
            i = j + 1;
            continue;
        }
        if ((c == '-' && i + 1 < n && sql[i + 1] == '-') || (c == '/' && i + 1 < n && sql[i + 1] == '*') || c == '#')
            return base::unexpected(std::string("comments are not accepted"));
        if (c == ';') return base::unexpected(std::string("several statements are not accepted"));
        const bool digit_next = i + 1 < n && is_digit(sql[i + 1]);
        // "$$" or "$tag$" would open a quoted body. "a$b" passes because the dollar continues a
        // name, and "$1" because it is a placeholder.
        if (c == '$' && !after_word && !digit_next)
            return base::unexpected(std::string("dollar-quoted text is not accepted"));
        // (A code byte after a quoted run follows its closing quote, so
        // after_word tells whether any identifier byte stands before it.)
        if (c == '?' || (c == '$' && digit_next && !after_word)) s.marks_.push_back(i);
        // Of the special bytes only "$" can belong to an identifier, so in "a$b" the "b" begins no
        // new word.
        after_word = c == '$';
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (depth == 0) return base::unexpected(std::string("unbalanced parentheses"));
            --depth;
        }
        // By now depth has moved, so "(" takes one off to stand at the outer level, where ")"
        // already is: "a(b)" gives the cells 1, 1, 3, 1.
        s.cells_[i] = (c == '(' ? depth - 1 : depth) * 2 + 1;
        ++i;
    }
    if (depth != 0) return base::unexpected(std::string("unbalanced parentheses"));
    return s;
}

// Walks word and text side by side. 0 can stand for no match because a match of a non-empty word
// ends past 0. A space in the word needs at least one white-space byte and then takes the whole
// run.
std::size_t SqlScan::match_at(std::size_t at, std::string_view word, std::size_t to) const noexcept {
    std::size_t j = at, w = 0;
    while (w < word.size()) {
        if (word[w] == ' ') {
            if (j >= to || !is_sql_space(sql_[j])) return 0;
            while (j < to && is_sql_space(sql_[j])) ++j;
            ++w;
        } else if (j < to && is_code(j) && upper(sql_[j]) == word[w]) {
            ++j;
            ++w;
        } else {
            return 0;
        }
    }
    // Checked against the end of the text, not `to`: with a range that stops after the "OR" of
    // "ORDER", the "D" beyond it still rules out the word "OR".
    if (j < sql_.size() && is_code(j) && is_identifier_byte(sql_[j])) return 0;
    return j;
}

std::optional<std::size_t> SqlScan::find_keyword(std::string_view word, std::size_t from, std::size_t to,
                                                 std::optional<int> depth, std::size_t* end) const {
    const auto at = find_first_of(std::span(&word, 1), from, to, depth);
    // The search yields only a start, so the match is repeated under the same upper bound to learn
    // its end. Without a hit `end` stays untouched.
    if (at && end) *end = match_at(*at, word, std::min(to, sql_.size()));
    return at;
}

std::optional<std::size_t> SqlScan::find_first_of(std::span<const std::string_view> words, std::size_t from,
                                                  std::size_t to, std::optional<int> depth) const {
    to = std::min(to, sql_.size());
    // Marks ascend, so the first hit is the leftmost one, whatever the order of `words`.
    for (auto it = std::lower_bound(marks_.begin(), marks_.end(), from); it != marks_.end() && *it < to; ++it) {
        const std::size_t i = *it;
        if (depth && this->depth(i) != *depth) continue;
        // A placeholder's mark matches no word: each starts with a letter.
        for (const auto w : words) {
            assert(!w.empty() && w[0] >= 'A' && w[0] <= 'Z' && "a keyword starts with an upper-case letter");
            if (upper(sql_[i]) == w[0] && match_at(i, w, to)) return i;
        }
    }
    return std::nullopt;
}

std::size_t SqlScan::placeholders_before(std::size_t at) const {
    std::size_t count = 0;
    // A mark that is not a letter is a placeholder. Occurrences are counted and the number in "$n"
    // is not read, so "$2, $2" counts as two.
    for (auto it = marks_.begin(); it != marks_.end() && *it < at; ++it) count += !is_letter(sql_[*it]);
    return count;
}

}  // namespace vantiro::tarnwell::tenancy
