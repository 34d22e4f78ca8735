/*
 * Takes row values out of driver error text in two ways: patterns for three known messages, and
 * blunter rules picked by SQLSTATE class. In redact_driver_error, class 22 goes by quotes or named
 * fields, class 23 tries fields and patterns before it falls back to cutting, and the rest gets
 * the patterns alone. The pattern pass first cuts values that never close, then replaces closed
 * ones, and repeats until the text settles or eight rounds are done. Both steps share one table of
 * compiled patterns.
 */
#include "base/redact/driver_error_redact.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <re2/re2.h>

#include "base/redact/static_pattern.hpp"

namespace vantiro::redact {

namespace {

// Entries of one family share a closing text, so when it is missing for one it is missing for the
// others; unclosed_belt_pass therefore looks only at the other family for an enclosing value.
enum class Family { Quoted, Parenthesised };

struct BeltEntry {
    std::unique_ptr<RE2> opening;
    std::string_view closing;
    Family family;
};

struct ValuePattern {
    std::unique_ptr<RE2> pattern;
    std::string rewrite;
};

struct Tables {
    std::array<BeltEntry, 3> belt;
    std::array<ValuePattern, 3> values;
};

using detail::compile_static_pattern;

const Tables& tables() {
    // Compiled once, on first use, which C++ makes thread-safe. The marker holds no backslash, so
    // it goes into the rewrites literally.
    static const Tables t = [] {
        constexpr const char* belt_failure = "driver_error_redact: invalid static unclosed-belt opening pattern";
        constexpr const char* value_failure = "driver_error_redact: invalid static regex pattern";
        const std::string marker(kRedactionMarker);
        return Tables{
            {BeltEntry{compile_static_pattern(R"((?is)Duplicate entry ')", belt_failure), "' for key ", Family::Quoted},
             BeltEntry{compile_static_pattern(R"((?is)Key \([^)]*\)=\()", belt_failure), ")", Family::Parenthesised},
             BeltEntry{compile_static_pattern(R"((?is)Failing row contains \()", belt_failure), ")", Family::Parenthesised}},
            {ValuePattern{compile_static_pattern(R"((?is)(Duplicate entry ').*(' for key ))", value_failure), "\\1" + marker + "\\2"},
             ValuePattern{compile_static_pattern(R"((?is)(Key \([^)]*\)=\()(.*)(\)))", value_failure), "\\1" + marker + "\\3"},
             ValuePattern{compile_static_pattern(R"((?is)(Failing row contains \()(.*)(\)))", value_failure), "\\1" + marker + "\\3"}},
        };
    }();
    return t;
}

bool contains_ascii_ci(std::string_view text, std::string_view needle) {
    if (needle.size() > text.size()) return false;
    for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
        std::size_t j = 0;
        for (; j < needle.size(); ++j) {
            char a = text[i + j], b = needle[j];
            if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
            if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
            if (a != b) break;
        }
        if (j == needle.size()) return true;
    }
    return false;
}

// The first match of `re` in text[from, to): its start and end.
std::optional<std::pair<std::size_t, std::size_t>> find(const RE2& re, std::string_view text, std::size_t from,
                                                        std::size_t to) {
    re2::StringPiece match;
    if (!re.Match(re2::StringPiece(text.data(), text.size()), from, to, RE2::UNANCHORED, &match, 1)) {
        return std::nullopt;
    }
    const auto start = static_cast<std::size_t>(match.data() - text.data());
    return std::make_pair(start, start + match.size());
}

// Openings whose closing part is missing (a message cut short) lose
// everything after them.
std::string unclosed_belt_pass(std::string text) {
    const auto& belt = tables().belt;
    for (const auto& entry : belt) {
        std::size_t pos = 0;
        while (pos <= text.size()) {
            auto m = find(*entry.opening, text, pos, text.size());
            if (!m) break;
            const auto [start, end] = *m;
            pos = end > start ? end : end + 1;
            if (text.find(entry.closing, end) != std::string::npos) continue;
            // This opening may be data inside another value that does close: in Duplicate entry
            // 'Key (a)=(b' for key 'x' the Key part has no closing parenthesis, but cutting there
            // would lose the key name. It is left for value_pattern_pass, which replaces the whole
            // quoted value.
            bool inside_other = false;
            for (const auto& other : belt) {
                if (other.family == entry.family) continue;
                if (find(*other.opening, text, 0, start) && text.find(other.closing, end) != std::string::npos) {
                    inside_other = true;
                    break;
                }
            }
            if (inside_other) continue;
            // The opening itself stays, so a second pass cuts at the same place and changes
            // nothing.
            text.resize(end);
            text += kRedactionMarker;
            break;
        }
    }
    return text;
}

// The greedy .* runs to the last closing text, over newlines too, so a value that itself holds
// parentheses goes whole: in Key (a)=(f(1)) exists, all of f(1) is replaced.
std::string value_pattern_pass(std::string text) {
    for (const auto& entry : tables().values) RE2::GlobalReplace(&text, *entry.pattern, entry.rewrite);
    return text;
}

// Keeps the outermost pair of `quote` with the marker between them; a lone
// quote keeps what comes before it.
std::string quote_rule(std::string_view text, char quote) {
    const auto first = text.find(quote);
    if (first == std::string_view::npos) return std::string(text);
    const auto last = text.rfind(quote);
    std::string out(text.substr(0, first + 1));
    out += kRedactionMarker;
    if (last > first) {
        // Text between two quoted parts goes as well: of "a" or "b" is bad, only the outer quotes,
        // the marker and the words after them remain.
        out += text.substr(last);
    }
    return out;
}

// Last resort for class 23: nothing after the first opening parenthesis is kept, its closing one
// included.
std::string parenthesis_rule(std::string_view text) {
    const auto open = text.find('(');
    if (open == std::string_view::npos) return std::string(text);
    std::string out(text.substr(0, open + 1));
    out += kRedactionMarker;
    return out;
}

// Each prefix ends with the value's opening quote, because redact_quoted_fields takes the value to
// start right after the prefix.
constexpr std::string_view kMessagePrefix = "message: \"";
constexpr std::string_view kDetailPrefix = "detail: Some(\"";
constexpr std::string_view kHintPrefix = "hint: Some(\"";
constexpr std::string_view kWherePrefix = "where: Some(\"";
constexpr std::string_view kQueryPrefix = "query: \"";

}  // namespace

