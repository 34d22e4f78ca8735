#pragma once
// The idempotency store contract: a node's outputs cached under an
// idempotency key until an expiry time. The runtime looks a node's result up
// before running it and stores it afterwards.
//
// An entry is readable while its `expires_at` is at or after the current
// second; expiry alone only hides it, `purge_expired` removes it. Every
// operation fails only with an IdempotencyError.
#include <cstdint>
#include <optional>
#include <string>

#include "core/stores/idempotency_error.hpp"
#include "core/stores/store_op.hpp"
#include "core/value.hpp"

namespace vantiro::core {

class IdempotencyStore {
public:
    virtual ~IdempotencyStore() = default;
    // The cached outputs while the key's entry has not expired, else nothing.
    virtual StoreOp<std::optional<ValueMap>, IdempotencyError> get(std::string key) = 0;
    // Stores the outputs under the key, replacing any entry, to expire
    // `ttl_secs` whole seconds from now.
    virtual StoreOp<base::Unit, IdempotencyError> put(std::string key, std::string node_id,
                                                      std::string workflow_hash, ValueMap output,
                                                      std::uint64_t ttl_secs) = 0;
    // Removes every entry whose expiry is before the current second; the
    // number removed.
    virtual StoreOp<std::uint64_t, IdempotencyError> purge_expired() = 0;
};

}  // namespace vantiro::core
