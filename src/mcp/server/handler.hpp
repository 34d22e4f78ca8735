#pragma once
// McpHandler: where the MCP server core gets the server's content (identity,
// tools, resources, prompts, completions). The core owns the protocol; a
// handler only answers. CallerIdentity: the verified identity a transport
// attaches to every request it carries, never read from a request body.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mcp/error.hpp"
#include "mcp/info.hpp"

namespace vantiro::mcp {

struct CallerIdentity {
    std::string subject;              // principal; governance keys on it
    std::vector<std::string> scopes;  // read by the permission check
    std::optional<std::string> issuer;
    std::optional<std::string> tenant_id;
    std::optional<std::string> clearance;
};

struct McpPromptArgument {
    std::string name;
    std::optional<std::string> description;
    bool required = false;
};

struct McpPromptInfo {
    std::string name;
    std::optional<std::string> description;
    std::vector<McpPromptArgument> arguments;
};

struct McpCompletion {
    std::vector<std::string> values;
    std::optional<std::uint64_t> total;
    std::optional<bool> has_more;
};

struct McpServerIdentity {
    std::string name;
    std::string version;
};

struct McpRegistryCounts {
    std::size_t tools = 0;
    std::size_t resources = 0;
    std::size_t prompts = 0;
};

// Every operation may run for several requests at once.
class McpHandler {
public:
    virtual ~McpHandler() = default;
    virtual boost::asio::awaitable<McpServerIdentity> server_info() = 0;
    virtual McpRegistryCounts registry_counts() = 0;
    virtual boost::asio::awaitable<McpResult<std::vector<McpToolInfo>>> list_tools() = 0;
    virtual boost::asio::awaitable<McpResult<JsonValue>> call_tool(std::string name, JsonValue arguments) = 0;
    virtual boost::asio::awaitable<McpResult<std::vector<McpResourceInfo>>> list_resources() = 0;
    virtual boost::asio::awaitable<McpResult<JsonValue>> read_resource(std::string uri) = 0;
    virtual boost::asio::awaitable<McpResult<std::vector<McpPromptInfo>>> list_prompts() = 0;
    virtual boost::asio::awaitable<McpResult<JsonValue>> get_prompt(std::string name, JsonValue arguments) = 0;
    // Default: -32601 "Method not found: completion/complete".
    virtual boost::asio::awaitable<McpResult<McpCompletion>> complete(JsonValue ref, JsonValue argument);
};

}  // namespace vantiro::mcp
