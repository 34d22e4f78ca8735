/*
 * Overwrites the values of listed keys with a fixed marker and counts the matches of each key set;
 * OutputRedactionPolicy::apply only forwards its two sets to redact_recorded_map, which does the
 * work.
 */
#include "core/node_api/extensions.hpp"

#include <limits>
#include <string_view>
#include <vector>

namespace vantiro::core {

namespace {
void bump(std::uint64_t& count) {
    if (count != std::numeric_limits<std::uint64_t>::max()) ++count;
}
}  // namespace

std::pair<std::uint64_t, std::uint64_t> redact_recorded_map(const std::set<std::string, std::less<>>& first,
                                                            const std::set<std::string, std::less<>>& second,
                                                            ValueMap& map) {
    if (first.empty() && second.empty()) return {0, 0};
    // The keys are copied out first so that the map is not written while it is being iterated.
    std::vector<std::string> keys;
    keys.reserve(map.size());
    for (const auto& entry : map) keys.emplace_back(entry.first.view());
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    for (const auto& key : keys) {
        if (first.contains(key)) {
            map.insert_or_assign(std::string_view(key), Value("[REDACTED]"));
            bump(a);
        }
        // Tested independently of the first set: a key listed in both is overwritten twice with
        // the same text and counted in both tallies, giving {1, 1}.
        if (second.contains(key)) {
            map.insert_or_assign(std::string_view(key), Value("[REDACTED]"));
            bump(b);
        }
    }
    return {a, b};
}

std::pair<std::uint64_t, std::uint64_t> OutputRedactionPolicy::apply(ValueMap& map) const {
    return redact_recorded_map(first, second, map);
}

}  // namespace vantiro::core
