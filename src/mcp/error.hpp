#pragma once
// McpError: the one error type of the MCP engine. Every variant has a fixed
// text beginning "MCP "; Python sees that text, the executor node embeds it.
#include <chrono>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "base/json/error.hpp"
#include "base/result.hpp"

namespace vantiro::mcp {

struct McpError {
    enum class Kind : std::uint8_t {
        Transport,
        Connection,
        Protocol,
        InvalidMessage,
        Serialization,
        Json,
        JsonRpc,
        ToolNotFound,
        ToolExecution,
        Timeout,
        TimeoutDuration,
        NotConnected,
        RequestCancelled,
        SchemaValidation,
        ElicitationTimeout,
        TransportRebound,
    };
    Kind kind = Kind::Transport;
    // The text payload; for RequestCancelled the reason, for SchemaValidation
    // the error, for JsonRpc the message.
    std::string text;
    // RequestCancelled, SchemaValidation, ElicitationTimeout.
    std::string request_id;
    std::int32_t code = 0;            // JsonRpc
    std::uint64_t count = 0;          // Timeout (milliseconds), TransportRebound (pending requests)
    std::chrono::nanoseconds duration{0};  // TimeoutDuration

    static McpError make(Kind k, std::string t = {}) {
        McpError e;
        e.kind = k;
        e.text = std::move(t);
        return e;
    }
    static McpError transport(std::string t) { return make(Kind::Transport, std::move(t)); }
    static McpError connection(std::string t) { return make(Kind::Connection, std::move(t)); }
    static McpError protocol(std::string t) { return make(Kind::Protocol, std::move(t)); }
    static McpError invalid_message(std::string t) { return make(Kind::InvalidMessage, std::move(t)); }
    static McpError serialization(std::string t) { return make(Kind::Serialization, std::move(t)); }
    // A failure of the JSON reader or writer: its message, then the position
    // when it has one.
    static McpError json(const base::json::JsonError& e) { return make(Kind::Json, e.to_string()); }
    static McpError json_rpc(std::int32_t code, std::string message) {
        McpError e = make(Kind::JsonRpc, std::move(message));
        e.code = code;
        return e;
    }
    static McpError tool_not_found(std::string t) { return make(Kind::ToolNotFound, std::move(t)); }
    static McpError tool_execution(std::string t) { return make(Kind::ToolExecution, std::move(t)); }
    static McpError timeout(std::uint64_t ms) {
        McpError e = make(Kind::Timeout);
        e.count = ms;
        return e;
    }
    // The time-out error of a duration: its whole milliseconds, saturating.
    static McpError timeout_after(std::chrono::nanoseconds d);
    static McpError timeout_duration(std::chrono::nanoseconds d) {
        McpError e = make(Kind::TimeoutDuration);
        e.duration = d;
        return e;
    }
    static McpError not_connected() { return make(Kind::NotConnected); }
    static McpError request_cancelled(std::string id, std::string reason) {
        McpError e = make(Kind::RequestCancelled, std::move(reason));
        e.request_id = std::move(id);
        return e;
    }
    static McpError schema_validation(std::string id, std::string error) {
        McpError e = make(Kind::SchemaValidation, std::move(error));
        e.request_id = std::move(id);
        return e;
    }
    static McpError elicitation_timeout(std::string id) {
        McpError e = make(Kind::ElicitationTimeout);
        e.request_id = std::move(id);
        return e;
    }
    static McpError transport_rebound(std::uint64_t pending) {
        McpError e = make(Kind::TransportRebound);
        e.count = pending;
        return e;
    }

    std::string to_string() const;
};

template <class T>
using McpResult = base::Result<T, McpError>;

// A duration as "30s", "1.5s", "250ms", "1.5µs", "12ns".
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace vantiro::mcp

template <>
struct fmt::formatter<vantiro::mcp::McpError> : fmt::formatter<std::string_view> {
    auto format(const vantiro::mcp::McpError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
