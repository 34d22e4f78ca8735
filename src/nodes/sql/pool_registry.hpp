#pragma once
// The named SQL connection pools that the SQL node types share.
//
// DatabaseConnectionNode opens pools and enters them under a key; the query
// and transaction nodes look them up by key and never open pools of their
// own. A run finds its registry through resolve_pool_registry: the one its
// runtime installed as a PoolRegistryHandle extension, else the process-wide
// one (64 pools at most), so every SQL node of a run sees the same pools.
//
// The lock is held for one map operation only, never while a pool is opened,
// used or closed.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/sql/pool.hpp"
#include "core/runtime/resource_registry.hpp"

namespace vantiro::core {
class ExecutionContext;
}

namespace vantiro::nodes::sql {

using PoolHandle = std::shared_ptr<vantiro::sql::Pool>;

class PoolRegistry {
public:
    static constexpr std::size_t kDefaultCapacity = 64;

    explicit PoolRegistry(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
    PoolRegistry(const PoolRegistry&) = delete;
    PoolRegistry& operator=(const PoolRegistry&) = delete;

    // The pool under `key` (exact, case-sensitive), or null.
    PoolHandle get(std::string_view key) const;
    // Enters `pool` under `key`. A key already present takes the new pool and
    // hands back the one it displaced; a new key past the capacity fails with
    // "pool registry capacity exceeded (max {capacity} pools)" and stores
    // nothing; otherwise null.
    base::Result<PoolHandle, std::string> insert(const std::string& key, PoolHandle pool);
    // Takes the pool of `key` out; null when there is none.
    PoolHandle remove(std::string_view key);
    // Takes the pool of `key` out only while it is still `pool`.
    void remove_if_same(std::string_view key, const vantiro::sql::Pool* pool);

    std::size_t size() const;
    std::size_t capacity() const noexcept { return capacity_; }

private:
    const std::size_t capacity_;
    mutable std::shared_mutex mutex_;
    std::map<std::string, PoolHandle, std::less<>> pools_;
};

// The extension through which a runtime gives its runs a registry of their own.
struct PoolRegistryHandle {
    std::shared_ptr<PoolRegistry> registry;
};

// The process-wide registry (capacity 64), created on first use.
std::shared_ptr<PoolRegistry> default_pool_registry();
// The run's registry, else the process-wide one.
std::shared_ptr<PoolRegistry> resolve_pool_registry(const core::ExecutionContext& ctx);

// How long closing a pool waits for connections still lent out.
inline constexpr std::chrono::milliseconds kPoolCloseWait{30'000};

// A registered pool as a resource of the run's ResourceRegistry: shutting the
// registry down rolls back the transactions still open on the pool, closes
// it and withdraws its key.
class PoolResource final : public core::Resource {
public:
    PoolResource(std::string pool_key, PoolHandle pool, std::shared_ptr<PoolRegistry> registry)
        : pool_key_(std::move(pool_key)), pool_(std::move(pool)), registry_(std::move(registry)) {}
    std::string_view resource_type() const noexcept override { return "vantiro::sql::Pool"; }
    boost::asio::awaitable<base::Result<base::Unit, std::string>> close() override;

    const PoolHandle& pool() const noexcept { return pool_; }

private:
    std::string pool_key_;
    PoolHandle pool_;
    std::shared_ptr<PoolRegistry> registry_;
};

}  // namespace vantiro::nodes::sql
