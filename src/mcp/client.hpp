#pragma once
// McpClient: speaks the Model Context Protocol to one server over one
// transport. Every operation sends one JSON-RPC request (ids from 1, one
// atomic add each) and waits for its reply under the per-request time-out.
// The client keeps no state about the server; releasing the last holder
// releases the transport (which ends its child or connections).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mcp/error.hpp"
#include "mcp/info.hpp"
#include "mcp/transport/transport.hpp"

namespace vantiro::mcp {

inline constexpr std::string_view kClientName = "vantiro-mcp";
inline constexpr std::string_view kClientVersion = "4.46.0";
inline constexpr std::string_view kOfferedProtocolVersion = "2025-06-18";
// In the order the unsupported-version message lists them.
inline constexpr std::string_view kSupportedProtocolVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18"};

class McpClient : public std::enable_shared_from_this<McpClient> {
public:
    static constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::seconds(30);

    static std::shared_ptr<McpClient> create(std::shared_ptr<McpTransport> transport,
                                             std::chrono::nanoseconds timeout = kDefaultTimeout);

    // The common request path: the result of the reply, or the failure.
    boost::asio::awaitable<McpResult<JsonValue>> send_request(std::string method, std::optional<JsonValue> params);

    // A request made ready to send (its id taken): sent with `send`, or with
    // `send_here` by a caller that waits on a thread of its own (no
    // runtime's), which gets nothing back, and nothing sent, when the
    // transport cannot answer it on that thread right now.
    struct Request {
        JsonRpcId id;
        std::string text;
    };
    Request make_request(std::string method, std::optional<JsonValue> params);
    Request tool_request(const std::string& name, JsonValue arguments);
    Request resource_request(std::string uri);
    boost::asio::awaitable<McpResult<JsonValue>> send(Request request);
    std::optional<McpResult<JsonValue>> send_here(const Request& request);
    // What call_tool makes of the result of its request.
    static McpResult<JsonValue> tool_outcome(std::string_view name, McpResult<JsonValue> result);

    // The handshake: "initialize", then the notification
    // "notifications/initialized" (its delivery failing is ignored).
    boost::asio::awaitable<McpResult<ServerInfo>> initialize();
    boost::asio::awaitable<McpResult<std::vector<McpToolInfo>>> list_tools();
    // The result as it came; a -32601 reply is ToolNotFound, any other error
    // reply ToolExecution.
    boost::asio::awaitable<McpResult<JsonValue>> call_tool(std::string name, JsonValue arguments);
    boost::asio::awaitable<McpResult<std::vector<McpResourceInfo>>> list_resources();
    boost::asio::awaitable<McpResult<JsonValue>> read_resource(std::string uri);
    boost::asio::awaitable<McpResult<base::Unit>> ping();

    std::chrono::nanoseconds timeout() const { return timeout_; }
    McpTransport& transport() { return *transport_; }

private:
    McpClient(std::shared_ptr<McpTransport> transport, std::chrono::nanoseconds timeout)
        : transport_(std::move(transport)), timeout_(timeout) {}

    std::atomic<std::uint64_t> next_id_{1};
    std::shared_ptr<McpTransport> transport_;
    std::chrono::nanoseconds timeout_;
};

// The params of "initialize" this client sends.
JsonValue initialize_params();
// Checks the protocol version of an initialize result.
McpResult<base::Unit> check_protocol_version(const JsonValue& result);

}  // namespace vantiro::mcp
