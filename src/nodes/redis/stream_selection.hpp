#pragma once
// The entries of an in-memory Redis stream and how the reading commands pick
// them: every selection compares the entries' id numbers only.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"

namespace vantiro::nodes::redis {

// One appended entry: its id ("{n}-0"), its fields in name order, and n.
// Within one stream the numbers grow strictly in stored order.
struct StreamEntry {
    std::string id;
    core::ValueMap fields;
    std::uint64_t number = 0;
};

// The number of an id: the text before its first "-" (all of it when there
// is none) read as an unsigned decimal with an optional leading "+"; an empty
// or "+"-only piece, any other character, or a value past 64 bits gives 0.
std::uint64_t stream_key(std::string_view id);

// {"fields": {...}, "id": "n-0"}: a copy of the entry for a workflow.
core::Value entry_object(const StreamEntry& entry);

// The entries numbered above `after`, at most `count` of them (0 takes none).
core::ValueArray select_after(std::span<const StreamEntry> entries, std::uint64_t after, std::uint64_t count);

// Every entry numbered from `start` to `end`, both included.
core::ValueArray select_range(std::span<const StreamEntry> entries, std::uint64_t start, std::uint64_t end);

// As select_after, pointing into `entries` instead of copying.
std::vector<const StreamEntry*> select_after_refs(std::span<const StreamEntry> entries, std::uint64_t after,
                                                  std::uint64_t count);

}  // namespace vantiro::nodes::redis
