#pragma once
// The MCP client of the tool-executor node: calls one tool of a registered
// MCP service over a short-lived connection (a child process for "stdio://"
// and "stdio:" endpoints, HTTP for "http://" and "https://" URLs).
//
// Endpoints come from the service registry, which workflow input can fill,
// so neither form is trusted: a stdio endpoint is started only when it
// stands exactly in the client's allow-list (empty by default), and an HTTP
// endpoint must pass the URL check and connects through the address guard.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/http/http_client.hpp"
#include "mcp/error.hpp"
#include "mcp/json_form.hpp"

namespace vantiro::mcp {

// What the call needs of a registered service.
struct McpServiceRecord {
    std::string endpoint;
    bool healthy = true;
};

// The registry of MCP services, as the executor sees it (the node library's
// process-wide registry implements it).
class McpServiceDirectory {
public:
    virtual ~McpServiceDirectory() = default;
    // A copy of the record, or nothing for an unknown id.
    virtual std::optional<McpServiceRecord> lookup(std::string_view service_id) const = 0;
};

struct ExecutorClientOptions {
    // The stdio endpoints that may be started, compared exactly. Empty: none.
    std::vector<std::string> stdio_allow_list{};
    // Addresses HTTP endpoints may reach (private and loopback refused).
    base::http::AddressPolicy http_policy{};
};

// One tool call on `endpoint`, each request limited to `timeout`: over stdio
// the handshake (id 1), the initialized notification, then "tools/call"
// (id 2); over HTTP only "tools/call" (id 1).
boost::asio::awaitable<McpResult<JsonValue>> run_mcp_tool_call(std::shared_ptr<async::Runtime> runtime,
                                                               std::string endpoint, std::string tool_name,
                                                               JsonValue arguments, std::chrono::seconds timeout,
                                                               ExecutorClientOptions options = {});

// Looks the service up, refuses an unknown or unhealthy one, and runs the
// call with max(0, timeout_seconds). Yields the result and the service id,
// or one line of failure text.
boost::asio::awaitable<base::Result<std::pair<JsonValue, std::string>, std::string>> call_registered_tool(
    std::shared_ptr<async::Runtime> runtime, const McpServiceDirectory& directory, std::string service_id,
    std::string tool_name, JsonValue arguments, std::int64_t timeout_seconds, ExecutorClientOptions options = {});

// The command and arguments of a stdio endpoint (empty pieces dropped), or
// nothing when it is not a stdio endpoint.
std::optional<std::vector<std::string>> stdio_endpoint_parts(std::string_view endpoint);

}  // namespace vantiro::mcp
