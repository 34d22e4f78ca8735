#include "nodes/security/icu_pattern.hpp"

#include <unicode/regex.h>
#include <unicode/utext.h>

#include <atomic>
#include <string>
#include <unordered_map>

namespace vantiro::nodes::security {
namespace {

std::atomic<std::size_t> g_next_id{0};

using MatcherCache = std::unordered_map<std::size_t, std::unique_ptr<icu::RegexMatcher>>;

template <class OnMatch>
void each_match(const icu::RegexPattern* pattern, std::size_t id, std::string_view text, OnMatch on_match) {
    if (pattern == nullptr) return;
    thread_local MatcherCache cache;
    auto& slot = cache[id];
    UErrorCode status = U_ZERO_ERROR;
    if (!slot) {
        slot.reset(pattern->matcher(status));
        if (U_FAILURE(status)) {
            slot.reset();
            return;
        }
    }
    std::unique_ptr<UText, decltype(&utext_close)> ut(
        utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status), &utext_close);
    if (U_FAILURE(status)) return;
    slot->reset(ut.get());
    while (slot->find(status) && U_SUCCESS(status)) {
        const auto begin = static_cast<std::size_t>(slot->start64(status));
        const auto end = static_cast<std::size_t>(slot->end64(status));
        if (U_FAILURE(status) || !on_match(begin, end)) break;
    }
    // The matcher must not keep pointing at the caller's text.
    slot->reset(icu::UnicodeString());
}

}  // namespace

IcuPattern::IcuPattern(std::string_view expression) : id_(g_next_id.fetch_add(1)) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parse{};
    pattern_.reset(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(icu::StringPiece(expression.data(), static_cast<std::int32_t>(expression.size()))),
        0, parse, status));
    if (U_FAILURE(status)) pattern_.reset();
}

IcuPattern::~IcuPattern() = default;

std::vector<std::pair<std::size_t, std::size_t>> IcuPattern::find_all(std::string_view text) const {
    std::vector<std::pair<std::size_t, std::size_t>> found;
    each_match(pattern_.get(), id_, text, [&](std::size_t b, std::size_t e) {
        found.emplace_back(b, e);
        return true;
    });
    return found;
}

bool IcuPattern::search(std::string_view text) const {
    bool any = false;
    each_match(pattern_.get(), id_, text, [&](std::size_t, std::size_t) {
        any = true;
        return false;
    });
    return any;
}

}  // namespace vantiro::nodes::security
