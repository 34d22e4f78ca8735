#pragma once
// A regular expression with Unicode-aware \d, \w and \b and leftmost-first
// matching (ICU), compiled once and matched over UTF-8 text in place; match
// positions are byte offsets. Thread-safe: each thread matches through a
// matcher of its own.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class RegexPattern;
U_NAMESPACE_END

namespace vantiro::nodes::security {

// What every match of a pattern is made of: a match holds only characters
// of `in_match` and at least one of `required`. Searching only the runs of
// such characters (with the text around them visible to \b) finds exactly
// the matches of a search over the whole text, far faster on text where
// candidates are rare.
struct MatchShape {
    bool (*in_match)(std::int32_t code_point);
    bool (*required)(std::int32_t code_point);
};

class IcuPattern {
public:
    // `expression` must be valid; a pattern that does not compile matches
    // nothing. `shape`, when given, must describe every possible match.
    explicit IcuPattern(std::string_view expression, std::optional<MatchShape> shape = std::nullopt);
    ~IcuPattern();
    IcuPattern(const IcuPattern&) = delete;
    IcuPattern& operator=(const IcuPattern&) = delete;

    // Every match, left to right, without overlap, as [begin, end) offsets.
    std::vector<std::pair<std::size_t, std::size_t>> find_all(std::string_view text) const;
    bool search(std::string_view text) const;

private:
    std::unique_ptr<icu::RegexPattern> pattern_;
    std::optional<MatchShape> shape_;
    std::size_t id_;  // this pattern's slot in each thread's matcher cache
};

}  // namespace vantiro::nodes::security
