#include "tarnwell/tenancy/sql_scan.hpp"

namespace vantiro::tarnwell::tenancy {

namespace {

char upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

bool is_identifier_byte(char c) noexcept {
    const auto u = static_cast<unsigned char>(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || c == '$' || u >= 0x80;
}

bool is_sql_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

base::Result<SqlScan, std::string> SqlScan::of(std::string_view sql) {
    SqlScan s;
    s.sql_ = sql;
    s.code_.assign(sql.size(), 0);
    s.depth_.assign(sql.size(), 0);
    int depth = 0;
    std::size_t i = 0;
    const std::size_t n = sql.size();
    while (i < n) {
        const char c = sql[i];
        s.depth_[i] = depth;
        if (c == '\'' || c == '"' || c == '`') {
            // A quoted literal or name; the quote doubled stands for itself.
            std::size_t j = i + 1;
            bool closed = false;
            while (j < n) {
                if (sql[j] == '\\' && c != '`')
                    return base::unexpected(std::string("a backslash inside quotes reads differently on each database"));
                if (sql[j] == c) {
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
            for (std::size_t k = i; k <= j; ++k) s.depth_[k] = depth;
            i = j + 1;
            continue;
        }
        if ((c == '-' && i + 1 < n && sql[i + 1] == '-') || (c == '/' && i + 1 < n && sql[i + 1] == '*') || c == '#')
            return base::unexpected(std::string("comments are not accepted"));
        if (c == ';') return base::unexpected(std::string("several statements are not accepted"));
        if (c == '$' && !(i > 0 && s.code_[i - 1] && is_identifier_byte(sql[i - 1])) &&
            !(i + 1 < n && is_digit(sql[i + 1])))
            return base::unexpected(std::string("dollar-quoted text is not accepted"));
        s.code_[i] = 1;
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (--depth < 0) return base::unexpected(std::string("unbalanced parentheses"));
            s.depth_[i] = depth;
        }
        ++i;
    }
    if (depth != 0) return base::unexpected(std::string("unbalanced parentheses"));
    return s;
}

std::optional<std::size_t> SqlScan::find_keyword(std::string_view word, std::size_t from, std::size_t to,
                                                 std::optional<int> depth, std::size_t* end) const {
    to = std::min(to, sql_.size());
    for (std::size_t i = from; i < to; ++i) {
        if (!code_[i] || (depth && depth_[i] != *depth)) continue;
        if (i > 0 && code_[i - 1] && is_identifier_byte(sql_[i - 1])) continue;
        std::size_t j = i, w = 0;
        bool ok = true;
        while (ok && w < word.size()) {
            if (word[w] == ' ') {
                if (j >= to || !is_sql_space(sql_[j])) ok = false;
                while (ok && j < to && is_sql_space(sql_[j])) ++j;
                ++w;
            } else if (j < to && code_[j] && upper(sql_[j]) == word[w]) {
                ++j;
                ++w;
            } else {
                ok = false;
            }
        }
        if (!ok || (j < sql_.size() && code_[j] && is_identifier_byte(sql_[j]))) continue;
        if (end) *end = j;
        return i;
    }
    return std::nullopt;
}

std::optional<std::size_t> SqlScan::find_first_of(std::span<const std::string_view> words, std::size_t from,
                                                  std::size_t to, std::optional<int> depth) const {
    std::optional<std::size_t> best;
    for (const auto w : words) {
        const auto at = find_keyword(w, from, best ? *best : to, depth);
        if (at && (!best || *at < *best)) best = at;
    }
    return best;
}

std::size_t SqlScan::placeholders_before(std::size_t at) const {
    std::size_t count = 0;
    at = std::min(at, sql_.size());
    for (std::size_t i = 0; i < at; ++i) {
        if (!code_[i]) continue;
        if (sql_[i] == '?') {
            ++count;
        } else if (sql_[i] == '$' && i + 1 < sql_.size() && is_digit(sql_[i + 1]) &&
                   !(i > 0 && is_identifier_byte(sql_[i - 1]))) {
            ++count;
            while (i + 1 < at && is_digit(sql_[i + 1])) ++i;
        }
    }
    return count;
}

}  // namespace vantiro::tarnwell::tenancy
