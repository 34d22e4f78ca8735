/*
 * Checks, repairs, trims, splits and lower-cases UTF-8 text. The forward walks step with
 * utf8_next, whose negative code marks an ill-formed sequence and whose end is where the next step
 * starts. Ill-formed bytes never count as white space, so trimming and splitting keep them. Those
 * functions return views into the caller's buffer, which must outlive them.
 */
#include "base/text/utf8.hpp"

#include <cstring>
#include <limits>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace vantiro::base {

bool is_valid_utf8(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        // Runs of ASCII, eight bytes at a time, need no decoding.
        std::uint64_t word = 0;
        // The size test must come first, as it keeps the eight-byte copy inside the text. A byte
        // of 0x80 or more sets its top bit in the mask, wherever it sits in the word.
        if (i + 8 <= text.size() && (std::memcpy(&word, text.data() + i, 8), (word & 0x8080808080808080ull) == 0)) {
            i += 8;
            continue;
        }
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const Utf8Char ch = utf8_next(text, i);
        if (ch.code < 0) return false;
        i = ch.end;
    }
    return true;
}

std::string utf8_lossy(std::string_view text) {
    // Well-formed text, the empty one included, is copied whole; only the rest pays for the second
    // walk.
    if (is_valid_utf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Char ch = utf8_next(text, i);
        // U+FFFD in UTF-8, once per sequence that utf8_next reports as ill-formed.
        if (ch.code < 0) out += "\xEF\xBF\xBD";
        else out.append(text.substr(i, ch.end - i));
        i = ch.end;
    }
    return out;
}

// The sign test keeps the negative code of an ill-formed sequence away from the ICU lookup.
bool is_white_space(std::int32_t code) noexcept { return code >= 0 && u_isUWhiteSpace(code); }

std::size_t skip_white_space(std::string_view text, std::size_t at) noexcept {
    while (at < text.size()) {
        const Utf8Char ch = utf8_next(text, at);
        if (!is_white_space(ch.code)) break;
        at = ch.end;
    }
    return at;
}

std::string_view trim_white_space_start(std::string_view text) noexcept {
    return text.substr(skip_white_space(text, 0));
}

std::string_view trim_white_space_end(std::string_view text) noexcept {
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        // Beyond what the backward step can index: walked from the front.
        std::size_t end = 0;  // end of the last character that is not white space
        for (std::size_t i = 0; i < text.size();) {
            const Utf8Char ch = utf8_next(text, i);
            if (!is_white_space(ch.code)) end = ch.end;
            i = ch.end;
        }
        return text.substr(0, end);
    }
    // Walked from the back: the trailing run is usually short.
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    auto end = static_cast<std::int32_t>(text.size());
    while (end > 0) {
        std::int32_t previous = end;
        UChar32 c = 0;
        // Moves previous back to the start of the character before end; c turns negative on
        // ill-formed bytes, which stops the trimming there.
        U8_PREV(s, 0, previous, c);
        if (!is_white_space(c)) break;
        end = previous;
    }
    return text.substr(0, static_cast<std::size_t>(end));
}

std::string_view trim_white_space(std::string_view text) noexcept {
    return trim_white_space_end(trim_white_space_start(text));
}

std::vector<std::string_view> split_at_white_space(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t i = skip_white_space(text, 0);
    while (i < text.size()) {
        // White space was skipped just before, so a character that is not white space starts here
        // and no piece is empty, even between repeated spaces.
        const std::size_t start = i;
        Utf8Char ch{i, 0};
        while (i < text.size() && !is_white_space((ch = utf8_next(text, i)).code)) i = ch.end;
        pieces.push_back(text.substr(start, i - start));
        i = skip_white_space(text, i);
    }
    return pieces;
}

std::string to_lower_full(std::string_view text) {
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    // The root locale keeps the result independent of the user's language. The full mapping may
    // change the length: U+0130 becomes 'i' plus U+0307, three bytes instead of two.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace vantiro::base
