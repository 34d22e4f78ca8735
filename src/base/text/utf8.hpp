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

// Appends the UTF-8 form of code point `code` (at most 0x10FFFF); a surrogate,
// which has no UTF-8 form, is written as U+FFFD.
inline void append_utf8(std::string& out, char32_t code) {
    if (code >= 0xD800 && code <= 0xDFFF) code = 0xFFFD;
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        const char bytes[] = {static_cast<char>(0xC0 | (code >> 6)), static_cast<char>(0x80 | (code & 0x3F))};
        out.append(bytes, 2);
    } else if (code < 0x10000) {
        const char bytes[] = {static_cast<char>(0xE0 | (code >> 12)), static_cast<char>(0x80 | ((code >> 6) & 0x3F)),
                              static_cast<char>(0x80 | (code & 0x3F))};
        out.append(bytes, 3);
    } else {
        const char bytes[] = {static_cast<char>(0xF0 | (code >> 18)), static_cast<char>(0x80 | ((code >> 12) & 0x3F)),
                              static_cast<char>(0x80 | ((code >> 6) & 0x3F)), static_cast<char>(0x80 | (code & 0x3F))};
        out.append(bytes, 4);
    }
}

// The text with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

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
