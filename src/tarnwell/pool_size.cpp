/*
 * Works out how many connections a pool should have, from the requested size, environment
 * variables and a server's limit. The text parsers return no value for bad input, and the sizing
 * functions then fall back to a default.
 */
#include "tarnwell/pool_size.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace vantiro::tarnwell {

std::optional<std::uint32_t> parse_env_count(std::string_view text) {
    // from_chars does not accept a plus sign, so one is dropped here; "++5" still fails the digit
    // check.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Only digits get this far, so what fails here is overflow: "4294967296" gives no value.
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return v;
}

namespace {
std::optional<std::uint32_t> env_count(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return parse_env_count(v);
}
}  // namespace

std::uint32_t worker_count() {
    for (const char* name : {"WEB_CONCURRENCY", "UVICORN_WORKERS", "WORKERS"}) {
        if (auto n = env_count(name); n && *n > 0) return *n;
    }
    return 1;
}

std::uint32_t connect_pool_size(PoolSize size, Dialect dialect) {
    switch (size.kind) {
        case PoolSize::Kind::Fixed: return size.count;
        case PoolSize::Kind::PerWorker: {
            // Widened to 64 bits first, because 32-bit multiplication could wrap to a small pool
            // size before the cap below applies.
            const std::uint64_t product = static_cast<std::uint64_t>(size.count) * worker_count();
            if (product == 0) return 1;
            return product > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                      : static_cast<std::uint32_t>(product);
        }
        case PoolSize::Kind::Auto: break;
    }
    if (auto n = env_count("TARNWELL_MAX_CONNECTIONS"); n && *n > 0) return *n;
    return dialect == Dialect::Sqlite ? 5 : 10;
}

std::uint32_t recommended_pool_size(std::uint64_t server_limit, std::uint32_t workers) {
    if (workers == 0) workers = 1;
    // A limit of 100 with 3 workers gives 33.33 x 0.7 = 23.33, so 23.
    double share = std::floor((static_cast<double>(server_limit) / static_cast<double>(workers)) * 0.7);
    // Converting an out-of-range double to an integer is undefined, so the clamp must come before
    // the cast.
    share = std::clamp(share, 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
    const auto result = static_cast<std::uint32_t>(share);
    return result < 2 ? 2 : result;
}

std::optional<std::uint32_t> parse_server_limit(std::string_view text, std::string* trimmed) {
    auto is_space = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
    while (!text.empty() && is_space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && is_space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    // Stored before parsing, so the caller has the text even when no number results.
    if (trimmed) *trimmed = std::string(text);
    return parse_env_count(text);
}

}  // namespace vantiro::tarnwell
