/*
 * Keeps tenant records in an ordered map and serves them through two parallel sets of methods. The
 * plain ones take the lock, do their map work and hand back copies or moved-out values, so no
 * reference into the map outlives the lock. The coroutine ones forward to them and contain no
 * co_await, so the lock is never held across a suspension.
 */
#include "enterprise/tenancy/tenant_registry.hpp"

#include <mutex>

#include <fmt/core.h>

namespace vantiro::enterprise {

std::string_view tenant_status_text(TenantStatus s) noexcept {
    switch (s) {
        case TenantStatus::Active: return "active";
        case TenantStatus::Suspended: return "suspended";
        case TenantStatus::PendingDeletion: return "pending_deletion";
    }
    return "active";
}

EnterpriseResult<Unit> TenantRegistry::register_now(TenantInfo info) {
    std::unique_lock lock(mutex_);
    // The exclusive lock spans both check and insert, so two callers cannot both register one id;
    // a duplicate leaves the stored record as it was.
    if (tenants_.contains(info.tenant_id)) {
        return unexpected(EnterpriseError::of(EnterpriseError::Kind::RbacPolicy,
                                              fmt::format("tenant '{}' already exists", info.tenant_id)));
    }
    // The key needs its own copy because info, which holds the id, is moved into the map in the
    // same call.
    std::string id = info.tenant_id;
    tenants_.emplace(std::move(id), std::move(info));
    return Unit{};
}

std::optional<TenantInfo> TenantRegistry::get_now(std::string_view tenant_id) const {
    std::shared_lock lock(mutex_);
    auto it = tenants_.find(tenant_id);
    if (it == tenants_.end()) return std::nullopt;
    return it->second;
}

bool TenantRegistry::is_active_now(std::string_view tenant_id) const {
    std::shared_lock lock(mutex_);
    auto it = tenants_.find(tenant_id);
    // An unknown id gives false, the same answer as a suspended tenant; get_now tells the two
    // apart.
    return it != tenants_.end() && it->second.status == TenantStatus::Active;
}

std::vector<std::string> TenantRegistry::list_ids_now() const {
    std::shared_lock lock(mutex_);
    std::vector<std::string> out;
    out.reserve(tenants_.size());
    for (const auto& [id, info] : tenants_) out.push_back(id);
    return out;
}

EnterpriseResult<TenantInfo> TenantRegistry::deactivate_now(std::string_view tenant_id) {
    std::unique_lock lock(mutex_);
    auto it = tenants_.find(tenant_id);
    if (it == tenants_.end()) {
        return unexpected(EnterpriseError::of(EnterpriseError::Kind::TenantNotFound, std::string(tenant_id)));
    }
    // The record is removed, not marked: the caller receives it with the status it last had, and
    // the id can be registered again.
    TenantInfo info = std::move(it->second);
    tenants_.erase(it);
    return info;
}

std::size_t TenantRegistry::count_now() const {
    std::shared_lock lock(mutex_);
    return tenants_.size();
}

boost::asio::awaitable<EnterpriseResult<Unit>> TenantRegistry::register_tenant(TenantInfo info) {
    co_return register_now(std::move(info));
}
// The id is taken by value so that it lives in the coroutine frame; a view could dangle before the
// body runs.
boost::asio::awaitable<std::optional<TenantInfo>> TenantRegistry::get(std::string tenant_id) const {
    co_return get_now(tenant_id);
}
boost::asio::awaitable<bool> TenantRegistry::is_active(std::string tenant_id) const { co_return is_active_now(tenant_id); }
boost::asio::awaitable<std::vector<std::string>> TenantRegistry::list_ids() const { co_return list_ids_now(); }
boost::asio::awaitable<EnterpriseResult<TenantInfo>> TenantRegistry::deactivate(std::string tenant_id) {
    co_return deactivate_now(tenant_id);
}
boost::asio::awaitable<std::size_t> TenantRegistry::count() const { co_return count_now(); }

}  // namespace vantiro::enterprise
