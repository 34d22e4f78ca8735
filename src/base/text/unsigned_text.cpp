/*
 * Parses a whole text as an unsigned decimal number, with one optional leading '+'.
 */
#include <limits>

#include "base/text/number_text.hpp"

namespace vantiro::base {

std::optional<std::uint64_t> parse_strict_u64(std::string_view text) noexcept {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before the multiplication so that it cannot wrap: after 1844674407370955161 a 5
        // still fits, a 6 does not.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace vantiro::base
