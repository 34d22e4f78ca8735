#pragma once
// The proof, made before rows of a multi-tenant model are handed back, that
// the read was confined to the caller's tenant, from what the read went
// through: the executed statement and its bound values, the URL of a remote
// source, or the cache key the rows came from. Also the two checks that a
// tenant is known at all (an express call's binding, a generated node's
// workflow inputs). Everything fails closed: what cannot be proven is
// refused.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/value.hpp"
#include "tarnwell/model/model.hpp"
#include "tarnwell/tenancy/interceptor.hpp"

namespace vantiro::tarnwell {

// The tenant confinement of one call.
struct TenantBinding {
    std::string column;
    std::string tenant_id;
    // Only an executed statement's upper-bound comparison of the column
    // proves such a binding; URLs and cache keys never do.
    bool upper_bound_only = false;

    // The column must pass the identifier check.
    static base::Result<TenantBinding, TarnWellError> make(std::string column, std::string tenant_id);
};

enum class ScopeProofKind : std::uint8_t { ExecutedSql, ConnectionUrl, CacheKey, Unprovable };

// Succeeds for a model that is not multi-tenant; else TenantRequired without
// a binding, TenantScopeUnproven when `proof_text` (of `kind`) does not
// prove the binding's tenant. `bound` holds the values bound to an executed
// statement's placeholders, in order.
base::Result<base::Unit, TarnWellError> check_tenant_scope(std::string_view source_name, bool multi_tenant,
                                                           const std::optional<TenantBinding>& binding,
                                                           std::string_view proof_text, ScopeProofKind kind,
                                                           std::span<const core::Value> bound = {});

// The statement's own (top-level) WHERE has, as an AND conjunct, the column
// compared equal (= or IN) to values that all are `tenant_id` (a bound
// placeholder or a literal); with `upper_bound_only`, compared with < or <=
// instead. Comments, several statements, top-level set operations and any
// OR above the conjunct prove nothing.
bool sql_constrains_column(std::string_view sql, std::string_view column, std::string_view tenant_id,
                           std::span<const core::Value> bound, bool upper_bound_only);
// Every query parameter named like the column (ASCII case aside) carries
// exactly the tenant id, and there is at least one.
bool url_carries_tenant(std::string_view url, std::string_view column, std::string_view tenant_id);
// "tarnwell:v{digits}:{model}:{tenant}:" followed by at least one byte.
bool cache_key_carries_tenant(std::string_view key, std::string_view tenant_id);

// None for a model that is not multi-tenant; the binding for a tenant id
// that is not blank; else TenantRequired.
base::Result<std::optional<TenantBinding>, TarnWellError> resolve_tenant_binding(
    const ModelDefinition& model, const std::optional<std::string>& tenant_id);

// The tenant scope of a generated node's workflow inputs: "__tenant_id__"
// (a String), "__tenant_column__" (a valid identifier, else "tenant_id"
// with a warning) and "__tenant_bypass__" (a Bool).
std::optional<TenantContext> tenant_from_inputs(const core::ValueMap& inputs);
// UnscopedNodeRefused for a node without a tenant in its inputs on a
// multi-tenant model that does not allow unscoped nodes.
base::Result<base::Unit, TarnWellError> require_tenant_input(const ModelDefinition& model, std::string_view node_kind,
                                                             const core::ValueMap& inputs);

}  // namespace vantiro::tarnwell
