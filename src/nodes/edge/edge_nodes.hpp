#pragma once
// The edge family of the node library: clients of the Kubernetes API, the
// Docker Engine API and a cloud-instance REST service, the warming and
// platform nodes, the process-wide edge stores (data, migrations, clusters,
// state machines) and the resource judgements (monitoring, scaler,
// optimizer, analyzer).
#include <memory>

#include "core/node_api/node_registry.hpp"

namespace vantiro::nodes {

std::unique_ptr<core::NodeFactory> make_kubernetes_factory();
std::unique_ptr<core::NodeFactory> make_docker_factory();
std::unique_ptr<core::NodeFactory> make_cloud_factory();
std::unique_ptr<core::NodeFactory> make_platform_factory();
std::unique_ptr<core::NodeFactory> make_resource_analyzer_factory();
std::unique_ptr<core::NodeFactory> make_resource_optimizer_factory();
std::unique_ptr<core::NodeFactory> make_resource_scaler_factory();
std::unique_ptr<core::NodeFactory> make_edge_state_machine_factory();
std::unique_ptr<core::NodeFactory> make_edge_data_factory();
std::unique_ptr<core::NodeFactory> make_edge_coordination_factory();
std::unique_ptr<core::NodeFactory> make_edge_warming_factory();
std::unique_ptr<core::NodeFactory> make_edge_monitoring_factory();
std::unique_ptr<core::NodeFactory> make_edge_migration_factory();

// The thirteen edge types, in the order above.
void register_edge_nodes(core::NodeRegistry& registry);

}  // namespace vantiro::nodes
