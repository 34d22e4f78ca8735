#pragma once
// UTF-8 text walked by characters, the Unicode White_Space property on it,
// and its full lower-case mapping. Every helper accepts any bytes: an
// ill-formed sequence counts as one character that is never white space.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/utf8.h>

namespace vantiro::base {

// One character: where it ends and its code point (negative when the bytes
// from `at` are not well-formed UTF-8).
struct Utf8Char {
    std::size_t end;
    std::int32_t code;
};

// The character starting at byte `at` (< text.size()).
inline Utf8Char utf8_next(std::string_view text, std::size_t at) noexcept {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    auto i = static_cast<std::int64_t>(at);
    UChar32 c = 0;
    U8_NEXT(s, i, static_cast<std::int64_t>(text.size()), c);
    return {static_cast<std::size_t>(i), c};
}

bool is_valid_utf8(std::string_view text) noexcept;

// The text with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// Appends the UTF-8 encoding of code point `cp` (at most U+10FFFF).
void append_utf8(std::string& out, std::uint32_t cp);

// Whether the code point has the Unicode White_Space property.
bool is_white_space(std::int32_t code) noexcept;

// Offset just past the run of white space that starts at `at`.
std::size_t skip_white_space(std::string_view text, std::size_t at) noexcept;

// The text without the white space at its start, its end, or both.
std::string_view trim_white_space_start(std::string_view text) noexcept;
std::string_view trim_white_space_end(std::string_view text) noexcept;
std::string_view trim_white_space(std::string_view text) noexcept;

// The full Unicode lower-case mapping, without locale tailoring ("İ" becomes
// "i̇"); ill-formed bytes become U+FFFD.
std::string to_lower_full(std::string_view text);

// The pieces between runs of white space (none for an all-white text).
std::vector<std::string_view> split_at_white_space(std::string_view text);

}  // namespace vantiro::base
