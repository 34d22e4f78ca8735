/*
 * Builds the key for one record's cached result, with the tenant included only for multi-tenant
 * models, and renders it as the text that the cache hashes and searches.
 */
#include "tarnwell/cache/query_cache_key.hpp"

#include <fmt/format.h>

namespace vantiro::tarnwell {

base::Result<QueryCacheKey, TarnWellError> QueryCacheKey::for_model(std::string_view cache_namespace,
                                                                    const ModelDefinition& model,
                                                                    std::string_view operation,
                                                                    std::string_view record_id,
                                                                    std::optional<std::string_view> tenant) {
    QueryCacheKey key{std::string(cache_namespace), std::nullopt, model.name, std::string(operation),
                      std::string(record_id)};
    if (model.is_multi_tenant) {
        // Failing here keeps a multi-tenant model from getting a key without a tenant, which all
        // its tenants would share.
        if (!tenant) return base::unexpected(TarnWellError::make(TarnWellErrorKind::TenantRequired, model.name));
        key.tenant = std::string(*tenant);
    }
    return key;
}

std::string QueryCacheKey::to_text() const {
    // Tenant "acme" reading Order 7 in namespace "app" gives "tarnwell:v3:app:acme:Order:read:7".
    if (tenant) return fmt::format("tarnwell:v3:{}:{}:{}:{}:{}", cache_namespace, *tenant, model, operation, record_id);
    return fmt::format("tarnwell:v3:{}:{}:{}:{}", cache_namespace, model, operation, record_id);
}

}  // namespace vantiro::tarnwell
