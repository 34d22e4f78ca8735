#pragma once
// The enterprise family of the node library: audit logger, data lineage,
// retention policy, GDPR, tenant assignment, batch processor, MCP service
// discovery and MCP executor.
#include <memory>

#include "core/node_api/node_registry.hpp"

namespace vantiro::nodes::enterprise {

std::unique_ptr<core::NodeFactory> make_audit_logger_factory();
std::unique_ptr<core::NodeFactory> make_data_lineage_factory();
std::unique_ptr<core::NodeFactory> make_tenant_assignment_factory();
std::unique_ptr<core::NodeFactory> make_data_retention_factory();
std::unique_ptr<core::NodeFactory> make_gdpr_compliance_factory();
std::unique_ptr<core::NodeFactory> make_mcp_service_discovery_factory();
std::unique_ptr<core::NodeFactory> make_batch_processor_factory();
std::unique_ptr<core::NodeFactory> make_mcp_executor_factory();

void register_audit_logger(core::NodeRegistry& registry);
void register_data_lineage(core::NodeRegistry& registry);
void register_tenant_assignment(core::NodeRegistry& registry);
void register_data_retention(core::NodeRegistry& registry);
void register_gdpr_compliance(core::NodeRegistry& registry);
void register_mcp_service_discovery(core::NodeRegistry& registry);
void register_batch_processor(core::NodeRegistry& registry);
void register_mcp_executor(core::NodeRegistry& registry);

}  // namespace vantiro::nodes::enterprise
