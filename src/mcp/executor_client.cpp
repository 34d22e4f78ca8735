/*
 * Runs one MCP tool call for the executor, from a service id or directly from an endpoint.
 * call_registered_tool resolves the id through the directory and passes the endpoint to
 * run_mcp_tool_call, which picks a transport by the endpoint's prefix, applies that transport's
 * admission check before creating it, and wraps it in a client. Stdio connections go through the
 * MCP handshake before the tool call, while HTTP ones go straight to it. Failures come back as
 * values, and the outer function flattens them into one line of text.
 */
#include "mcp/executor_client.hpp"

#include <algorithm>

#include "mcp/client.hpp"
#include "mcp/transport/http_transport.hpp"
#include "mcp/transport/stdio_transport.hpp"

namespace vantiro::mcp {

namespace asio = boost::asio;

std::optional<std::vector<std::string>> stdio_endpoint_parts(std::string_view endpoint) {
    std::string_view rest;
    if (endpoint.substr(0, 8) == "stdio://") {
        rest = endpoint.substr(8);
    } else if (endpoint.substr(0, 6) == "stdio:") {
        rest = endpoint.substr(6);
    } else {
        return std::nullopt;
    }
    std::vector<std::string> parts;
    std::size_t pos = 0;
    // The bound includes rest.size() so that an empty rest or a trailing slash still gets a pass;
    // substr at exactly the end is valid, yields an empty piece that is dropped, and the loop then
    // breaks.
    while (pos <= rest.size()) {
        std::size_t slash = rest.find('/', pos);
        std::string_view piece = rest.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
        if (!piece.empty()) parts.emplace_back(piece);
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    return parts;
}

namespace {

// The per-request limit in the client's unit; a limit too long to count in
// nanoseconds (any caller's number of seconds is accepted) means no limit.
std::chrono::nanoseconds request_limit(std::chrono::seconds timeout) {
    // The longest whole number of seconds that fits, 9,223,372,036. Comparing in seconds first
    // avoids the overflow that the multiplication to nanoseconds would otherwise hit.
    constexpr auto longest = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max());
    if (timeout >= longest) return std::chrono::nanoseconds::max();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(timeout);
}

}  // namespace

// The parameters are taken by value because the coroutine suspends and they must live in its
// frame. The client is created in one of the two scheme branches and is held by the frame until
// the call returns.
asio::awaitable<McpResult<JsonValue>> run_mcp_tool_call(std::shared_ptr<async::Runtime> runtime, std::string endpoint,
                                                        std::string tool_name, JsonValue arguments,
                                                        std::chrono::seconds timeout, ExecutorClientOptions options) {
    std::shared_ptr<McpClient> client;
    bool handshake = false;
    if (auto parts = stdio_endpoint_parts(endpoint)) {
        if (parts->empty()) co_return base::unexpected(McpError::connection(fmt::format("invalid stdio endpoint: {}", endpoint)));
        const auto& allowed = options.stdio_allow_list;
        if (std::find(allowed.begin(), allowed.end(), endpoint) == allowed.end()) {
            co_return base::unexpected(McpError::transport(fmt::format(
                "stdio endpoint '{}' is not in the executor's allow-list of MCP stdio endpoints and was rejected",
                endpoint)));
        }
        std::vector<std::string> args(parts->begin() + 1, parts->end());
        auto transport = StdioClientTransport::spawn(runtime, parts->front(), args);
        if (!transport) co_return base::unexpected(std::move(transport.error()));
        client = McpClient::create(std::move(*transport), request_limit(timeout));
        handshake = true;
    } else if (endpoint.substr(0, 7) == "http://" || endpoint.substr(0, 8) == "https://") {
        // The transport is given the href of the checked URL rather than the raw endpoint text,
        // and the same policy goes to both the check and the transport.
        auto url = check_mcp_url(endpoint, options.http_policy);
        if (!url) co_return base::unexpected(std::move(url.error()));
        auto transport =
            HttpClientTransport::create(runtime, url->href(), HttpClientTransport::Form::Http, options.http_policy);
        if (!transport) co_return base::unexpected(std::move(transport.error()));
        client = McpClient::create(std::move(*transport), request_limit(timeout));
    } else {
        co_return base::unexpected(
            McpError::connection(fmt::format("unsupported MCP service endpoint scheme: {}", endpoint)));
    }
    if (handshake) {
        // The order matters: initialize, version check, initialized notification, then the tool
        // call. A failed initialize or a refused version ends the call, but the notification's
        // result is dropped and the tool call goes ahead regardless.
        auto init = co_await client->send_request("initialize", initialize_params());
        if (!init) co_return base::unexpected(std::move(init.error()));
        if (auto ok = check_protocol_version(*init); !ok) co_return base::unexpected(std::move(ok.error()));
        (void)co_await client->transport().notify(
            write_request(JsonRpcRequest::notification("notifications/initialized")));
    }
    co_return co_await client->call_tool(std::move(tool_name), std::move(arguments));
}

// The directory is held by reference, so it must stay alive until the coroutine has started and
// done its lookup. Later steps use only the returned record.
asio::awaitable<base::Result<std::pair<JsonValue, std::string>, std::string>> call_registered_tool(
    std::shared_ptr<async::Runtime> runtime, const McpServiceDirectory& directory, std::string service_id,
    std::string tool_name, JsonValue arguments, std::int64_t timeout_seconds, ExecutorClientOptions options) {
    auto record = directory.lookup(service_id);
    if (!record) co_return base::unexpected(fmt::format("service not found: {}", service_id));
    if (!record->healthy) co_return base::unexpected(fmt::format("service unhealthy: {}", service_id));
    const std::chrono::seconds timeout(std::max<std::int64_t>(timeout_seconds, 0));
    // The endpoint is copied and service_id is not moved here, because both are still needed for
    // the failure text or the returned pair.
    auto result = co_await run_mcp_tool_call(std::move(runtime), record->endpoint, std::move(tool_name),
                                             std::move(arguments), timeout, std::move(options));
    if (!result) {
        co_return base::unexpected(
            fmt::format("tool call on {}@{}: {}", service_id, record->endpoint, result.error().to_string()));
    }
    co_return std::pair<JsonValue, std::string>(std::move(*result), std::move(service_id));
}

}  // namespace vantiro::mcp
