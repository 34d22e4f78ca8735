#pragma once
// InMemoryIdempotencyStore: cached node outputs kept in process memory, for
// tests and the levels without a shared database.
//
// An entry is readable while its `expires_at` text is at or after the current
// second; a `get` that meets an expired entry removes it (unless a `put`
// replaced it meanwhile), and `purge_expired` removes them all. No operation
// fails and none waits.
#include <cstdint>
#include <optional>
#include <string>

#include "base/sharded_map.hpp"
#include "core/stores/idempotency_store.hpp"

namespace vantiro::core::stores {

struct IdempotencyEntry {
    std::string key;
    std::string node_id;
    std::string workflow_hash;
    std::string created_at;
    std::string expires_at;
    ValueMap result;
};

class InMemoryIdempotencyStore final : public IdempotencyStore {
public:
    StoreOp<std::optional<ValueMap>, IdempotencyError> get(std::string key) override;
    StoreOp<base::Unit, IdempotencyError> put(std::string key, std::string node_id, std::string workflow_hash,
                                              ValueMap output, std::uint64_t ttl_secs) override;
    StoreOp<std::uint64_t, IdempotencyError> purge_expired() override;

    std::size_t size() const { return map_.size(); }

private:
    base::ShardedMap<IdempotencyEntry> map_;
};

}  // namespace vantiro::core::stores
