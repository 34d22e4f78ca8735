#include "tarnwell/diagnostics/error_context.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "base/text/utf8.hpp"

namespace vantiro::tarnwell {

namespace {

constexpr std::size_t kMaxSuggestionDistance = 2;

std::vector<std::int32_t> code_points(std::string_view t) {
    std::vector<std::int32_t> out;
    for (std::size_t at = 0; at < t.size();) {
        const auto c = base::utf8_next(t, at);
        // Ill-formed bytes stay distinct from every real character.
        out.push_back(c.code < 0 ? -1 - static_cast<std::int32_t>(static_cast<unsigned char>(t[at])) : c.code);
        at = c.end;
    }
    return out;
}

std::string_view trim(std::string_view t) {
    constexpr std::string_view ws = " \t\n\r\f\v";
    const auto first = t.find_first_not_of(ws);
    if (first == std::string_view::npos) return {};
    return t.substr(first, t.find_last_not_of(ws) - first + 1);
}

std::string_view referenced_name(std::string_view message) {
    if (const auto open = message.find('\''); open != std::string_view::npos) {
        const auto rest = message.substr(open + 1);
        return trim(rest.substr(0, rest.find('\'')));
    }
    const auto colon = message.rfind(':');
    return trim(colon == std::string_view::npos ? message : message.substr(colon + 1));
}

}  // namespace

ErrorContext ErrorContext::with_known_columns(const std::vector<std::string>& columns) const {
    ErrorContext out = *this;
    out.known_columns = columns;
    return out;
}

std::string error_context_line(const ErrorContext& context) {
    std::string out;
    if (context.model) out = fmt::format("model: {}", *context.model);
    if (context.table) {
        if (!out.empty()) out += ", ";
        out += fmt::format("table: {}", *context.table);
    }
    return out.empty() ? "no additional context" : out;
}

std::size_t levenshtein_distance(std::string_view a, std::string_view b) {
    const auto x = code_points(a), y = code_points(b);
    if (x.empty()) return y.size();
    if (y.empty()) return x.size();
    std::vector<std::size_t> row(y.size() + 1);
    for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= x.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= y.size(); ++j) {
            const std::size_t up = row[j];
            row[j] = std::min({up + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[y.size()];
}

std::optional<std::string> suggest_column(std::string_view message, const std::vector<std::string>& known_columns) {
    const std::string_view name = referenced_name(message);
    const std::string* best = nullptr;
    std::size_t best_distance = 0;
    for (const auto& column : known_columns) {
        const std::size_t d = levenshtein_distance(name, column);
        if (d > kMaxSuggestionDistance) continue;
        if (!best || d < best_distance) {
            best = &column;
            best_distance = d;
        }
    }
    if (!best) return std::nullopt;
    return fmt::format("Did you mean column '{}'?", *best);
}

}  // namespace vantiro::tarnwell
