#pragma once
// McpServerCore: the server side of the Model Context Protocol. It owns the
// protocol (method set, parameter checks, result shapes, version
// negotiation, logging level, subscriptions, the client's capabilities, the
// permission check and governance gate on tool calls, the hand-off of
// elicitation replies); the content comes from an McpHandler.
//
// `handle_message` is the entry for one inbound message text from any
// transport: responses go to the pending-request table, malformed text is
// answered with a parse error, requests run through `handle_request`, are
// timed and counted, and get their reply text. Both may run for several
// messages at once; no lock is held across an await.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "mcp/error.hpp"
#include "mcp/governance/enforcer.hpp"
#include "mcp/json_rpc.hpp"
#include "mcp/server/elicitation.hpp"
#include "mcp/server/handler.hpp"
#include "mcp/server/permission_manager.hpp"

namespace vantiro::async {
template <class T>
class Channel;
}

namespace vantiro::mcp {

enum class McpLogLevel : std::uint8_t { Debug, Info, Notice, Warning, Error, Critical, Alert, Emergency };

// Protocol versions the server answers with.
inline constexpr std::string_view kServerProtocolVersion = "2025-06-18";
std::string_view negotiate_protocol_version(const JsonValue* requested);

// Every McpError as the error object of a reply.
JsonRpcError mcp_error_to_jsonrpc(const McpError& e);

struct McpServerOptions {
    // When present, tools/call and (with tenant grants) resources/read pass
    // the governance gate.
    std::shared_ptr<McpGovernanceEnforcer> governance;
    // When present, tools/call passes the scope check.
    std::optional<PermissionManager> permissions;
    // Whether a request without a verified caller may state its own identity
    // and scopes in its params. Off by default.
    bool allow_self_asserted_caller = false;
    // Default: a new, empty system.
    std::shared_ptr<ElicitationSystem> elicitation;
};

// What a transport hands over with each message: the verified caller, and
// the connection's sender of server-initiated requests (same framing, same
// lock as replies), when the transport has one.
struct RequestContext {
    std::optional<CallerIdentity> caller;
    std::shared_ptr<ElicitationTransport> outbound;
};

class McpServerCore : public std::enable_shared_from_this<McpServerCore> {
public:
    using ReplySlot = async::Channel<base::Result<JsonValue, JsonRpcError>>;
    enum class MatchOutcome : std::uint8_t { Resolved, UnknownId, MissingId };

    static std::shared_ptr<McpServerCore> create(std::shared_ptr<McpHandler> handler, McpServerOptions options = {});
    ~McpServerCore();

    boost::asio::awaitable<McpResult<JsonValue>> handle_request(const JsonRpcRequest& request,
                                                                const CallerIdentity* caller);
    // The reply text, or nothing (notifications, responses, unwritable replies).
    boost::asio::awaitable<std::optional<std::string>> handle_message(std::string_view text,
                                                                      const RequestContext& context);

    // Registers a server-to-client request awaiting its response.
    std::shared_ptr<ReplySlot> expect_response(std::string id);
    MatchOutcome complete_pending_request(const JsonRpcResponse& response);

    McpLogLevel log_level() const { return static_cast<McpLogLevel>(log_level_.load(std::memory_order_relaxed)); }
    std::set<std::string> subscriptions() const;
    JsonValue client_capabilities() const;
    const std::shared_ptr<ElicitationSystem>& elicitation() const { return elicitation_; }
    McpHandler& handler() { return *handler_; }

private:
    McpServerCore(std::shared_ptr<McpHandler> handler, McpServerOptions options);
    boost::asio::awaitable<McpResult<JsonValue>> initialize(const std::optional<JsonValue>& params);
    boost::asio::awaitable<McpResult<JsonValue>> call_tool(const std::optional<JsonValue>& params,
                                                           const CallerIdentity* caller);
    boost::asio::awaitable<McpResult<JsonValue>> read_resource(const std::optional<JsonValue>& params,
                                                               const CallerIdentity* caller);
    McpResult<base::Unit> tool_gate(const CallerIdentity* caller, const std::string& tool, const JsonValue& params,
                                    const JsonValue& arguments);
    McpResult<base::Unit> resource_gate(const CallerIdentity* caller, const std::string& uri, const JsonValue& params);

    std::shared_ptr<McpHandler> handler_;
    std::shared_ptr<ElicitationSystem> elicitation_;
    // Written by logging/setLevel while other requests read it.
    std::atomic<std::uint8_t> log_level_{static_cast<std::uint8_t>(McpLogLevel::Info)};
    mutable std::mutex subscriptions_mutex_;
    std::set<std::string> subscriptions_;
    mutable std::mutex pending_mutex_;
    std::unordered_map<std::string, std::shared_ptr<ReplySlot>> pending_requests_;
    mutable std::mutex capabilities_mutex_;
    std::optional<JsonValue> client_capabilities_;
    std::shared_ptr<McpGovernanceEnforcer> governance_;
    std::optional<PermissionManager> permissions_;
    bool allow_self_asserted_caller_;
};

// The tool label a dispatch is counted under.
std::string request_metric_label(const JsonRpcRequest& request, bool failed);
// Records one dispatch in the process-wide registry (skipped when none is
// installed).
void record_request_metrics(std::string_view tool_label, std::chrono::nanoseconds duration, bool failed);

}  // namespace vantiro::mcp
