#include "python/engine/mcp_calls.hpp"

#include <utility>

#include "python/engine/engine_operation.hpp"

namespace vantiro::py {

// The client's coroutines hold the client themselves for as long as they run.
EngineCall<mcp::McpResult<mcp::ServerInfo>> mcp_initialize_call(std::shared_ptr<mcp::McpClient> client) {
    return engine_call(client->initialize());
}
EngineCall<mcp::McpResult<std::vector<mcp::McpToolInfo>>> mcp_list_tools_call(std::shared_ptr<mcp::McpClient> client) {
    return engine_call(client->list_tools());
}
EngineCall<mcp::McpResult<std::vector<mcp::McpResourceInfo>>> mcp_list_resources_call(
    std::shared_ptr<mcp::McpClient> client) {
    return engine_call(client->list_resources());
}
EngineCall<mcp::McpResult<base::json::JsonValue>> mcp_call_tool_call(std::shared_ptr<mcp::McpClient> client,
                                                                     std::string name, base::json::JsonValue arguments) {
    return engine_call(client->call_tool(std::move(name), std::move(arguments)));
}
EngineCall<mcp::McpResult<base::json::JsonValue>> mcp_read_resource_call(std::shared_ptr<mcp::McpClient> client,
                                                                         std::string uri) {
    return engine_call(client->read_resource(std::move(uri)));
}
EngineCall<mcp::McpResult<base::Unit>> mcp_ping_call(std::shared_ptr<mcp::McpClient> client) {
    return engine_call(client->ping());
}

}  // namespace vantiro::py
