#pragma once
// The workflow node types generated for every registered model: Create, Read,
// Update, Delete, List, Upsert and Count of single records and the four bulk
// kinds, named by the kind followed directly by the model's name (CreateUser,
// BulkUpsertUser). Each node runs its operation through the express API of
// the engine, so every statement it issues carries the run's tenant and is
// proven confined before it runs.
//
// The tenant of a run comes from the run's workflow inputs, never from a
// node's own inputs: "__tenant_id__" (a String), "__tenant_column__" and
// "__tenant_bypass__". A node of a multi-tenant model without a tenant is
// refused before any database work, unless the model allows unscoped nodes.
// A bypass request is granted only by an authority installed on the calling
// thread; none is installed by default, so it is denied (and logged) and the
// node stays scoped.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/node_api/node.hpp"
#include "core/node_api/node_registry.hpp"
#include "tarnwell/error.hpp"
#include "tarnwell/model/model.hpp"
#include "tarnwell/tenancy/interceptor.hpp"

namespace vantiro::tarnwell {

class TarnWellExpress;

// In registration order.
enum class ModelNodeKind : std::uint8_t {
    Create,
    Read,
    Update,
    Delete,
    List,
    Upsert,
    Count,
    BulkCreate,
    BulkUpdate,
    BulkDelete,
    BulkUpsert,
};

inline constexpr std::array<ModelNodeKind, 11> kModelNodeKinds = {
    ModelNodeKind::Create,     ModelNodeKind::Read,       ModelNodeKind::Update,     ModelNodeKind::Delete,
    ModelNodeKind::List,       ModelNodeKind::Upsert,     ModelNodeKind::Count,      ModelNodeKind::BulkCreate,
    ModelNodeKind::BulkUpdate, ModelNodeKind::BulkDelete, ModelNodeKind::BulkUpsert,
};

// "Create", "Read", ..., "BulkUpsert": the type-name prefix and the word
// refusals quote.
std::string_view model_node_kind_word(ModelNodeKind kind) noexcept;

// The registry metadata of one kind for one model: type name, description,
// category "tarnwell", ports, version and tags.
core::NodeMetadata model_node_metadata(ModelNodeKind kind, const ModelDefinition& model);

// A node of the kind for the model, running on the express API.
core::NodePtr make_model_node(ModelNodeKind kind, std::shared_ptr<const ModelDefinition> model,
                              std::shared_ptr<TarnWellExpress> express);

// Registers the eleven node types of one model. The names are all checked
// first: when any of them is taken (or the model is invalid) nothing is
// registered and the error says which.
base::Result<base::Unit, TarnWellError> register_model_nodes(core::NodeRegistry& registry,
                                                             std::shared_ptr<const ModelDefinition> model,
                                                             std::shared_ptr<TarnWellExpress> express);

// The node types of every model registered with the express API's engine.
// A model that cannot be registered is logged and skipped; the count of
// models whose types were registered is returned.
std::size_t register_nodes(core::NodeRegistry& registry, const std::shared_ptr<TarnWellExpress>& express);

// Who may lift tenant isolation on this thread: given the run's tenant
// context, a justification text grants the bypass, none denies it. Nothing
// is installed by default, so every bypass is denied.
using TenantBypassAuthority = std::function<std::optional<std::string>(const TenantContext&)>;
// Installs (or, with an empty function, removes) the calling thread's authority.
void set_thread_tenant_bypass_authority(TenantBypassAuthority authority);
// Asks the calling thread's authority; grants and denials are both logged.
bool authorize_tenant_bypass(const TenantContext& context);

}  // namespace vantiro::tarnwell
