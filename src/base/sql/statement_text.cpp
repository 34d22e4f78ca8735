/*
 * Finds where a quoted piece or comment of SQL text ends, under the rules of one dialect, so that
 * a scanner can step over it. The entry point looks at the character at the given position and
 * picks a helper. A result equal to that position means that nothing to skip starts there, and the
 * scanner must advance by itself. Unterminated pieces run to the end of the text.
 */
#include "base/sql/statement_text.hpp"

namespace vantiro::sql {
namespace {

bool word_char(char c) noexcept {
    // Every byte of a multi-byte UTF-8 character counts as part of a word. The cast is needed
    // because char may be signed, which would make those bytes negative.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// Past the closing `quote` of a literal opened at `at`.
std::size_t skip_quoted(std::string_view s, std::size_t at, char quote, bool backslash) noexcept {
    std::size_t i = at + 1;
    while (i < s.size()) {
        const char c = s[i];
        if (backslash && c == '\\') {
            // The escaped character is passed unseen, so an escaped quote does not close the
            // literal. This may step beyond the end; the loop then stops and the text's size is
            // returned.
            i += 2;
            continue;
        }
        if (c == quote) {
            // A doubled quote is one quote inside the literal: in 'it''s' the scan passes both
            // middle quotes and returns 7, just after the last.
            if (i + 1 < s.size() && s[i + 1] == quote) {
                i += 2;
                continue;
            }
            return i + 1;
        }
        ++i;
    }
    return s.size();
}

std::size_t skip_line(std::string_view s, std::size_t at) noexcept {
    const auto nl = s.find('\n', at);
    return nl == std::string_view::npos ? s.size() : nl + 1;
}

std::size_t skip_block(std::string_view s, std::size_t at, bool nested) noexcept {
    std::size_t depth = 1;
    std::size_t i = at + 2;
    while (i < s.size()) {
        if (s[i] == '*' && i + 1 < s.size() && s[i + 1] == '/') {
            i += 2;
            if (--depth == 0) return i;
        } else if (nested && s[i] == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            i += 2;
            ++depth;
        } else {
            ++i;
        }
    }
    return s.size();
}

// $tag$...$tag$ opened at `at`, or `at` when no tag opens there.
std::size_t skip_dollar_quoted(std::string_view s, std::size_t at) noexcept {
    if (at > 0 && word_char(s[at - 1])) return at;  // "$" inside an identifier
    std::size_t j = at + 1;
    if (j < s.size() && s[j] >= '0' && s[j] <= '9') return at;  // a "$1" parameter
    while (j < s.size() && word_char(s[j])) ++j;
    if (j >= s.size() || s[j] != '$') return at;
    // The tag includes both dollar signs and may be just "$$". For "$fn$ x $fn$" it is "$fn$"; the
    // search from 4 finds the close at 7 and the result is 11.
    const std::string_view tag = s.substr(at, j + 1 - at);
    const auto close = s.find(tag, j + 1);
    return close == std::string_view::npos ? s.size() : close + tag.size();
}

}  // namespace

SqlDialect dialect_of_backend(std::string_view backend_name) noexcept {
    if (backend_name == "PostgreSQL") return SqlDialect::Postgres;
    if (backend_name == "MySQL") return SqlDialect::MySql;
    // Any other name is treated as SQLite.
    return SqlDialect::Sqlite;
}

std::size_t skip_quoted_or_comment(std::string_view s, std::size_t at, SqlDialect dialect) noexcept {
    if (at >= s.size()) return at;
    const char c = s[at];
    const char next = at + 1 < s.size() ? s[at + 1] : '\0';
    switch (c) {
        case '\'': {
            bool backslash = dialect == SqlDialect::MySql;
            if (dialect == SqlDialect::Postgres && at > 0 && (s[at - 1] == 'E' || s[at - 1] == 'e')) {
                // The E counts as an escape prefix only when it stands alone, not as the last
                // letter of a longer word. In E'a\'b' the escaped quote is then passed and the
                // literal ends at 7 instead of 5.
                backslash = at < 2 || !word_char(s[at - 2]);
            }
            return skip_quoted(s, at, '\'', backslash);
        }
        case '"': return skip_quoted(s, at, '"', dialect == SqlDialect::MySql);
        case '`': return dialect == SqlDialect::Postgres ? at : skip_quoted(s, at, '`', false);
        case '[': {
            if (dialect != SqlDialect::Sqlite) return at;
            // Brackets have no escape here: the first "]" closes the name.
            const auto close = s.find(']', at + 1);
            return close == std::string_view::npos ? s.size() : close + 1;
        }
        case '-': {
            if (next != '-') return at;
            // MySQL wants white space after "--" ("1--1" is arithmetic there).
            const char after = at + 2 < s.size() ? s[at + 2] : ' ';
            // A "--" at the very end of the text reads as if a space followed, so it is still a
            // comment.
            if (dialect == SqlDialect::MySql && after != ' ' && after != '\t' && after != '\n' && after != '\r') return at;
            return skip_line(s, at);
        }
        case '#': return dialect == SqlDialect::MySql ? skip_line(s, at) : at;
        case '/': return next == '*' ? skip_block(s, at, dialect == SqlDialect::Postgres) : at;
        case '$': return dialect == SqlDialect::Postgres ? skip_dollar_quoted(s, at) : at;
        default: return at;
    }
}

}  // namespace vantiro::sql
