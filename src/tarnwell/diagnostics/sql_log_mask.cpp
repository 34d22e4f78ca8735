#include "tarnwell/diagnostics/sql_log_mask.hpp"

#include <array>
#include <memory>

#include <re2/re2.h>

#include "base/redact/static_pattern.hpp"

namespace vantiro::tarnwell {

namespace {

constexpr const char* kCompileFailure = "sql_log_mask: invalid static regex pattern";

// Group 1 is the prefix that stays, group 2 the literal that goes.
struct Patterns {
    // Applied in this order, each to the text the previous ones left.
    std::array<std::unique_ptr<RE2>, 3> quoted;  // after PASSWORD, IDENTIFIED BY, IDENTIFIED WITH x BY
    std::unique_ptr<RE2> dollar;                 // $tag$...$tag$ after PASSWORD
    std::unique_ptr<RE2> escape;                 // E'...' after PASSWORD
    // PASSWORD = '...', SET PASSWORD FOR a = '...', PASSWORD('...') and OLD_PASSWORD('...')
    std::array<std::unique_ptr<RE2>, 3> assigned;
};

const Patterns& patterns() {
    static const Patterns p = [] {
        using redact::detail::compile_static_pattern;
        Patterns out;
        out.quoted[0] = compile_static_pattern(R"re((?i)(\bPASSWORD\s+)('(?:''|[^'])*'|"(?:""|[^"])*"))re",
                                               kCompileFailure);
        out.quoted[1] = compile_static_pattern(
            R"re((?i)(\bIDENTIFIED\s+BY\s+)('(?:''|[^'])*'|"(?:""|[^"])*"))re", kCompileFailure);
        out.quoted[2] = compile_static_pattern(
            R"re((?i)(\bIDENTIFIED\s+WITH\s+\w+\s+BY\s+)('(?:''|[^'])*'|"(?:""|[^"])*"))re", kCompileFailure);
        out.dollar = compile_static_pattern(R"re((?is)(\bPASSWORD\s+)(\$[A-Za-z0-9_]*\$.*?\$[A-Za-z0-9_]*\$))re",
                                            kCompileFailure);
        // A doubled quote is a quote inside an escape string too.
        out.escape = compile_static_pattern(R"re((?i)(\bPASSWORD\s+)(E'(?:''|\\.|[^'\\])*'))re", kCompileFailure);
        out.assigned[0] = compile_static_pattern(
            R"re((?i)(\bPASSWORD\s*=\s*)('(?:''|[^'])*'|"(?:""|[^"])*"))re", kCompileFailure);
        out.assigned[1] = compile_static_pattern(
            R"re((?i)(\bSET\s+PASSWORD\s+FOR\s+[^=;]*?=\s*)('(?:''|[^'])*'|"(?:""|[^"])*"))re", kCompileFailure);
        out.assigned[2] = compile_static_pattern(
            R"re((?i)(\b(?:OLD_)?PASSWORD\s*\(\s*)('(?:''|[^'])*'|"(?:""|[^"])*"))re", kCompileFailure);
        return out;
    }();
    return p;
}

bool contains_ignoring_ascii_case(std::string_view text, std::string_view lower_word) {
    if (text.size() < lower_word.size()) return false;
    for (std::size_t i = 0; i + lower_word.size() <= text.size(); ++i) {
        std::size_t k = 0;
        while (k < lower_word.size()) {
            char c = text[i + k];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != lower_word[k]) break;
            ++k;
        }
        if (k == lower_word.size()) return true;
    }
    return false;
}

bool replace_all(std::string& text, const RE2& pattern) {
    static const std::string rewrite = std::string("\\1") + std::string(kPasswordRedaction);
    return RE2::GlobalReplace(&text, pattern, rewrite) > 0;
}

// A dollar-quoted literal ends at the same tag that opened it: the pattern
// alone would end it at the first "$...$" inside, leaving the rest of the
// password in the log. Without its closing tag the literal runs to the end.
bool replace_dollar_quoted(std::string& text, const RE2& pattern) {
    bool changed = false;
    std::size_t from = 0;
    re2::StringPiece groups[3];
    while (from <= text.size()) {
        const std::string_view whole(text);
        if (!pattern.Match(re2::StringPiece(whole.data(), whole.size()), from, whole.size(), RE2::UNANCHORED, groups, 3))
            break;
        const std::size_t literal_at = static_cast<std::size_t>(groups[2].data() - whole.data());
        const std::size_t open_end = whole.find('$', literal_at + 1) + 1;
        const std::string tag(whole.substr(literal_at, open_end - literal_at));
        const std::size_t close = whole.find(tag, open_end);
        const std::size_t literal_end = close == std::string_view::npos ? whole.size() : close + tag.size();
        text.replace(literal_at, literal_end - literal_at, kPasswordRedaction);
        from = literal_at + kPasswordRedaction.size();
        changed = true;
    }
    return changed;
}

}  // namespace

MaskedSql mask_password_literals(std::string_view sql) {
    MaskedSql out(sql);
    if (sql.size() < 8) return out;
    if (!contains_ignoring_ascii_case(sql, "password") && !contains_ignoring_ascii_case(sql, "identified")) return out;
    const Patterns& p = patterns();
    std::string text(sql);
    bool changed = false;
    for (const auto& q : p.quoted) changed |= replace_all(text, *q);
    changed |= replace_dollar_quoted(text, *p.dollar);
    changed |= replace_all(text, *p.escape);
    for (const auto& a : p.assigned) changed |= replace_all(text, *a);
    if (changed) out.masked_ = std::move(text);
    return out;
}

}  // namespace vantiro::tarnwell
