#include "tarnwell/stats/query_stats.hpp"

#include <algorithm>

namespace vantiro::tarnwell {

QueryEngine::Shard& QueryEngine::shard_of(const std::string& query) const {
    return shards_[std::hash<std::string>{}(query) % kShards];
}

void QueryEngine::record(const std::string& query, std::chrono::nanoseconds duration) {
    Shard& shard = shard_of(query);
    std::unique_lock lock(shard.mutex);
    QueryStats& s = shard.entries[query];
    ++s.execution_count;
    s.total_duration += duration;
    s.avg_duration = s.total_duration / static_cast<std::int64_t>(s.execution_count);
    s.last_executed = std::chrono::system_clock::now();
}

std::optional<QueryStats> QueryEngine::stats(const std::string& query) const {
    const Shard& shard = shard_of(query);
    std::shared_lock lock(shard.mutex);
    auto it = shard.entries.find(query);
    if (it == shard.entries.end()) return std::nullopt;
    return it->second;
}

std::vector<std::pair<std::string, QueryStats>> QueryEngine::slow_queries() const {
    std::vector<std::pair<std::string, QueryStats>> out;
    for (const Shard& shard : shards_) {
        std::shared_lock lock(shard.mutex);
        for (const auto& [query, s] : shard.entries)
            if (s.avg_duration > slow_threshold_) out.emplace_back(query, s);
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.second.avg_duration > b.second.avg_duration; });
    return out;
}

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

QueryResultCache QueryResultCache::create(std::uint64_t ttl_secs, std::uint64_t max_entries) {
    QueryResultCache c;
    c.max_entries = max_entries;
    c.ttl = std::chrono::seconds(static_cast<std::int64_t>(ttl_secs));
    return c;
}

}  // namespace vantiro::tarnwell
