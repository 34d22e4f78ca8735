/*
 * Describes a tenant record built by chained calls and a registry that stores such records by id.
 * A record starts from make, passes through the with_ calls as a temporary and is handed to the
 * registry, which owns it from then on. Lookups return copies, so editing one does not change the
 * stored record.
 */
#pragma once
// The known tenants of one process, in memory: identity, display name,
// plan, status and metadata.
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/value.hpp"
#include "enterprise/errors.hpp"

namespace vantiro::enterprise {

enum class TenantStatus : std::uint8_t { Active, Suspended, PendingDeletion };
std::string_view tenant_status_text(TenantStatus s) noexcept;  // "active", "suspended", "pending_deletion"

struct TenantInfo {
    std::string tenant_id;
    std::string name;
    std::optional<std::string> plan;
    TenantStatus status = TenantStatus::Active;
    std::map<std::string, core::Value, std::less<>> metadata;

    // Without further calls the tenant is active, has no plan and carries no metadata.
    static TenantInfo make(std::string tenant_id, std::string name) {
        return TenantInfo{std::move(tenant_id), std::move(name), std::nullopt, TenantStatus::Active, {}};
    }
    // Callable on an rvalue only, so a chain starting at make moves one record along instead of
    // copying it; a named TenantInfo needs std::move first.
    TenantInfo with_plan(std::string p) && {
        plan = std::move(p);
        return std::move(*this);
    }
    TenantInfo with_status(TenantStatus s) && {
        status = s;
        return std::move(*this);
    }
    // A key given twice keeps the later value.
    TenantInfo with_metadata(std::string key, core::Value value) && {
        metadata.insert_or_assign(std::move(key), std::move(value));
        return std::move(*this);
    }
};

// One lock guards the map; each operation holds it only for the map access.
class TenantRegistry {
public:
    boost::asio::awaitable<EnterpriseResult<Unit>> register_tenant(TenantInfo info);
    boost::asio::awaitable<std::optional<TenantInfo>> get(std::string tenant_id) const;
    boost::asio::awaitable<bool> is_active(std::string tenant_id) const;
    // In id order.
    boost::asio::awaitable<std::vector<std::string>> list_ids() const;
    boost::asio::awaitable<EnterpriseResult<TenantInfo>> deactivate(std::string tenant_id);
    boost::asio::awaitable<std::size_t> count() const;

    // The same operations without a coroutine frame.
    EnterpriseResult<Unit> register_now(TenantInfo info);
    std::optional<TenantInfo> get_now(std::string_view tenant_id) const;
    bool is_active_now(std::string_view tenant_id) const;
    std::vector<std::string> list_ids_now() const;
    EnterpriseResult<TenantInfo> deactivate_now(std::string_view tenant_id);
    std::size_t count_now() const;

private:
    // Mutable so that the const lookups can take it shared; registering and deactivating take it
    // exclusively.
    mutable std::shared_mutex mutex_;
    // Keyed by the record's own tenant_id. std::less<> lets a string_view be looked up without
    // building a std::string.
    std::map<std::string, TenantInfo, std::less<>> tenants_;
};

}  // namespace vantiro::enterprise
