#pragma once
// What the edge nodes share: the operation check, store-full errors, the
// wall-clock seconds of their records and number formatting.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/node_api/node_error.hpp"
#include "core/value.hpp"

namespace vantiro::nodes::edge {

// Sets `key` of an output map.
inline void put(core::ValueMap& out, std::string_view key, core::Value v) { out.insert_or_assign(key, std::move(v)); }

// InvalidInput {"operation", expected, got}.
core::NodeError unknown_operation(std::string_view expected, std::string_view got);

// Bounds of what one record of an edge store holds: each key, id or name,
// and all the texts of one record together.
inline constexpr std::size_t kMaxTextBytes = 64 * 1024;
inline constexpr std::size_t kMaxRecordBytes = 1u << 20;

// ResourceLimit {what, "65536 bytes"} for a text above kMaxTextBytes.
std::optional<core::NodeError> check_text_size(std::string_view what, std::string_view text);
// ResourceLimit {what, "1048576 bytes per record"}.
core::NodeError record_too_large(std::string_view what);

// ResourceLimit for a store that holds its capacity of records.
core::NodeError store_full(std::string_view store, std::size_t capacity);

// Whole seconds since 1970 by the wall clock; 0 for a clock before 1970.
std::uint64_t unix_seconds() noexcept;

// Ceiling of `x` as a signed 64-bit count: NaN gives 0, values beyond the
// range the nearest bound.
std::int64_t saturating_count(double x) noexcept;

// A float in fixed notation with `decimals` places, rounded to nearest with
// ties to even on its exact value.
std::string fixed(double x, int decimals);

// The Float under `key`, else `fallback` (an Integer counts as absent).
double float_or(const core::ValueMap& map, std::string_view key, double fallback) noexcept;
// The Integer under `key`, else `fallback` (a Float counts as absent).
std::int64_t int_or(const core::ValueMap& map, std::string_view key, std::int64_t fallback) noexcept;

}  // namespace vantiro::nodes::edge
