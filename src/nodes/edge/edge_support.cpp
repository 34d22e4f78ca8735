/*
 * Builds the error values the edge nodes share and does their lenient map reads and number
 * conversions. The error functions construct a NodeError and leave it to the caller to return it;
 * the two map readers treat a missing key and a value of another type alike. Apart from reading
 * the clock, results depend on the arguments alone.
 */
#include "nodes/edge/edge_support.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace vantiro::nodes::edge {

core::NodeError unknown_operation(std::string_view expected, std::string_view got) {
    return core::NodeError::invalid_input("operation", std::string(expected), std::string(got));
}

// Counts bytes, not characters: 65536 bytes pass and 65537 give the error.
std::optional<core::NodeError> check_text_size(std::string_view what, std::string_view text) {
    if (text.size() <= kMaxTextBytes) return std::nullopt;
    return core::NodeError::resource_limit(std::string(what), fmt::format("{} bytes", kMaxTextBytes));
}

core::NodeError record_too_large(std::string_view what) {
    return core::NodeError::resource_limit(std::string(what), fmt::format("{} bytes per record", kMaxRecordBytes));
}

core::NodeError store_full(std::string_view store, std::size_t capacity) {
    return core::NodeError::resource_limit(std::string(store), fmt::format("{} records", capacity));
}

std::uint64_t unix_seconds() noexcept {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::int64_t saturating_count(double x) noexcept {
    if (std::isnan(x)) return 0;
    const double c = std::ceil(x);
    // 2^63 is exact as a double while the largest int64 is not, so the test is against 2^63 with
    // >=; casting such a value would be undefined. -2^63 itself fits, hence the strict < below.
    if (c >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (c < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(c);
}

std::string fixed(double x, int decimals) {
    // fmt rounds the exact binary value, to nearest, ties to even.
    return fmt::format("{:.{}f}", x, decimals);
}

double float_or(const core::ValueMap& map, std::string_view key, double fallback) noexcept {
    const core::Value* v = map.find(key);
    return v != nullptr && v->is_float() ? v->as_float() : fallback;
}

std::int64_t int_or(const core::ValueMap& map, std::string_view key, std::int64_t fallback) noexcept {
    const core::Value* v = map.find(key);
    return v != nullptr && v->is_int() ? v->as_int() : fallback;
}

}  // namespace vantiro::nodes::edge
