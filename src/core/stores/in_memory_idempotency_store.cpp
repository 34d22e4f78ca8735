/*
 * Expiry is decided by comparing UTC time texts: a write stores the text of its end time, and both
 * the lookup and the purge compare that with the text of the current time. Entries are dropped
 * only by these two, so one that is never read again stays until a purge.
 */
#include "core/stores/in_memory_idempotency_store.hpp"

#include "base/time/time_text.hpp"


namespace vantiro::core::stores {

StoreOp<std::optional<ValueMap>, IdempotencyError> InMemoryIdempotencyStore::get(std::string key) {
    const std::string now = base::utc_now_iso8601();
    auto entry = map_.get(key);
    if (!entry) co_return std::optional<ValueMap>();
    // The end second still counts: with a TTL of 60 stored at 12:00:00, the entry is readable at
    // 12:01:00 and expired at 12:01:01.
    if (entry->expires_at >= now) co_return std::optional<ValueMap>(std::move(entry->result));
    map_.erase_key_if(key, [&](const IdempotencyEntry& e) { return e.expires_at < now; });
    co_return std::optional<ValueMap>();
}

StoreOp<base::Unit, IdempotencyError> InMemoryIdempotencyStore::put(std::string key, std::string node_id,
                                                                    std::string workflow_hash, ValueMap output,
                                                                    std::uint64_t ttl_secs) {
    IdempotencyEntry entry{key, std::move(node_id), std::move(workflow_hash), base::utc_now_iso8601(),
                           base::utc_seconds_from_now(ttl_secs), std::move(output)};
    map_.insert(std::move(key), std::move(entry));
    co_return base::Unit{};
}

StoreOp<std::uint64_t, IdempotencyError> InMemoryIdempotencyStore::purge_expired() {
    const std::string now = base::utc_now_iso8601();
    co_return map_.erase_if([&](const IdempotencyEntry& e) { return e.expires_at < now; });
}

}  // namespace vantiro::core::stores
