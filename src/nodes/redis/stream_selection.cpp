/*
 * Turns id text into numbers and picks runs of entries out of one stream's ordered list. Both
 * kinds of selection find their first entry by binary search and then walk forward, so they rely
 * on numbers that rise in stored order. The copying selection after an id is built on the pointer
 * one, whose results last only while the caller's entries stay in place. No lock is taken here, so
 * the caller must hold the one that guards the stream.
 */
#include "nodes/redis/stream_selection.hpp"

#include <algorithm>
#include <limits>

namespace vantiro::nodes::redis {
namespace {

// The first entry numbered above `after`: numbers grow in stored order, so a
// binary search finds it.
std::span<const StreamEntry>::iterator first_after(std::span<const StreamEntry> entries, std::uint64_t after) {
    return std::partition_point(entries.begin(), entries.end(),
                                [after](const StreamEntry& e) { return e.number <= after; });
}

}  // namespace

std::uint64_t stream_key(std::string_view id) {
    std::string_view digits = id.substr(0, id.find('-'));
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t n = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return 0;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, because the product would wrap: 1844674407370955161 followed
        // by 5 gives the largest 64-bit value, and followed by 6 it returns 0.
        if (n > (kMax - d) / 10) return 0;
        n = n * 10 + d;
    }
    return n;
}

core::Value entry_object(const StreamEntry& entry) {
    return core::Value(core::ValueMap{{"fields", core::Value(entry.fields)}, {"id", core::Value(entry.id)}});
}

core::ValueArray select_after(std::span<const StreamEntry> entries, std::uint64_t after, std::uint64_t count) {
    core::ValueArray out;
    for (const StreamEntry* e : select_after_refs(entries, after, count)) out.push_back(entry_object(*e));
    return out;
}

core::ValueArray select_range(std::span<const StreamEntry> entries, std::uint64_t start, std::uint64_t end) {
    core::ValueArray out;
    auto it = std::partition_point(entries.begin(), entries.end(),
                                   [start](const StreamEntry& e) { return e.number < start; });
    // An `end` below `start` stops the walk at once and gives an empty array.
    for (; it != entries.end() && it->number <= end; ++it) out.push_back(entry_object(*it));
    return out;
}

std::vector<const StreamEntry*> select_after_refs(std::span<const StreamEntry> entries, std::uint64_t after,
                                                  std::uint64_t count) {
    std::vector<const StreamEntry*> out;
    for (auto it = first_after(entries, after); it != entries.end() && out.size() < count; ++it) out.push_back(&*it);
    return out;
}

}  // namespace vantiro::nodes::redis
