#pragma once
// The process-wide registry of MCP services that service discovery writes
// and the MCP executor reads. Bounded: a service stays until deregistered,
// and a full registry refuses new services.
#include <cstdint>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "nodes/common/bounded_table.hpp"

namespace vantiro::nodes::enterprise {

struct McpServiceRecord {
    std::string id;
    std::string name;
    std::string endpoint;
    std::vector<std::string> capabilities;
    core::Value metadata;  // stored, never shown
    std::uint64_t registered_at = 0;
    std::uint64_t last_health_check = 0;
    bool healthy = true;
};

using McpServiceRegistry = BoundedTable<std::string, McpServiceRecord>;

McpServiceRegistry& mcp_service_registry();

}  // namespace vantiro::nodes::enterprise