// Key (id)=(7) exists becomes Key (id)=( and the marker; the closing parenthesis and the tail go
// too.
std::pair<std::string, bool> cut_at_key_value_opening(std::string_view text) {
    const auto at = text.find(")=(");
    if (at == std::string_view::npos) return {std::string(text), false};
    std::string out(text.substr(0, at + 3));
    out += kRedactionMarker;
    return {std::move(out), true};
}

std::pair<std::string, bool> redact_quoted_fields(std::string_view text, const std::vector<std::string_view>& prefixes) {
    bool any = false;
    for (auto prefix : prefixes) {
        if (text.find(prefix) != std::string_view::npos) {
            any = true;
            break;
        }
    }
    if (!any) return {std::string(text), false};
    std::string out(text);
    for (auto prefix : prefixes) {
        std::size_t search = 0;
        while (true) {
            const auto at = out.find(prefix, search);
            if (at == std::string::npos) break;
            const std::size_t value = at + prefix.size();
            std::size_t close = std::string::npos;
            for (std::size_t i = value; i < out.size(); ++i) {
                // A backslash hides the next character, so in "a\"b" the middle quote does not end
                // the value.
                if (out[i] == '\\') {
                    ++i;
                } else if (out[i] == '"') {
                    close = i;
                    break;
                }
            }
            std::string next = out.substr(0, value);
            next += kRedactionMarker;
            // The search resumes at the kept closing quote, past the marker, so each round moves
            // forward.
            const std::size_t resume = next.size();
            // With no closing quote, everything after the opening one is dropped, and later
            // prefixes search only what is left.
            if (close == std::string::npos) {
                out = std::move(next);
                break;
            }
            next += std::string_view(out).substr(close);
            out = std::move(next);
            search = resume;
        }
    }
    // Text that was already redacted comes out the same and counts as unchanged.
    const bool changed = out != text;
    return {std::move(out), changed};
}

std::pair<std::string, bool> redact_driver_message_values(std::string_view text) {
    if (!contains_ascii_ci(text, "Duplicate entry ") && !contains_ascii_ci(text, "key (") &&
        !contains_ascii_ci(text, "Failing row contains (")) {
        return {std::string(text), false};
    }
    std::string current(text);
    bool changed = false;
    // Key (id)=(7) is replaced in the first round; the second changes nothing and ends the loop,
    // with changed true.
    for (int iteration = 0; iteration < 8; ++iteration) {
        std::string next = value_pattern_pass(unclosed_belt_pass(current));
        if (next == current) break;
        changed = true;
        current = std::move(next);
    }
    return {std::move(current), changed};
}

std::string redact_driver_error(std::string_view text, std::optional<std::string_view> sqlstate, bool debug_form) {
    if (!sqlstate || sqlstate->size() < 2) return redact_driver_message_values(text).first;
    const std::string_view cls = sqlstate->substr(0, 2);
    if (cls == "22") {
        // Each listed field is replaced on its own here; quote_rule would wipe everything between
        // the first and the last quote, field names included.
        if (debug_form) {
            return redact_quoted_fields(text, {kMessagePrefix, kDetailPrefix, kHintPrefix, kWherePrefix, kQueryPrefix})
                .first;
        }
        return quote_rule(text, '"');
    }
    if (cls == "23") {
        auto [t1, c1] = redact_quoted_fields(text, {kDetailPrefix, kHintPrefix, kWherePrefix, kQueryPrefix});
        auto [t2, c2] = redact_driver_message_values(t1);
        // The marker test catches values replaced by the field step or before this call, for which
        // c2 can be false. The cut then drops whatever follows the first )=( as well.
        if (c2 || t2.find(kRedactionMarker) != std::string::npos) return cut_at_key_value_opening(t2).first;
        // No marker so far, so blunter rules follow: single quotes, then )=(, then the first
        // parenthesis. A text such as duplicate key value violates unique constraint "users_pkey"
        // has none of these and comes out unchanged.
        std::string t3 = quote_rule(t2, '\'');
        auto [cut, c3] = cut_at_key_value_opening(t3);
        if (c3) return cut;
        return parenthesis_rule(t3);
    }
    return redact_driver_message_values(text).first;
}

}  // namespace vantiro::redact
