#pragma once
// Performance statistics per query text, with a slow-query threshold, and
// the state of the query-result cache. Both are sharded so that recording
// on one shard never waits for work on another; clearing visits the shards
// one after another, so entries recorded meanwhile into an already cleared
// shard survive.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/value.hpp"

namespace vantiro::tarnwell {

struct QueryStats {
    std::uint64_t execution_count = 0;
    std::chrono::nanoseconds total_duration{0};
    std::chrono::nanoseconds avg_duration{0};
    std::chrono::system_clock::time_point last_executed{};
};

class QueryEngine {
public:
    explicit QueryEngine(std::chrono::nanoseconds slow_threshold) : slow_threshold_(slow_threshold) {}

    void record(const std::string& query, std::chrono::nanoseconds duration);
    std::optional<QueryStats> stats(const std::string& query) const;
    // Entries whose average is strictly above the threshold, slowest first.
    std::vector<std::pair<std::string, QueryStats>> slow_queries() const;
    std::size_t size() const;
    // Removes every entry, one shard at a time.
    void clear_stats();

private:
    static constexpr std::size_t kShards = 16;
    struct Shard {
        mutable std::shared_mutex mutex;
        std::map<std::string, QueryStats, std::less<>> entries;
    };
    Shard& shard_of(const std::string& query) const;
    std::chrono::nanoseconds slow_threshold_;
    mutable std::array<Shard, kShards> shards_;
};

// The query-result cache's state when the configuration enables it: bounds,
// counters at zero and no entries.
struct QueryResultCache {
    struct Entry {
        core::Value value;
        std::chrono::steady_clock::time_point expires_at;
    };
    std::uint64_t max_entries = 0;
    std::uint64_t hits = 0, misses = 0, evictions = 0;
    std::map<std::string, Entry, std::less<>> entries;
    std::chrono::seconds ttl{0};

    static QueryResultCache create(std::uint64_t ttl_secs, std::uint64_t max_entries);
};

}  // namespace vantiro::tarnwell
