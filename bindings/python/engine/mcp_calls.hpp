#pragma once
// The MCP client calls that the Python classes make, each as one operation
// for the blocking bridge (engine_call.hpp); each owns the client it uses.
#include <memory>
#include <string>
#include <vector>

#include "mcp/client.hpp"
#include "python/engine/engine_call.hpp"

namespace vantiro::py {

EngineCall<mcp::McpResult<mcp::ServerInfo>> mcp_initialize_call(std::shared_ptr<mcp::McpClient> client);
EngineCall<mcp::McpResult<std::vector<mcp::McpToolInfo>>> mcp_list_tools_call(std::shared_ptr<mcp::McpClient> client);
EngineCall<mcp::McpResult<std::vector<mcp::McpResourceInfo>>> mcp_list_resources_call(
    std::shared_ptr<mcp::McpClient> client);
// Sends a request the client has made ready.
EngineCall<mcp::McpResult<base::json::JsonValue>> mcp_send_call(std::shared_ptr<mcp::McpClient> client,
                                                                 mcp::McpClient::Request request);

}  // namespace vantiro::py
