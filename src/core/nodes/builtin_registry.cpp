#include "core/nodes/builtin_registry.hpp"

#include "core/nodes/admin/admin_nodes.hpp"
#include "core/nodes/control_flow/control_flow_nodes.hpp"
#include "core/nodes/system/system_nodes.hpp"
#include "core/nodes/transform/transform_nodes.hpp"
#include "nodes/registration.hpp"

namespace vantiro::core {

namespace {

// The node library's families, after the core types, then the enterprise
// node.
void register_library_nodes(NodeRegistry& registry) {
    ::vantiro::nodes::register_node_library(registry);
    register_abac_node(registry);
}

}  // namespace

NodeRegistry make_builtin_registry() {
    NodeRegistry registry;
    // A group stops at its first refused name and reports it; in a new
    // registry none is refused, and a refusal would only mean the earlier
    // registration keeps serving that name, so the results are not needed.
    (void)register_system_nodes(registry);
    (void)register_control_flow_nodes(registry);
    (void)register_transform_nodes(registry);
    register_library_nodes(registry);
    return registry;
}

}  // namespace vantiro::core
