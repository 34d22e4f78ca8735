/*
 * Registers the edge node types by calling their factory functions in a fixed order and handing
 * each result to the registry.
 */
#include "nodes/edge/edge_nodes.hpp"

namespace vantiro::nodes {

void register_edge_nodes(core::NodeRegistry& registry) {
    using Make = std::unique_ptr<core::NodeFactory> (*)();
    // A new edge type needs an entry here as well as its declaration. The order matters when names
    // collide, because the earlier factory is kept.
    constexpr Make kOrder[] = {make_kubernetes_factory,         make_docker_factory,
                               make_cloud_factory,              make_platform_factory,
                               make_resource_analyzer_factory,  make_resource_optimizer_factory,
                               make_resource_scaler_factory,    make_edge_state_machine_factory,
                               make_edge_data_factory,          make_edge_coordination_factory,
                               make_edge_warming_factory,       make_edge_monitoring_factory,
                               make_edge_migration_factory};
    // A name already present keeps its first factory.
    for (Make make : kOrder) (void)registry.register_factory(make());
}

}  // namespace vantiro::nodes
