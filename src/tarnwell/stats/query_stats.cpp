/*
 * Keeps running totals per query text in sharded maps and builds sorted reports from copies. A
 * text's hash picks its shard, so recording or looking up a tracked text locks just that one.
 * Reports and the size walk the shards in index order, holding one shared lock at a time.
 */
#include "tarnwell/stats/query_stats.hpp"

#include <algorithm>

namespace vantiro::tarnwell {

QueryEngine::Shard& QueryEngine::shard_of(const std::string& query) const {
    return shards_[std::hash<std::string>{}(query) % kShards];
}

namespace {

// The caller holds the shard's unique lock and passes a duration of at least zero.
void add_execution(QueryStats& s, std::chrono::nanoseconds duration) {
    using ns = std::chrono::nanoseconds;
    // Counted first, so the divisor below is at least 1.
    ++s.execution_count;
    // Tests the room left instead of the sum, which could itself overflow.
    s.total_duration = duration > ns::max() - s.total_duration ? ns::max() : s.total_duration + duration;
    // The divisor is held to 32 bits, as the mean has always been computed.
    const auto divisor = std::min<std::uint64_t>(s.execution_count, 4294967295u);
    // Integer division drops the fraction: 10 ns over 3 runs gives 3 ns.
    s.avg_duration = ns(s.total_duration.count() / static_cast<std::int64_t>(divisor));
    s.last_executed = std::chrono::system_clock::now();
}

}  // namespace

void QueryEngine::record(const std::string& query, std::chrono::nanoseconds duration) {
    duration = std::max(duration, std::chrono::nanoseconds(0));
    Shard& shard = shard_of(query);
    {
        // Scoped so that the lock is gone before size() locks this same shard again.
        std::unique_lock lock(shard.mutex);
        if (auto it = shard.entries.find(query); it != shard.entries.end()) {
            add_execution(it->second, duration);
            return;
        }
    }
    // Another caller may have tracked it meanwhile: this execution then still
    // counts, even with the store full (its size is read before the shard is
    // locked, since reading it takes every shard's lock).
    const bool full = size() >= kMaxEntries;
    std::unique_lock lock(shard.mutex);
    auto it = shard.entries.find(query);
    if (it == shard.entries.end()) {
        if (full) return;
        it = shard.entries.try_emplace(query).first;
    }
    add_execution(it->second, duration);
}

std::optional<QueryStats> QueryEngine::stats(const std::string& query) const {
    const Shard& shard = shard_of(query);
    std::shared_lock lock(shard.mutex);
    auto it = shard.entries.find(query);
    if (it == shard.entries.end()) return std::nullopt;
    return it->second;
}

// Within a shard the map yields texts in ascending order, so ties in the sorted lists follow shard
// index, then text.
std::vector<std::pair<std::string, QueryStats>> QueryEngine::collect(bool slow_only) const {
    std::vector<std::pair<std::string, QueryStats>> out;
    for (const Shard& shard : shards_) {
        std::shared_lock lock(shard.mutex);
        for (const auto& [query, s] : shard.entries)
            if (!slow_only || s.avg_duration > slow_threshold_) out.emplace_back(query, s);
    }
    return out;
}

std::vector<std::pair<std::string, QueryStats>> QueryEngine::stats() const {
    auto out = collect(false);
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.second.execution_count > b.second.execution_count; });
    return out;
}

// The mean decides, not a single run: 100 ms and 900 ms average 500 ms, which a 500 ms threshold
// leaves out.
std::vector<std::pair<std::string, QueryStats>> QueryEngine::slow_queries() const {
    auto out = collect(true);
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.second.avg_duration > b.second.avg_duration; });
    return out;
}

// Must not be called while holding a shard's unique lock, since it would wait on itself.
std::size_t QueryEngine::size() const {
    std::size_t n = 0;
    for (const Shard& shard : shards_) {
        std::shared_lock lock(shard.mutex);
        n += shard.entries.size();
    }
    return n;
}

void QueryEngine::clear_stats() {
    for (Shard& shard : shards_) {
        std::unique_lock lock(shard.mutex);
        shard.entries.clear();
    }
}

// Both limits are stored as given, zero included.
QueryResultCache QueryResultCache::create(std::uint64_t ttl_secs, std::uint64_t max_entries) {
    QueryResultCache c;
    c.max_entries = max_entries;
    c.ttl = std::chrono::seconds(static_cast<std::int64_t>(ttl_secs));
    return c;
}

}  // namespace vantiro::tarnwell
