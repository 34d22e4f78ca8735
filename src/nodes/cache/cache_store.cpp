/*
 * Holds cache entries in a sharded map and, beside it, an atomic count that decides whether a new
 * key may enter. A set hands admit to the map, which reserves a place in the count. Removals give
 * back as many places as they erased entries, so the count and the map stay in step. A get erases
 * the expired entry it meets, and a refused set sweeps out the expired ones before its second and
 * last try.
 */
#include "nodes/cache/cache_store.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>

namespace vantiro::nodes::cache {

CacheStore::CacheStore(std::size_t capacity, Clock clock) : capacity_(capacity), clock_(std::move(clock)) {}

const std::shared_ptr<CacheStore>& CacheStore::process_store() {
    static const std::shared_ptr<CacheStore> store = std::make_shared<CacheStore>();
    return store;
}

std::optional<Value> CacheStore::get(std::string_view key) {
    std::optional<Entry> seen = entries_.get(key);
    if (!seen) return std::nullopt;
    if (!seen->expires_at || clock_() < *seen->expires_at) return std::move(seen->value);
    const std::uint64_t stamp = seen->stamp;
    if (entries_.erase_key_if(key, [stamp](const Entry& e) { return e.stamp == stamp; })) count_.fetch_sub(1);
    return std::nullopt;
}

// Reserves one place by compare-and-swap, so racing callers cannot lift the count above the
// capacity. With 99 of 100 taken, one of two callers gets the place; the other's exchange fails,
// reloads 100 and is refused.
bool CacheStore::admit() {
    std::size_t now = count_.load();
    do {
        if (now >= capacity_) return false;
    } while (!count_.compare_exchange_weak(now, now + 1));
    return true;
}

std::size_t CacheStore::drop_expired() {
    const TimePoint now = clock_();
    const std::size_t dropped = entries_.erase_if([now](const Entry& e) { return e.expires_at && now >= *e.expires_at; });
    count_.fetch_sub(dropped);
    return dropped;
}

NodeOutcome<base::Unit> CacheStore::set(std::string_view key, Value value, std::optional<std::uint64_t> ttl_secs) {
    Entry entry{std::move(value), std::nullopt, next_stamp_.fetch_add(1)};
    if (ttl_secs) {
        const TimePoint now = clock_();
        // Counts the whole seconds left before the clock's maximum, so that the addition below
        // cannot overflow. A longer time-to-live leaves expires_at empty.
        const auto room = std::chrono::duration_cast<std::chrono::seconds>(TimePoint::max() - now).count();
        if (*ttl_secs <= static_cast<std::uint64_t>(room)) {
            entry.expires_at = now + std::chrono::seconds(static_cast<std::int64_t>(*ttl_secs));
        }
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (entries_.insert_or_assign_admitted(key, std::move(entry), [this] { return admit(); })) return base::Unit{};
        if (attempt == 0 && drop_expired() == 0) break;
    }
    return base::unexpected(NodeError::resource_limit("cache store", fmt::format("{} entries", capacity_)));
}

bool CacheStore::remove(std::string_view key) {
    if (!entries_.erase(key)) return false;
    count_.fetch_sub(1);
    return true;
}

std::vector<std::string> CacheStore::keys_with_prefix(std::string_view prefix) const {
    std::vector<std::string> keys;
    entries_.for_each([&](const std::string& key, const Entry&) {
        if (key.starts_with(prefix)) keys.push_back(key);
    });
    return keys;
}

}  // namespace vantiro::nodes::cache
