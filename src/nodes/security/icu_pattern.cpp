/*
 * Finds the matches of an ICU regular expression in UTF-8 text by converting slices to UTF-16,
 * searching them and mapping the offsets back to bytes. Both public searches go through
 * each_match, which hands each match to a callback whose result says whether to go on. A compiled
 * pattern is shared between threads, while its matchers sit in a per-thread cache under the
 * pattern's id. A pattern that failed to compile is held as null and ends the search at once.
 */
#include "nodes/security/icu_pattern.hpp"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <atomic>
#include <string>
#include <unordered_map>

namespace vantiro::nodes::security {
namespace {

// Ids are drawn atomically and not handed out again, so a new pattern cannot pick up a matcher
// cached for a destroyed one, as could happen if the cache were keyed by address.
std::atomic<std::size_t> g_next_id{0};

using MatcherCache = std::unordered_map<std::size_t, std::unique_ptr<icu::RegexMatcher>>;

// One code point of valid UTF-8 at `at`: its value and byte length.
inline std::pair<std::int32_t, std::size_t> decode(std::string_view text, std::size_t at) {
    // ASCII skips the macro. U8_NEXT moves i past the character, so the distance from `at` is its
    // length; it works with 32-bit offsets, which the text must fit.
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return {lead, 1};
    std::int32_t c = 0;
    auto i = static_cast<std::int32_t>(at);
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, static_cast<std::int32_t>(text.size()), c);
    return {c, static_cast<std::size_t>(i) - at};
}

// Matches run over UTF-16 (ICU's native form, several times faster than its
// UTF-8 text access). Text is converted a slice at a time: the whole text
// without a shape, else each run of characters a match can hold, with one
// character of context on each side for \b.
template <class OnMatch>
void each_match(const icu::RegexPattern* pattern, const std::optional<MatchShape>& shape, std::size_t id,
                std::string_view text, OnMatch on_match) {
    if (pattern == nullptr) return;
    thread_local MatcherCache cache;
    // The first use in a thread creates an empty slot. If making the matcher fails the slot stays
    // empty, and the next call tries again.
    auto& slot = cache[id];
    UErrorCode status = U_ZERO_ERROR;
    if (!slot) {
        slot.reset(pattern->matcher(status));
        if (U_FAILURE(status)) {
            slot.reset();
            return;
        }
    }
    // Searches text[from, to) seen within text[context_from, context_to);
    // false when the caller is done.
    const auto search = [&](std::size_t context_from, std::size_t from, std::size_t to, std::size_t context_to) {
        const std::string_view slice = text.substr(context_from, context_to - context_from);
        // The matcher refers to this string without copying it, so it must be a named local that
        // outlives the find loop.
        const icu::UnicodeString wide =
            icu::UnicodeString::fromUTF8(icu::StringPiece(slice.data(), static_cast<std::int32_t>(slice.size())));
        slot->reset(wide);
        // UTF-16 offsets of the region, and a walk mapping match offsets
        // back to bytes (matches come in order).
        std::int32_t unit = 0;
        // Both counters move together, one character at a time. A character of 4 bytes takes two
        // UTF-16 units and a shorter one takes one: in "é😀a" the 'a' is at unit 3 and byte 6.
        std::size_t byte = 0;
        const auto advance_to_byte = [&](std::size_t target) {
            while (byte < target) {
                const std::size_t len = decode(slice, byte).second;
                byte += len;
                unit += len == 4 ? 2 : 1;
            }
            return unit;
        };
        const auto advance_to_unit = [&](std::int32_t target) {
            while (unit < target && byte < slice.size()) {
                const std::size_t len = decode(slice, byte).second;
                byte += len;
                unit += len == 4 ? 2 : 1;
            }
            return byte;
        };
        if (from != context_from || to != context_to) {
            const std::int32_t region_from = advance_to_byte(from - context_from);
            const std::int32_t region_to = advance_to_byte(to - context_from);
            // Finding the region's end moved the walk past where matches may begin. It cannot go
            // backwards, so it restarts from the slice's start.
            unit = 0;
            byte = 0;
            slot->region(region_from, region_to, status);
            // Transparent bounds let \b look at the context characters outside the region, and
            // without anchoring bounds ^ and $ do not match at its edges.
            slot->useTransparentBounds(true);
            slot->useAnchoringBounds(false);
        }
        while (slot->find(status) && U_SUCCESS(status)) {
            const std::int32_t b = slot->start(status);
            const std::int32_t e = slot->end(status);
            if (U_FAILURE(status)) return false;
            const std::size_t begin = context_from + advance_to_unit(b);
            const std::size_t end = context_from + advance_to_unit(e);
            if (!on_match(begin, end)) return false;
        }
        return static_cast<bool>(U_SUCCESS(status));
    };
    if (!shape) {
        search(0, 0, text.size(), text.size());
    } else {
        std::size_t previous = 0;  // start of the character before the run
        for (std::size_t i = 0; i < text.size();) {
            const auto [c, len] = decode(text, i);
            if (!shape->in_match(c)) {
                previous = i;
                i += len;
                continue;
            }
            const std::size_t run_start = i;
            bool needed = false;
            std::size_t at = i;
            std::size_t after_run = text.size();
            while (at < text.size()) {
                const auto [d, n] = decode(text, at);
                if (!shape->in_match(d)) {
                    after_run = at + n;
                    break;
                }
                needed = needed || shape->required(d);
                at += n;
            }
            // A run with no required character is skipped without conversion. For digits in "id
            // 42!" the run is bytes 3 to 5, with the space at 2 and the '!' ending at 6, so the
            // call is search(2, 3, 5, 6).
            if (needed && !search(run_start == 0 ? 0 : previous, run_start, at, std::min(after_run, text.size())))
                break;
            previous = at;
            i = at;
        }
    }
    slot->reset(icu::UnicodeString());
}

}  // namespace

IcuPattern::IcuPattern(std::string_view expression, std::optional<MatchShape> shape)
    : shape_(shape), id_(g_next_id.fetch_add(1)) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parse{};
    pattern_.reset(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(icu::StringPiece(expression.data(), static_cast<std::int32_t>(expression.size()))),
        0, parse, status));
    if (U_FAILURE(status)) pattern_.reset();
}

// Defined here because the header merely declares RegexPattern, and unique_ptr needs the complete
// type to delete it.
IcuPattern::~IcuPattern() = default;

std::vector<std::pair<std::size_t, std::size_t>> IcuPattern::find_all(std::string_view text) const {
    std::vector<std::pair<std::size_t, std::size_t>> found;
    each_match(pattern_.get(), shape_, id_, text, [&](std::size_t b, std::size_t e) {
        found.emplace_back(b, e);
        return true;
    });
    return found;
}

// Returning false from the callback ends the scan at the first match, so later runs are not
// converted.
bool IcuPattern::search(std::string_view text) const {
    bool any = false;
    each_match(pattern_.get(), shape_, id_, text, [&](std::size_t, std::size_t) {
        any = true;
        return false;
    });
    return any;
}

}  // namespace vantiro::nodes::security
