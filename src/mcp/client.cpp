/*
 * Turns each MCP operation into a JSON-RPC request text, passes it to the transport, and turns the
 * reply into a result or an McpError. The operations build a request with an id from one shared
 * atomic counter, then go through send, or through send_here for a caller that waits on its own
 * thread; both read the reply with reply_result, so failures look the same on either path. The
 * tool and list calls then refine that result further. initialize also tells the transport which
 * protocol version was negotiated, so it belongs before the other calls.
 */
#include "mcp/client.hpp"

#include <limits>

#include <boost/asio/this_coro.hpp>


namespace vantiro::mcp {

namespace asio = boost::asio;

// The constructor is private, so std::make_shared cannot reach it and new is spelled out here. The
// client has to be owned by a shared_ptr because its coroutines call shared_from_this, which
// throws std::bad_weak_ptr on an object without such an owner.
std::shared_ptr<McpClient> McpClient::create(std::shared_ptr<McpTransport> transport,
                                             std::chrono::nanoseconds timeout) {
    return std::shared_ptr<McpClient>(new McpClient(std::move(transport), timeout));
}

JsonValue initialize_params() {
    return make_object({{"capabilities", make_object({})},
                        {"clientInfo", make_object({{"name", json_string(std::string(kClientName))},
                                                    {"version", json_string(std::string(kClientVersion))}})},
                        {"protocolVersion", json_string(std::string(kOfferedProtocolVersion))}});
}

// A result that is not an object, has no protocolVersion, or holds one that is not a string fails
// in the same way, as a handshake that was not negotiated. After success the caller may rely on
// the member being present and a string.
McpResult<base::Unit> check_protocol_version(const JsonValue& result) {
    const JsonValue* v = result.kind() == JsonValue::Kind::Object ? result.find("protocolVersion") : nullptr;
    if (!v || v->kind() != JsonValue::Kind::String) {
        return base::unexpected(
            McpError::protocol("initialize response missing 'protocolVersion' (handshake not negotiated)"));
    }
    // The match is exact, and the server may answer with another listed version than the one
    // offered: "2024-11-05" passes although "2025-06-18" was sent.
    for (std::string_view s : kSupportedProtocolVersions) {
        if (v->as_string() == s) return base::Unit{};
    }
    std::string supported;
    for (std::string_view s : kSupportedProtocolVersions) {
        if (!supported.empty()) supported += ", ";
        supported += s;
    }
    return base::unexpected(McpError::protocol(fmt::format(
        "server negotiated unsupported protocolVersion '{}'; this client supports: {}", v->as_string(), supported)));
}

// fetch_add returns the value before the increment, so the first request gets id 1. Relaxed order
// is enough because concurrent callers need only distinct numbers, and no other data is published
// through the counter.
McpClient::Request McpClient::make_request(std::string method, std::optional<JsonValue> params) {
    const std::uint64_t raw = next_id_.fetch_add(1, std::memory_order_relaxed);
    // JSON-RPC ids are signed here while the counter is unsigned. The cap keeps the cast from
    // turning negative: a raw value of 2^63 is sent as 2^63 - 1, and so is each one above it.
    const auto cap = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    JsonRpcId id = JsonRpcId::number(static_cast<std::int64_t>(raw > cap ? cap : raw));
    // The id is copied into the text and moved into the Request only afterwards, so the id handed
    // to the transport equals the one on the wire.
    std::string text = write_request(JsonRpcRequest::make(std::move(method), std::move(params), id));
    return Request{std::move(id), std::move(text)};
}

McpClient::Request McpClient::tool_request(const std::string& name, JsonValue arguments) {
    JsonValue params = make_object({{"arguments", std::move(arguments)}, {"name", json_string(name)}});
    return make_request("tools/call", std::move(params));
}

McpClient::Request McpClient::resource_request(std::string uri) {
    JsonValue params = make_object({{"uri", json_string(std::move(uri))}});
    return make_request("resources/read", std::move(params));
}

namespace {
// The result of a reply, or the failure it reports.
McpResult<JsonValue> reply_result(McpResult<std::string> reply) {
    if (!reply) return base::unexpected(std::move(reply.error()));
    auto response = read_response(*reply);
    if (!response) return base::unexpected(McpError::json(response.error()));
    // The error is tested before the result, so a reply carrying both counts as a failure. A reply
    // with neither becomes a protocol error below.
    if (response->error) return base::unexpected(McpError::json_rpc(response->error->code, response->error->message));
    if (response->result) return std::move(*response->result);
    return base::unexpected(McpError::protocol("response missing result"));
}
}  // namespace

asio::awaitable<McpResult<JsonValue>> McpClient::send(Request request) {
    // Keeps the client, and with it transport_ and timeout_, alive while the coroutine is
    // suspended. An awaitable's body first runs when it is awaited, so the caller must hold the
    // client until then.
    auto self = shared_from_this();
    // The transport times the request out (one timer per connection, not
    // one per request).
    co_return reply_result(co_await transport_->request(std::move(request.id), std::move(request.text), timeout_));
}

// The outer optional tells whether the transport took the request, the inner result how it went.
// The request is only read, so after nullopt the caller can still pass the same one, id included,
// to send.
std::optional<McpResult<JsonValue>> McpClient::send_here(const Request& request) {
    auto reply = transport_->request_here(request.id, request.text, timeout_);
    if (!reply) return std::nullopt;
    return reply_result(std::move(*reply));
}

asio::awaitable<McpResult<JsonValue>> McpClient::send_request(std::string method, std::optional<JsonValue> params) {
    auto self = shared_from_this();
    co_return co_await send(make_request(std::move(method), std::move(params)));
}

// Only errors the server itself reported are reclassified; transport, JSON and protocol failures
// pass through unchanged, as does success. For the tool "search", a METHOD_NOT_FOUND reply with
// the text "unknown" becomes tool_not_found with "search: unknown".
McpResult<JsonValue> McpClient::tool_outcome(std::string_view name, McpResult<JsonValue> result) {
    if (!result && result.error().kind == McpError::Kind::JsonRpc) {
        if (result.error().code == JsonRpcError::METHOD_NOT_FOUND) {
            return base::unexpected(McpError::tool_not_found(fmt::format("{}: {}", name, result.error().text)));
        }
        return base::unexpected(McpError::tool_execution(std::move(result.error().text)));
    }
    return result;
}

asio::awaitable<McpResult<ServerInfo>> McpClient::initialize() {
    auto self = shared_from_this();
    auto result = co_await send_request("initialize", initialize_params());
    if (!result) co_return base::unexpected(std::move(result.error()));
    if (auto ok = check_protocol_version(*result); !ok) co_return base::unexpected(std::move(ok.error()));
    ServerInfo info = server_info_from_initialize(*result);
    // The find cannot yield null here, since check_protocol_version has already accepted this
    // member as a string. The version is set before the notification goes out, so the transport
    // knows it from that message on.
    transport_->set_protocol_version(result->find("protocolVersion")->as_string());
    // The notification gets no reply; whether it was delivered does not matter.
    (void)co_await transport_->notify(write_request(JsonRpcRequest::notification("notifications/initialized")));
    co_return info;
}

namespace {
// Reads an array member of a list reply, converting entries in order with the given function. An
// absent member or a result that is not an object gives an empty list, but a member of another
// type is an error.
template <class T>
McpResult<std::vector<T>> read_list(const JsonValue& result, std::string_view member,
                                    base::json::JResult<T> (*read)(const JsonValue&)) {
    std::vector<T> out;
    if (result.kind() != JsonValue::Kind::Object) return out;
    const JsonValue* list = result.find(member);
    if (!list) return out;
    if (list->kind() != JsonValue::Kind::Array) {
        return base::unexpected(
            McpError::json(base::json::invalid_type(list->unexpected(), "a sequence")));
    }
    for (const auto& item : list->as_array()) {
        auto entry = read(item);
        // One unreadable entry fails the whole list; the entries read before it are discarded.
        if (!entry) return base::unexpected(McpError::json(entry.error()));
        out.push_back(std::move(*entry));
    }
    return out;
}
}  // namespace

asio::awaitable<McpResult<std::vector<McpToolInfo>>> McpClient::list_tools() {
    auto self = shared_from_this();
    auto result = co_await send_request("tools/list", std::nullopt);
    if (!result) co_return base::unexpected(std::move(result.error()));
    co_return read_list<McpToolInfo>(*result, "tools", &tool_info_from_value);
}

asio::awaitable<McpResult<std::vector<McpResourceInfo>>> McpClient::list_resources() {
    auto self = shared_from_this();
    auto result = co_await send_request("resources/list", std::nullopt);
    if (!result) co_return base::unexpected(std::move(result.error()));
    co_return read_list<McpResourceInfo>(*result, "resources", &resource_info_from_value);
}

asio::awaitable<McpResult<JsonValue>> McpClient::call_tool(std::string name, JsonValue arguments) {
    auto self = shared_from_this();
    Request request = tool_request(name, std::move(arguments));
    // tool_request took the name by reference and copied it into the params, so it is still intact
    // here for the error text.
    co_return tool_outcome(name, co_await send(std::move(request)));
}

asio::awaitable<McpResult<JsonValue>> McpClient::read_resource(std::string uri) {
    auto self = shared_from_this();
    Request request = resource_request(std::move(uri));
    co_return co_await send(std::move(request));
}

// Any result counts as an answer and its content is ignored; an error reply or a transport failure
// is returned as it came.
asio::awaitable<McpResult<base::Unit>> McpClient::ping() {
    auto self = shared_from_this();
    auto result = co_await send_request("ping", std::nullopt);
    if (!result) co_return base::unexpected(std::move(result.error()));
    co_return base::Unit{};
}

}  // namespace vantiro::mcp
