#pragma once
// The order of free-text workflow versions.
//
// A version reads as the list of numbers of its pieces between full stops
// (every piece kept, empty ones included). A piece is an optional "+" and
// one or more ASCII digits within 64 unsigned bits; anything else, the empty
// piece included, reads as 0. Lists compare number by number from the left,
// and a proper prefix is the smaller: 1.2 < 1.2.0 < 1.10, and 1.0, 01.00,
// 1.x and 1.0-beta all compare equal. Accepts any text and never fails.
#include <compare>
#include <cstdint>
#include <string_view>

namespace vantiro::core {

// The number one piece of a version text stands for (0 when not a number).
std::uint64_t version_piece_value(std::string_view piece) noexcept;

std::strong_ordering compare_workflow_versions(std::string_view a, std::string_view b) noexcept;

}  // namespace vantiro::core
