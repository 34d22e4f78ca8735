#pragma once
// Performance statistics per query text, with a slow-query threshold, and
// the state of the query-result cache. The statistics are sharded, each
// shard behind its own reader-writer lock, so that recording on one shard
// never waits for work on another; readers see each shard consistent but not
// all shards at one instant. Clearing visits the shards one after another,
// so entries recorded meanwhile into an already cleared shard survive.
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
    // At most this many distinct query texts are tracked.
    static constexpr std::size_t kMaxEntries = 4096;

    explicit QueryEngine(std::chrono::nanoseconds slow_threshold) : slow_threshold_(slow_threshold) {}

    // One more execution of `query` (texts compare exactly): count, total,
    // mean (total / count, in whole nanoseconds) and the time of the last
    // execution. A new text is tracked only while fewer than kMaxEntries are;
    // after that new texts are ignored while tracked ones keep updating. The
    // bound is checked without a global lock, so racing first recordings of
    // different texts may pass it slightly; a text is never tracked twice,
    // and a first recording that loses such a race is dropped. A negative
    // duration counts as zero; the total saturates instead of overflowing.
    void record(const std::string& query, std::chrono::nanoseconds duration);
    std::optional<QueryStats> stats(const std::string& query) const;
    // Copies of every entry, most executed first (ties in visiting order).
    std::vector<std::pair<std::string, QueryStats>> stats() const;
    // Entries whose mean is strictly above the threshold, slowest mean first
    // (ties in visiting order).
    std::vector<std::pair<std::string, QueryStats>> slow_queries() const;
    std::chrono::nanoseconds slow_threshold() const noexcept { return slow_threshold_; }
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
    // Every entry, shard by shard, each shard under its read lock.
    std::vector<std::pair<std::string, QueryStats>> collect(bool slow_only) const;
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
