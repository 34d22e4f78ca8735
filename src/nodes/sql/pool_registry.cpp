/*
 * Keeps shared connection pools by key and ties the closing of a pool to the run that opened it.
 * Lookups take the mutex shared and changes take it exclusively. Handles are shared pointers, so a
 * pool taken out of the map lives on for whoever still holds it. Closing a pool resource rolls
 * back the pool's open transactions, closes the pool and then withdraws its key, in that order.
 */
#include "nodes/sql/pool_registry.hpp"

#include <mutex>

#include <fmt/format.h>

#include "base/diag/event.hpp"
#include "core/node_api/execution_context.hpp"
#include "nodes/sql/open_transactions.hpp"

namespace vantiro::nodes::sql {

PoolHandle PoolRegistry::get(std::string_view key) const {
    std::shared_lock lock(mutex_);
    const auto it = pools_.find(key);
    return it == pools_.end() ? nullptr : it->second;
}

base::Result<PoolHandle, std::string> PoolRegistry::insert(const std::string& key, PoolHandle pool) {
    std::unique_lock lock(mutex_);
    // Tested before the capacity, so a full registry still accepts a replacement for a key it
    // holds.
    if (const auto it = pools_.find(key); it != pools_.end()) return std::exchange(it->second, std::move(pool));
    if (pools_.size() >= capacity_) {
        return base::unexpected(fmt::format("pool registry capacity exceeded (max {} pools)", capacity_));
    }
    pools_.emplace(key, std::move(pool));
    return PoolHandle();
}

PoolHandle PoolRegistry::remove(std::string_view key) {
    PoolHandle out;
    std::unique_lock lock(mutex_);
    if (const auto it = pools_.find(key); it != pools_.end()) {
        out = std::move(it->second);
        pools_.erase(it);
    }
    return out;
}

void PoolRegistry::remove_if_same(std::string_view key, const vantiro::sql::Pool* pool) {
    // Declared before the lock and so destroyed after it: if this was the last reference, the pool
    // is destroyed with the mutex already released.
    PoolHandle out;
    std::unique_lock lock(mutex_);
    if (const auto it = pools_.find(key); it != pools_.end() && it->second.get() == pool) {
        out = std::move(it->second);
        pools_.erase(it);
    }
}

std::size_t PoolRegistry::size() const {
    std::shared_lock lock(mutex_);
    return pools_.size();
}

std::shared_ptr<PoolRegistry> default_pool_registry() {
    // Lives until the process ends; the pools left in it are not closed by it.
    static auto* registry = new std::shared_ptr<PoolRegistry>(std::make_shared<PoolRegistry>());
    return *registry;
}

std::shared_ptr<PoolRegistry> resolve_pool_registry(const core::ExecutionContext& ctx) {
    if (const auto* handle = ctx.extension<PoolRegistryHandle>(); handle != nullptr && handle->registry) {
        return handle->registry;
    }
    return default_pool_registry();
}

boost::asio::awaitable<base::Result<base::Unit, std::string>> PoolResource::close() {
    VANTIRO_EVENT(diag::Level::Debug, "vantiro_nodes::sql::pool_resource", "Closing pool resource",
                  diag::str("pool_key", pool_key_));
    const vantiro::sql::Pool* pool = pool_.get();
    co_await OpenTransactions::instance().roll_back_where([pool](const OpenTransaction& t) { return t.pool == pool; });
    (void)co_await pool_->close_and_wait(kPoolCloseWait);
    // The key may have been given another pool during the waits above; the pointer comparison
    // leaves that one registered.
    registry_->remove_if_same(pool_key_, pool);
    co_return base::Unit{};
}

}  // namespace vantiro::nodes::sql
