/*
 * Orders free-text version strings by comparing their dot-separated pieces as numbers, one pair at
 * a time, stopping at the first difference or at the end of the shorter text.
 */
#include "core/workflow/version_ordering.hpp"

#include <limits>

namespace vantiro::core {

std::uint64_t version_piece_value(std::string_view piece) noexcept {
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t v = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') return 0;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so `v` cannot wrap: after 1844674407370955161 a digit 5 still
        // fits and gives the maximum, while a 6 makes the piece read as 0.
        if (v > (kMax - digit) / 10) return 0;
        v = v * 10 + digit;
    }
    return v;
}

std::strong_ordering compare_workflow_versions(std::string_view a, std::string_view b) noexcept {
    // Walk both texts piece by piece without building the number lists.
    std::size_t ia = 0;
    std::size_t ib = 0;
    while (true) {
        const std::size_t ea = a.find('.', ia);
        const std::size_t eb = b.find('.', ib);
        const std::uint64_t va = version_piece_value(a.substr(ia, ea == std::string_view::npos ? a.npos : ea - ia));
        const std::uint64_t vb = version_piece_value(b.substr(ib, eb == std::string_view::npos ? b.npos : eb - ib));
        if (va != vb) return va <=> vb;
        const bool a_more = ea != std::string_view::npos;
        const bool b_more = eb != std::string_view::npos;
        // All pieces so far were equal, and false orders before true: "1.2" against "1.2.0" is
        // less, and two texts ending together are equal.
        if (!a_more || !b_more) return a_more <=> b_more;
        ia = ea + 1;
        ib = eb + 1;
    }
}

}  // namespace vantiro::core
