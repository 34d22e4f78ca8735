#pragma once
// A regular expression with Unicode-aware \d, \w and \b and leftmost-first
// matching (ICU), compiled once and matched over UTF-8 text in place; match
// positions are byte offsets. Thread-safe: each thread matches through a
// matcher of its own.
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class RegexPattern;
U_NAMESPACE_END

namespace vantiro::nodes::security {

class IcuPattern {
public:
    // `expression` must be valid; a pattern that does not compile matches
    // nothing.
    explicit IcuPattern(std::string_view expression);
    ~IcuPattern();
    IcuPattern(const IcuPattern&) = delete;
    IcuPattern& operator=(const IcuPattern&) = delete;

    // Every match, left to right, without overlap, as [begin, end) offsets.
    std::vector<std::pair<std::size_t, std::size_t>> find_all(std::string_view text) const;
    bool search(std::string_view text) const;

private:
    std::unique_ptr<icu::RegexPattern> pattern_;
    std::size_t id_;  // this pattern's slot in each thread's matcher cache
};

}  // namespace vantiro::nodes::security
