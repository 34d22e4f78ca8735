#pragma once
// The key-value cache behind the cache nodes: text keys (compared byte for
// byte) to values with an optional expiry on a monotonic clock.
//
// One store serves the whole process (process_store); tests make their own,
// with their own clock. An entry is live while the clock reads strictly
// before its expiry. Expired entries stay until a get finds them, an
// invalidation removes them, or room is needed. The store is bounded: a set
// of a new key into a full store first drops the expired entries and, when
// that frees nothing, fails with ResourceLimit; no live entry is ever evicted.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sharded_map.hpp"
#include "nodes/common/node_helpers.hpp"

namespace vantiro::nodes::cache {

class CacheStore {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Clock = std::function<TimePoint()>;

    static constexpr std::size_t kProcessCapacity = 100'000;

    explicit CacheStore(std::size_t capacity = kProcessCapacity, Clock clock = &std::chrono::steady_clock::now);

    // The one store of the process, made on first use.
    static const std::shared_ptr<CacheStore>& process_store();

    // A copy of the live value under `key`. An expired entry is removed, but
    // only while it is still the entry that was found expired: a value set
    // meanwhile under the same key stays.
    std::optional<Value> get(std::string_view key);
    // Stores the value under `key`, replacing any entry and its expiry; with a
    // time-to-live it expires that many seconds from now (one beyond the
    // clock's range never does).
    NodeOutcome<base::Unit> set(std::string_view key, Value value, std::optional<std::uint64_t> ttl_secs);
    // Whether an entry (live or expired) was there.
    bool remove(std::string_view key);
    // The keys beginning with `prefix`, collected one shard at a time.
    std::vector<std::string> keys_with_prefix(std::string_view prefix) const;

    std::size_t size() const noexcept { return count_.load(); }
    std::size_t capacity() const noexcept { return capacity_; }

private:
    struct Entry {
        Value value;
        std::optional<TimePoint> expires_at;
        std::uint64_t stamp = 0;  // which set stored it
    };

    bool admit();
    std::size_t drop_expired();

    const std::size_t capacity_;
    const Clock clock_;
    base::ShardedMap<Entry> entries_;
    std::atomic<std::size_t> count_{0};
    std::atomic<std::uint64_t> next_stamp_{1};
};

}  // namespace vantiro::nodes::cache
