#pragma once
// Sizing the primary pool. Environment counts (TARNWELL_MAX_CONNECTIONS,
// WEB_CONCURRENCY, UVICORN_WORKERS, WORKERS) are decimal, an optional "+",
// no spaces or sign, fitting 32 unsigned bits; anything else counts as absent.
#include <cstdint>
#include <optional>
#include <string_view>

#include "tarnwell/sql_text.hpp"

namespace vantiro::tarnwell {

struct PoolSize {
    enum class Kind : std::uint8_t { Auto, Fixed, PerWorker };
    Kind kind = Kind::Auto;
    std::uint32_t count = 0;
    static PoolSize automatic() { return {}; }
    static PoolSize fixed(std::uint32_t n) { return {Kind::Fixed, n}; }
    static PoolSize per_worker(std::uint32_t n) { return {Kind::PerWorker, n}; }
};

std::optional<std::uint32_t> parse_env_count(std::string_view text);
// The first of WEB_CONCURRENCY, UVICORN_WORKERS, WORKERS holding a count > 0; else 1.
std::uint32_t worker_count();
// The size the pool opens with: fixed n; per-worker n x workers (saturating,
// at least 1); auto TARNWELL_MAX_CONNECTIONS (> 0) or 5 (SQLite) / 10.
std::uint32_t connect_pool_size(PoolSize size, Dialect dialect);
// floor(limit / workers x 0.7), at least 2.
std::uint32_t recommended_pool_size(std::uint64_t server_limit, std::uint32_t workers);
// The server limit's text trimmed and parsed as above; none when unparsable.
std::optional<std::uint32_t> parse_server_limit(std::string_view text, std::string* trimmed = nullptr);

}  // namespace vantiro::tarnwell
