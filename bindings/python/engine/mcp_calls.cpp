/*
 * Wraps McpClient operations as engine calls: each function asks the client for its awaitable and
 * passes it to engine_call, so the McpResult, success or error, lands in the output slot once the
 * bridge has driven the operation.
 */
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
EngineCall<mcp::McpResult<base::json::JsonValue>> mcp_send_call(std::shared_ptr<mcp::McpClient> client,
                                                                 mcp::McpClient::Request request) {
    // The request is moved in, so each call uses up its own.
    return engine_call(client->send(std::move(request)));
}

}  // namespace vantiro::py
