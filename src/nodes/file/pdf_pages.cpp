/*
 * Turns a comma-separated page selection into page numbers. The parser cuts the text into pieces,
 * passes each single number or range bound through one strict decimal reader, and checks it
 * against the page count before storing it, so a bad piece discards what was gathered so far.
 */
#include "nodes/file/pdf_reader.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/text/utf8.hpp"

namespace vantiro::nodes {
namespace {

// An unsigned decimal: one optional leading "+", then ASCII digits only.
std::optional<std::uint64_t> page_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before the multiplication so it cannot wrap: after 1844674407370955161 a digit 5
        // gives exactly UINT64_MAX and passes, while a 6 lowers the limit by one and is refused.
        if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

NodeError bad_pages(std::string expected, std::string_view got) {
    return NodeError::invalid_input("pages", std::move(expected), std::string(got));
}

}  // namespace

NodeOutcome<std::vector<std::uint64_t>> parse_page_ranges(std::string_view text, std::uint64_t page_count) {
    std::vector<std::uint64_t> pages;
    std::size_t at = 0;
    // The bound is inclusive, so an empty text is visited as one blank piece and selects no pages;
    // `at` then becomes size + 1, which ends the loop.
    while (at <= text.size()) {
        std::size_t end = text.find(',', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view piece = base::trim_white_space(text.substr(at, end - at));
        at = end + 1;
        if (piece.empty()) continue;
        // Only the first dash splits: "1-2-3" leaves "2-3" as the end, which fails as a number,
        // and "-3" fails on its empty start.
        const std::size_t dash = piece.find('-');
        if (dash == std::string_view::npos) {
            const auto n = page_number(piece);
            if (!n) return base::unexpected(bad_pages("valid page number", piece));
            if (*n == 0 || *n > page_count) {
                return base::unexpected(
                    bad_pages(fmt::format("page number between 1 and {}", page_count), std::to_string(*n)));
            }
            pages.push_back(*n);
            continue;
        }
        const std::string_view start_text = base::trim_white_space(piece.substr(0, dash));
        const std::string_view end_text = base::trim_white_space(piece.substr(dash + 1));
        const auto first = page_number(start_text);
        if (!first) return base::unexpected(bad_pages("valid page number", start_text));
        const auto last = page_number(end_text);
        if (!last) return base::unexpected(bad_pages("valid page number", end_text));
        if (*first == 0 || *last == 0) return base::unexpected(bad_pages("1-based page numbers", piece));
        if (*first > *last) return base::unexpected(bad_pages("start <= end in range", piece));
        // With start <= end established, this one test bounds the whole range before the loop
        // below grows the list.
        if (*last > page_count) {
            return base::unexpected(bad_pages(fmt::format("page number <= {}", page_count), std::to_string(*last)));
        }
        for (std::uint64_t n = *first; n <= *last; ++n) pages.push_back(n);
    }
    // std::unique drops only neighbouring repeats: "3, 1-3" gathers 3, 1, 2, 3, and sorting brings
    // the two 3s together.
    std::sort(pages.begin(), pages.end());
    pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
    return pages;
}

}  // namespace vantiro::nodes
