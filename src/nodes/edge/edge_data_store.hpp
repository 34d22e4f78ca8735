#pragma once
// The edge data store: one process-wide map from key to entry, shared by
// every EdgeDataNode of the process, and its key listing.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/value.hpp"
#include "nodes/edge/sharded_store.hpp"

namespace vantiro::nodes::edge {

// The largest JSON text one entry may hold.
inline constexpr std::size_t kMaxEntryBytes = 1u << 20;

struct EdgeDataEntry {
    std::string json;   // the stored value's minimal JSON text
    std::string hash;   // SHA-256 of `json`, 64 lower-case hex digits
    std::int64_t version = 0;
};

using EdgeDataStore = ShardedStore<EdgeDataEntry>;

// The store, built empty on first use.
EdgeDataStore& edge_data_store();

// Minimal JSON text of a value: no white space, members in bytewise key
// order, integers in decimal, other numbers in their shortest round-trip
// form, bytes as base64 text, non-finite floats as null.
std::string minimal_json(const core::Value& value);
// SHA-256 of a JSON text as 64 lower-case hex digits.
std::string data_digest(std::string_view json_text);

// {keys: every key in the store's walk order, message "Listed all keys",
// success: true}. The walk holds one shard's read lock at a time.
core::ValueMap list_keys(const EdgeDataStore& store);

}  // namespace vantiro::nodes::edge
