/*
 * Turns the text of one inbound JSON-RPC message into an optional reply text. handle_message
 * parses it and either hands a response to whoever waits for it in pending_requests_ or passes a
 * request to handle_request, which picks the work by method name. The handler supplies the
 * content, and helpers here wrap it into the result shape MCP expects. Tool calls pass the
 * permission check and then governance before the handler sees them. Failures travel as McpError
 * and get their JSON-RPC code at the end. Subscriptions, client capabilities and pending requests
 * each have their own mutex, and none is held across a co_await.
 */
#include "mcp/server/server_core.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/async/channel.hpp"
#include "base/diag/event.hpp"
#include "base/metrics/registry.hpp"
#include "base/text/utf8.hpp"
#include "mcp/json_form.hpp"

namespace vantiro::mcp {

namespace asio = boost::asio;

namespace {

using Kind = JsonValue::Kind;
using base::json::Number;

constexpr std::string_view kCoreTarget = "vantiro_mcp::server::core";
// The position in this array is the value stored in log_level_, so "debug" is 0 and "warning" is
// 3. Reordering changes the meaning of stored levels. The loop bound and the error text in the
// logging/setLevel branch repeat the length and the names by hand and must change along with it.
constexpr std::string_view kLevelNames[] = {"debug", "info", "notice", "warning", "error", "critical", "alert", "emergency"};

// --- parameter lookups ---------------------------------------------------------------

// A member of params: absent unless params is an object that has it.
const JsonValue* member(const std::optional<JsonValue>& params, std::string_view name) {
    // The pointer returned aims into params, so it is good only as long as params lives unchanged.
    // A member that is present with the value null is still found, which callers must tell apart
    // from an absent one.
    if (!params || params->kind() != Kind::Object) return nullptr;
    return params->find(name);
}
// A member of the wrong kind counts as missing: a tools/call with "name": 5 is refused with
// "missing name". An empty string is returned like any other text, so callers that need content
// must test for it.
const std::string* text_member(const std::optional<JsonValue>& params, std::string_view name) {
    const JsonValue* v = member(params, name);
    return v != nullptr && v->kind() == Kind::String ? &v->as_string() : nullptr;
}
// An explicit null counts as no params. An array or a number passes this test and is caught by the
// member lookups that follow.
bool has_params(const std::optional<JsonValue>& params) { return params && !params->is_null(); }

// These errors reach the client as code -32602 with the text unchanged, see mcp_error_to_jsonrpc.
McpError protocol(std::string_view text) { return McpError::protocol(std::string(text)); }

// --- result shaping --------------------------------------------------------------------

std::string answer_text(const JsonValue& v) { return v.kind() == Kind::String ? v.as_string() : json_text(v); }

JsonValue text_item(std::string text) { return make_object({{"type", json_string("text")}, {"text", json_string(std::move(text))}}); }

// An object that already has "content" is taken as a finished result and left alone, so a handler
// can set isError itself. Other values become one text item: the string abc is put in without JSON
// quotes, while the number 5 becomes the text "5".
JsonValue shape_tool_result(JsonValue v) {
    if (v.kind() == Kind::Object && v.find("content") != nullptr) return v;
    return make_object({{"content", JsonValue::array({text_item(answer_text(v))})}, {"isError", JsonValue::boolean(false)}});
}
// Same rule as for tool results, but the finished form is recognised by "messages", and a bare
// value becomes a single message with the role "user".
JsonValue shape_prompt_result(JsonValue v) {
    if (v.kind() == Kind::Object && v.find("messages") != nullptr) return v;
    return make_object({{"messages", JsonValue::array({make_object({{"role", json_string("user")},
                                                                    {"content", text_item(answer_text(v))}})})}});
}
// A bare value is labelled text/plain whatever it holds, even when it is an object written out as
// JSON. A handler that needs another MIME type must return the "contents" form itself. The uri is
// the requested one, repeated.
JsonValue shape_resource_result(JsonValue v, const std::string& uri) {
    if (v.kind() == Kind::Object && v.find("contents") != nullptr) return v;
    return make_object({{"contents", JsonValue::array({make_object({{"uri", json_string(uri)},
                                                                    {"mimeType", json_string("text/plain")},
                                                                    {"text", json_string(answer_text(v))}})})}});
}

// An absent value leaves the key out instead of writing null. A value that is present but empty is
// still written.
void put_optional(JsonValue::Object& o, std::string_view key, const std::optional<std::string>& v) {
    if (v) o.emplace_back(std::string(key), json_string(*v));
}
JsonValue sorted(JsonValue::Object o) {
    JsonValue v = JsonValue::object(std::move(o));
    to_map_form(v);
    return v;
}

JsonValue tools_list(const std::vector<McpToolInfo>& tools) {
    JsonValue::Array a;
    for (const auto& t : tools) {
        JsonValue::Object o;
        o.emplace_back("name", json_string(t.name));
        // A tool's description is a plain string, so empty stands for absent here, unlike the
        // optional descriptions of resources and prompts.
        if (!t.description.empty()) o.emplace_back("description", json_string(t.description));
        o.emplace_back("inputSchema", t.input_schema);
        a.push_back(sorted(std::move(o)));
    }
    return make_object({{"tools", JsonValue::array(std::move(a))}});
}
JsonValue resources_list(const std::vector<McpResourceInfo>& resources) {
    JsonValue::Array a;
    for (const auto& r : resources) {
        JsonValue::Object o;
        o.emplace_back("uri", json_string(r.uri));
        o.emplace_back("name", json_string(r.name));
        put_optional(o, "description", r.description);
        put_optional(o, "mimeType", r.mime_type);
        a.push_back(sorted(std::move(o)));
    }
    return make_object({{"resources", JsonValue::array(std::move(a))}});
}
JsonValue prompts_list(const std::vector<McpPromptInfo>& prompts) {
    JsonValue::Array a;
    for (const auto& p : prompts) {
        JsonValue::Object o;
        o.emplace_back("name", json_string(p.name));
        put_optional(o, "description", p.description);
        if (!p.arguments.empty()) {
            JsonValue::Array args;
            for (const auto& arg : p.arguments) {
                JsonValue::Object ao;
                ao.emplace_back("name", json_string(arg.name));
                put_optional(ao, "description", arg.description);
                // Written only when true: a prompt argument without "required" is optional, so
                // false needs no member.
                if (arg.required) ao.emplace_back("required", JsonValue::boolean(true));
                args.push_back(sorted(std::move(ao)));
            }
            o.emplace_back("arguments", JsonValue::array(std::move(args)));
        }
        a.push_back(sorted(std::move(o)));
    }
    return make_object({{"prompts", JsonValue::array(std::move(a))}});
}

// Caps the list at 100 values, the limit MCP sets. With 250 values the first 100 are kept and
// hasMore is forced to true over whatever the handler said, while total is passed on as the
// handler gave it. With exactly 100 nothing changes.
JsonValue completion_result(McpCompletion c) {
    if (c.values.size() > 100) {
        c.values.resize(100);
        c.has_more = true;
    }
    JsonValue::Array values;
    for (auto& v : c.values) values.push_back(json_string(std::move(v)));
    JsonValue::Object o;
    o.emplace_back("values", JsonValue::array(std::move(values)));
    if (c.total) o.emplace_back("total", JsonValue::number(Number::from_u64(*c.total)));
    if (c.has_more) o.emplace_back("hasMore", JsonValue::boolean(*c.has_more));
    return make_object({{"completion", sorted(std::move(o))}});
}

// On success uri is filled and the empty object returned doubles as the reply to the client; on
// failure uri is left untouched. Trimming serves only the emptiness test: the uri is stored as
// sent, so " a" and "a" are two different subscriptions.
McpResult<JsonValue> require_subscription_uri(const std::optional<JsonValue>& params, std::string_view method,
                                              std::string& uri) {
    const std::string* u = text_member(params, "uri");
    if (u == nullptr || base::trim_white_space(*u).empty()) {
        return base::unexpected(McpError::protocol(fmt::format("{} requires a non-empty params.uri", method)));
    }
    uri = *u;
    return JsonValue::object({});
}

// The agent id a request states for itself.
std::string self_asserted_agent_id(const JsonValue& params) {
    // The top-level agent_id goes first, then metadata.agent_id. A top-level value that is not a
    // string falls through to metadata, but an empty string there is returned as it is. The result
    // is empty when neither place has a string, and the gates pass that empty id on to governance.
    if (params.kind() != Kind::Object) return {};
    if (const JsonValue* a = params.find("agent_id"); a != nullptr && a->kind() == Kind::String) return a->as_string();
    if (const JsonValue* m = params.find("metadata"); m != nullptr && m->kind() == Kind::Object) {
        if (const JsonValue* a = m->find("agent_id"); a != nullptr && a->kind() == Kind::String) return a->as_string();
    }
    return {};
}

// The members of a verified caller replace what the client claims.
void set_or_remove(JsonValue& metadata, std::string_view key, const std::optional<std::string>& value) {
    // An absent value removes the key instead of leaving it: a verified caller without a clearance
    // must not inherit one the client wrote into metadata.
    if (value) {
        // Metadata that is not an object cannot hold the key, so it is replaced here. In the
        // removal branch it can stay, as there is no key to remove.
        if (metadata.kind() != Kind::Object) metadata = JsonValue::object({});
        auto& o = metadata.as_object();
        // Object members are a list in which a key could occur twice, so every match is erased
        // before the one verified value is appended.
        std::erase_if(o, [&](const auto& m) { return m.first == key; });
        o.emplace_back(std::string(key), json_string(*value));
        to_map_form(metadata);
    } else if (metadata.kind() == Kind::Object) {
        std::erase_if(metadata.as_object(), [&](const auto& m) { return m.first == key; });
    }
}

// Shared by the permission check and the tool gate, which put "permission denied: " or "governance
// blocked: " in front of it.
constexpr std::string_view kUnauthenticatedTool =
    "authenticated caller identity required; no verified caller was supplied and self-asserted callers are not "
    "enabled (see McpServerCore::allow_self_asserted_caller)";

}  // namespace

// --- the contract's default ------------------------------------------------------------

asio::awaitable<McpResult<McpCompletion>> McpHandler::complete(JsonValue, JsonValue) {
    // A handler that does not override this answers completion requests with the same code as an
    // unknown method.
    co_return base::unexpected(McpError::json_rpc(JsonRpcError::METHOD_NOT_FOUND, "Method not found: completion/complete"));
}

// --- errors --------------------------------------------------------------------------------

JsonRpcError mcp_error_to_jsonrpc(const McpError& e) {
    using K = McpError::Kind;
    // A kind without a case of its own falls out of the switch to the last return and is reported
    // as -32603 with its full text. Give a new kind its own case if clients need to tell it apart.
    switch (e.kind) {
        case K::Transport:
        case K::Connection: return {-32603, fmt::format("transport: {}", e.text), std::nullopt};
        case K::Protocol:
        case K::InvalidMessage: return {-32602, e.text, std::nullopt};
        // The message is the fixed text "Parse error"; the detail goes into the data member.
        case K::Serialization:
        case K::Json: return {-32700, "Parse error", json_string(e.text)};
        case K::JsonRpc: return {e.code, e.text, std::nullopt};
        case K::ToolNotFound: return {-32601, fmt::format("tool not found: {}", e.text), std::nullopt};
        case K::ToolExecution: return {-32000, fmt::format("tool execution error: {}", e.text), std::nullopt};
        case K::Timeout: return {-32603, fmt::format("timed out after {}ms", e.count), std::nullopt};
        case K::TimeoutDuration: return {-32603, fmt::format("timed out after {}", duration_text(e.duration)), std::nullopt};
        case K::NotConnected: return {-32603, "client not connected", std::nullopt};
        // Here and in the cases below, data repeats values as separate fields, so a client need
        // not pick them out of the message. For schema validation the request id appears in data
        // alone.
        case K::RequestCancelled:
            return {-32800, fmt::format("request cancelled (request_id={}): {}", e.request_id, e.text),
                    make_object({{"requestId", json_string(e.request_id)}, {"reason", json_string(e.text)}})};
        case K::SchemaValidation:
            return {-32602, fmt::format("schema validation failed: {}", e.text),
                    make_object({{"requestId", json_string(e.request_id)}, {"error", json_string(e.text)}})};
        case K::ElicitationTimeout:
            return {-32001, fmt::format("elicitation timed out (request_id={})", e.request_id),
                    make_object({{"requestId", json_string(e.request_id)}})};
        case K::TransportRebound:
            return {-32002, fmt::format("elicitation transport rebound; {} request(s) failed", e.count),
                    make_object({{"pendingCount", JsonValue::number(Number::from_u64(e.count))}})};
    }
    return {-32603, e.to_string(), std::nullopt};
}

// Answers with the requested version when it is one of the two listed, otherwise with the server's
// own. A missing, non-string or unknown version such as "2099-01-01" is no error, since in MCP the
// client decides whether it can go on with the version offered. Literals are returned, not a view
// of the request's string, so the result does not depend on the request's lifetime.
std::string_view negotiate_protocol_version(const JsonValue* requested) {
    if (requested != nullptr && requested->kind() == Kind::String) {
        if (requested->as_string() == "2024-11-05") return "2024-11-05";
        if (requested->as_string() == "2025-03-26") return "2025-03-26";
    }
    return kServerProtocolVersion;
}

// --- the core ----------------------------------------------------------------------------

McpServerCore::McpServerCore(std::shared_ptr<McpHandler> handler, McpServerOptions options)
    : handler_(std::move(handler)),
      elicitation_(options.elicitation ? std::move(options.elicitation) : ElicitationSystem::create()),
      governance_(std::move(options.governance)),
      permissions_(std::move(options.permissions)),
      allow_self_asserted_caller_(options.allow_self_asserted_caller) {}

McpServerCore::~McpServerCore() = default;

// handle_request and handle_message call shared_from_this, which throws unless a shared_ptr owns
// the object. Building the core here guarantees that owner.
std::shared_ptr<McpServerCore> McpServerCore::create(std::shared_ptr<McpHandler> handler, McpServerOptions options) {
    return std::shared_ptr<McpServerCore>(new McpServerCore(std::move(handler), std::move(options)));
}

// Returns a copy, so the caller can walk it without the lock; later subscriptions do not show up
// in it.
std::set<std::string> McpServerCore::subscriptions() const {
    std::lock_guard lock(subscriptions_mutex_);
    return subscriptions_;
}

// Null means no initialize has arrived yet. After one that named no capabilities the value is an
// empty object, so the two states can be told apart.
JsonValue McpServerCore::client_capabilities() const {
    std::lock_guard lock(capabilities_mutex_);
    return client_capabilities_.value_or(JsonValue::null());
}

asio::awaitable<McpResult<JsonValue>> McpServerCore::initialize(const std::optional<JsonValue>& params) {
    const JsonValue* caps = member(params, "capabilities");
    {
        // The block ends the lock before the co_await below. Held across a suspension, it could
        // block threads that serve other requests. A repeated initialize replaces the earlier
        // capabilities.
        std::lock_guard lock(capabilities_mutex_);
        client_capabilities_ = caps != nullptr ? *caps : JsonValue::object({});
    }
    const std::string_view version = negotiate_protocol_version(member(params, "protocolVersion"));
    McpServerIdentity identity = co_await handler_->server_info();
    const McpRegistryCounts counts = handler_->registry_counts();
    JsonValue::Object c;
    // A capability is announced only if the registry has at least one entry at this moment: with 3
    // tools and 0 prompts the reply has "tools" and no "prompts" key. Entries added later do not
    // change what this client was told.
    if (counts.tools > 0) c.emplace_back("tools", make_object({{"listChanged", JsonValue::boolean(false)}}));
    if (counts.resources > 0) {
        c.emplace_back("resources", make_object({{"listChanged", JsonValue::boolean(false)},
                                                 {"subscribe", JsonValue::boolean(false)}}));
    }
    if (counts.prompts > 0) c.emplace_back("prompts", make_object({{"listChanged", JsonValue::boolean(false)}}));
    if (elicitation_->is_transport_bound()) c.emplace_back("elicitation", JsonValue::object({}));
    co_return make_object({{"protocolVersion", json_string(std::string(version))},
                           {"capabilities", sorted(std::move(c))},
                           {"serverInfo", make_object({{"name", json_string(std::move(identity.name))},
                                                       {"version", json_string(std::move(identity.version))}})}});
}

// Settles who is calling, builds the action context and asks governance. A verified caller comes
// first, the request's own claim counts only without one and when allowed, and otherwise the call
// is refused. governance_ is dereferenced unchecked, so call this only when it is set, as
// call_tool does.
McpResult<base::Unit> McpServerCore::tool_gate(const CallerIdentity* caller, const std::string& tool,
                                               const JsonValue& params, const JsonValue& arguments) {
    std::string agent_id;
    if (caller != nullptr) {
        // A subject of blanks is refused as well. There is no fallback to the self-asserted id,
        // even where that is enabled, because a verified caller is present.
        if (base::trim_white_space(caller->subject).empty()) {
            VANTIRO_EVENT(diag::Level::Warn, kCoreTarget, "mcp.governance.caller_empty_subject_denied",
                          diag::str("tool", tool));
            return base::unexpected(McpError::tool_execution(
                "governance blocked: verified caller has an empty subject; a non-empty principal identity is "
                "required to key authorization"));
        }
        agent_id = caller->subject;
        const std::string issuer = caller->issuer.value_or("");
        VANTIRO_EVENT(diag::Level::Debug, kCoreTarget, "mcp.governance.caller_resolved", diag::str("agent_id", agent_id),
                      diag::str("issuer", issuer), diag::str("source", "verified"));
    } else if (allow_self_asserted_caller_) {
        agent_id = self_asserted_agent_id(params);
        VANTIRO_EVENT(diag::Level::Debug, kCoreTarget, "mcp.governance.caller_resolved", diag::str("agent_id", agent_id),
                      diag::str("source", "self_asserted"));
    } else {
        VANTIRO_EVENT(diag::Level::Warn, kCoreTarget, "mcp.governance.caller_unauthenticated_denied",
                      diag::str("tool", tool));
        return base::unexpected(McpError::tool_execution(fmt::format("governance blocked: {}", kUnauthenticatedTool)));
    }
    McpActionContext ctx;
    ctx.tool_name = tool;
    ctx.agent_id = std::move(agent_id);
    ctx.args = arguments;
    ctx.timestamp = governance_now();
    if (params.kind() == Kind::Object) {
        if (const JsonValue* m = params.find("metadata")) ctx.metadata = *m;
        if (const JsonValue* cost = params.find("cost_estimate")) {
            // Any other kind is refused, null and the string "5" included. Treating it as absent
            // would let a request name a cost and still reach governance without a figure.
            if (cost->kind() != Kind::Number) {
                VANTIRO_EVENT(diag::Level::Warn, kCoreTarget, "mcp.governance.cost_estimate_unreadable_denied",
                              diag::str("tool", tool));
                return base::unexpected(McpError::tool_execution(fmt::format("governance blocked: {}", kCostEstimateUnreadable)));
            }
            ctx.cost_estimate = cost->as_number().as_f64();
        }
    }
    // Must come after the client's metadata was copied above: the verified tenant and clearance
    // then overwrite the claimed ones. In the other order the client's claims would win.
    if (caller != nullptr) {
        set_or_remove(ctx.metadata, "tenant_id", caller->tenant_id);
        set_or_remove(ctx.metadata, "caller_clearance", caller->clearance);
    }
    GovernanceDecision d = governance_->check_tool_call(ctx);
    // A refusal puts the decision's level and reason into the error text, which reaches the client
    // under code -32000.
    if (is_allowed_zone_name(d.level)) return base::Unit{};
    return base::unexpected(McpError::tool_execution(fmt::format("governance {}: {}", d.level, d.reason)));
}

// Settles the identity in the same order as tool_gate, but hands the tenant to governance as an
// argument of its own instead of inside metadata. It also needs governance_ to be set.
McpResult<base::Unit> McpServerCore::resource_gate(const CallerIdentity* caller, const std::string& uri,
                                                   const JsonValue& params) {
    std::string agent_id;
    std::optional<std::string> tenant;
    if (caller != nullptr) {
        if (base::trim_white_space(caller->subject).empty()) {
            return base::unexpected(McpError::tool_execution(
                "governance blocked: verified caller has an empty subject; a non-empty principal identity is "
                "required to key tenant-scoped resource access"));
        }
        agent_id = caller->subject;
        // Stays empty if the verified caller has no tenant; a tenant_id in the request is not
        // consulted in that case.
        tenant = caller->tenant_id;
    } else if (allow_self_asserted_caller_) {
        agent_id = self_asserted_agent_id(params);
        if (params.kind() == Kind::Object) {
            if (const JsonValue* m = params.find("metadata"); m != nullptr && m->kind() == Kind::Object) {
                if (const JsonValue* t = m->find("tenant_id"); t != nullptr && t->kind() == Kind::String) tenant = t->as_string();
            }
        }
    } else {
        return base::unexpected(McpError::tool_execution(
            "governance blocked: authenticated caller identity required for tenant-scoped resource access; no "
            "verified caller was supplied and self-asserted callers are not enabled"));
    }
    GovernanceDecision d = governance_->check_resource_access(uri, agent_id, tenant);
    if (is_allowed_zone_name(d.level)) return base::Unit{};
    return base::unexpected(McpError::tool_execution(fmt::format("governance {}: {}", d.level, d.reason)));
}

// The order is shape checks, permission, governance, handler, so a refused call never reaches the
// handler. Shape errors end up as -32602, refusals as -32000.
asio::awaitable<McpResult<JsonValue>> McpServerCore::call_tool(const std::optional<JsonValue>& params,
                                                               const CallerIdentity* caller) {
    if (!has_params(params)) co_return base::unexpected(protocol("tools/call requires params"));
    const std::string* name = text_member(params, "name");
    if (name == nullptr) co_return base::unexpected(protocol("tools/call missing name"));
    const JsonValue* args = member(params, "arguments");
    // Missing arguments become null, not an empty object, for both governance and the handler.
    JsonValue arguments = args != nullptr ? *args : JsonValue::null();
    // Without a manager a null pointer is passed. Of the four outcomes the two tested below refuse
    // the call; NotConfigured and Allowed go on to governance.
    const PermissionOutcome permitted =
        authorize_tool_call(permissions_ ? &*permissions_ : nullptr, caller, *params, allow_self_asserted_caller_, *name, false);
    if (permitted.kind == PermissionOutcome::Kind::CallerUnauthenticated) {
        co_return base::unexpected(McpError::tool_execution(fmt::format("permission denied: {}", kUnauthenticatedTool)));
    }
    if (permitted.kind == PermissionOutcome::Kind::Denied) {
        co_return base::unexpected(McpError::tool_execution(fmt::format("permission denied: {}", permitted.denied.to_string())));
    }
    if (governance_) {
        // Reads arguments by reference, so it has to run before they are moved into the handler
        // call.
        if (auto gate = tool_gate(caller, *name, *params, arguments); !gate) co_return base::unexpected(std::move(gate.error()));
    }
    auto answer = co_await handler_->call_tool(*name, std::move(arguments));
    if (!answer) co_return base::unexpected(std::move(answer.error()));
    co_return shape_tool_result(std::move(*answer));
}

asio::awaitable<McpResult<JsonValue>> McpServerCore::read_resource(const std::optional<JsonValue>& params,
                                                                   const CallerIdentity* caller) {
    if (!has_params(params)) co_return base::unexpected(protocol("resources/read requires params"));
    const std::string* uri = text_member(params, "uri");
    if (uri == nullptr) co_return base::unexpected(protocol("resources/read missing uri"));
    // The gate runs only when tenant grants are configured. With governance but no grants, a read
    // needs no caller identity and goes straight to the handler.
    if (governance_ && !governance_->config().tenant_grants.empty()) {
        if (auto gate = resource_gate(caller, *uri, *params); !gate) co_return base::unexpected(std::move(gate.error()));
    }
    // The copy lives in the coroutine's frame, so the handler and the shaping after the await work
    // from the same text.
    const std::string requested = *uri;
    auto answer = co_await handler_->read_resource(requested);
    if (!answer) co_return base::unexpected(std::move(answer.error()));
    co_return shape_resource_result(std::move(*answer), requested);
}

asio::awaitable<McpResult<JsonValue>> McpServerCore::handle_request(const JsonRpcRequest& request,
                                                                    const CallerIdentity* caller) {
    // Keeps the core alive while the coroutine is suspended, even if the last outside owner lets
    // go. request and caller are held by reference, so whoever awaits this must keep them alive
    // until it ends.
    auto self = shared_from_this();
    const std::string& method = request.method;
    const auto& params = request.params;
    if (method == "tools/call") co_return co_await call_tool(params, caller);
    if (method == "ping") co_return JsonValue::object({});
    if (method == "initialize") co_return co_await initialize(params);
    if (method == "notifications/initialized" || method == "shutdown") co_return JsonValue::null();
    if (method == "tools/list") {
        auto tools = co_await handler_->list_tools();
        if (!tools) co_return base::unexpected(std::move(tools.error()));
        co_return tools_list(*tools);
    }
    if (method == "resources/list") {
        auto resources = co_await handler_->list_resources();
        if (!resources) co_return base::unexpected(std::move(resources.error()));
        co_return resources_list(*resources);
    }
    if (method == "resources/read") co_return co_await read_resource(params, caller);
    if (method == "resources/subscribe" || method == "resources/unsubscribe") {
        std::string uri;
        // ok already holds the empty object that is the reply. Subscribing twice or unsubscribing
        // an unknown uri gets the same reply, because the set ignores both.
        auto ok = require_subscription_uri(params, method, uri);
        if (!ok) co_return ok;
        std::lock_guard lock(subscriptions_mutex_);
        if (method == "resources/subscribe") subscriptions_.insert(std::move(uri));
        else subscriptions_.erase(uri);
        co_return ok;
    }
    if (method == "prompts/list") {
        auto prompts = co_await handler_->list_prompts();
        if (!prompts) co_return base::unexpected(std::move(prompts.error()));
        co_return prompts_list(*prompts);
    }
    if (method == "prompts/get") {
        if (!has_params(params)) co_return base::unexpected(protocol("prompts/get requires params"));
        const std::string* name = text_member(params, "name");
        if (name == nullptr) co_return base::unexpected(protocol("prompts/get missing name"));
        const JsonValue* args = member(params, "arguments");
        // Not inside the co_await expression: GCC 12 mishandles conditional
        // expressions there.
        JsonValue arguments = args != nullptr ? *args : JsonValue::null();
        auto answer = co_await handler_->get_prompt(*name, std::move(arguments));
        if (!answer) co_return base::unexpected(std::move(answer.error()));
        co_return shape_prompt_result(std::move(*answer));
    }
    if (method == "logging/setLevel") {
        const std::string* level = text_member(params, "level");
        if (level == nullptr) co_return base::unexpected(protocol("logging/setLevel requires params.level"));
        // The match is exact, so "Warning" is refused. Relaxed order is enough because the level
        // stands alone and no other data is published through it.
        for (std::uint8_t i = 0; i < 8; ++i) {
            if (kLevelNames[i] == *level) {
                log_level_.store(i, std::memory_order_relaxed);
                co_return JsonValue::object({});
            }
        }
        std::string quoted;
        base::append_debug_quoted(quoted, *level);
        co_return base::unexpected(McpError::protocol(fmt::format(
            "unknown logging level {}; expected one of debug, info, notice, warning, error, critical, alert, emergency",
            quoted)));
    }
    if (method == "completion/complete") {
        if (!has_params(params)) co_return base::unexpected(protocol("completion/complete requires params"));
        // Only the presence of ref and argument is checked here; their form is left to the
        // handler.
        const JsonValue* ref = member(params, "ref");
        if (ref == nullptr) co_return base::unexpected(protocol("completion/complete requires params.ref"));
        const JsonValue* argument = member(params, "argument");
        if (argument == nullptr) co_return base::unexpected(protocol("completion/complete requires params.argument"));
        auto completion = co_await handler_->complete(*ref, *argument);
        if (!completion) co_return base::unexpected(std::move(completion.error()));
        co_return completion_result(std::move(*completion));
    }
    if (method == "elicitation/result" || method == "elicitation/cancel") {
        const bool result = method == "elicitation/result";
        if (!has_params(params)) co_return base::unexpected(McpError::protocol(fmt::format("{} requires params", method)));
        const std::string* id = text_member(params, "requestId");
        if (id == nullptr) co_return base::unexpected(McpError::protocol(fmt::format("{} missing requestId", method)));
        if (result) {
            const JsonValue* content = member(params, "content");
            // An id that nobody waits for is not an error: the client gets delivered false.
            // Missing content is delivered as null.
            const bool delivered = elicitation_->provide_input(*id, content != nullptr ? *content : JsonValue::null());
            if (!delivered) {
                VANTIRO_EVENT(diag::Level::Debug, kCoreTarget, "elicitation/result for unknown or already-resolved request",
                              diag::str("request_id", *id));
            }
            co_return make_object({{"requestId", json_string(*id)}, {"delivered", JsonValue::boolean(delivered)}});
        }
        const std::string* reason = text_member(params, "reason");
        // A reason that is missing or not a string becomes "client cancelled". An unknown id is
        // again reported in the reply, as cancelled false, not as an error.
        const bool cancelled = elicitation_->cancel_request(*id, reason != nullptr ? *reason : "client cancelled");
        co_return make_object({{"requestId", json_string(*id)}, {"cancelled", JsonValue::boolean(cancelled)}});
    }
    co_return base::unexpected(McpError::json_rpc(JsonRpcError::METHOD_NOT_FOUND, fmt::format("Method not found: {}", method)));
}

// --- inbound routing -------------------------------------------------------------------

std::shared_ptr<McpServerCore::ReplySlot> McpServerCore::expect_response(std::string id) {
    // Register the id before sending the request, or a quick reply finds no entry and is dropped
    // as UnknownId. Ids must be unique among pending requests, since a second registration under
    // the same id replaces the first slot.
    auto slot = std::make_shared<ReplySlot>(1);
    std::lock_guard lock(pending_mutex_);
    pending_requests_[std::move(id)] = slot;
    return slot;
}

McpServerCore::MatchOutcome McpServerCore::complete_pending_request(const JsonRpcResponse& response) {
    // Pending ids are kept as text, so a numeric id cannot match: 7 yields MissingId, while "7" is
    // looked up.
    if (!response.id || response.id->is_number()) return MatchOutcome::MissingId;
    std::shared_ptr<ReplySlot> slot;
    {
        std::lock_guard lock(pending_mutex_);
        auto it = pending_requests_.find(response.id->as_text());
        if (it == pending_requests_.end()) return MatchOutcome::UnknownId;
        // The entry leaves the map under the lock, so a second response with the same id gets
        // UnknownId. Sending happens after the unlock, so pending_mutex_ is not held while the
        // waiter is being notified.
        slot = std::move(it->second);
        pending_requests_.erase(it);
    }
    // If a response carries both, the error wins. With neither, the waiter still gets an error
    // instead of waiting on.
    if (response.error) {
        (void)slot->try_send(base::unexpected(*response.error));
    } else if (response.result) {
        (void)slot->try_send(*response.result);
    } else {
        (void)slot->try_send(base::unexpected(
            JsonRpcError{JsonRpcError::INVALID_REQUEST, "response carried neither result nor error", std::nullopt}));
    }
    return MatchOutcome::Resolved;
}

asio::awaitable<std::optional<std::string>> McpServerCore::handle_message(std::string_view text,
                                                                          const RequestContext& context) {
    // text and context are references into the caller's data and must outlive the whole await;
    // self does the same job for the core.
    auto self = shared_from_this();
    base::json::Reader reader(text);
    auto value = base::json::read_json_value(reader);
    // reader.end() rejects input with something left after the first JSON value; it then falls
    // through to the parse error below.
    if (value && reader.end()) {
        // A message with "method" is treated as a request even if it also has "result" or "error".
        // An object with none of the three goes on to the request parser.
        const bool response_shaped = value->kind() == Kind::Object && value->find("method") == nullptr &&
                                     (value->find("result") != nullptr || value->find("error") != nullptr);
        if (response_shaped) {
            auto response = base::json::from_json_value<JsonRpcResponse>(*value);
            if (!response) {
                const std::string err = response.error().to_string();
                VANTIRO_EVENT(diag::Level::Debug, kCoreTarget, "inbound response-shaped message failed to parse",
                              diag::str("err", err));
                // Responses get no reply, not even a broken one: an error sent back could itself
                // be answered, and the two sides would go on without end.
                co_return std::nullopt;
            }
            const MatchOutcome outcome = complete_pending_request(*response);
            if (outcome != MatchOutcome::Resolved) {
                const std::string id = response->id ? response->id->key() : "None";
                VANTIRO_EVENT(diag::Level::Debug, kCoreTarget, "inbound JSON-RPC response matched no pending server request",
                              diag::str("id", id),
                              diag::str("outcome", outcome == MatchOutcome::UnknownId ? "UnknownId" : "MissingId"));
            }
            co_return std::nullopt;
        }
    }
    std::optional<JsonRpcRequest> request;
    if (value && reader.end()) {
        auto read = base::json::from_json_value<JsonRpcRequest>(*value);
        if (read) {
            request = std::move(*read);
            if (request->params) to_map_form(*request->params);
        }
    }
    if (!request) {
        // No id could be read, so the failure carries none. Broken JSON and valid JSON that is not
        // a request get the same parse error.
        co_return write_response(JsonRpcResponse::failure(std::nullopt, JsonRpcError::parse_error()));
    }
    // The time measured covers the dispatch with both gates and the handler, but not parsing or
    // writing the reply.
    const auto started = std::chrono::steady_clock::now();
    const CallerIdentity* caller = context.caller ? &*context.caller : nullptr;
    auto answer = co_await handle_request(*request, caller);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // Recorded before the id check, so notifications are counted too, and before answer is moved
    // from.
    record_request_metrics(request_metric_label(*request, !answer), elapsed, !answer);
    // A message without an id is a notification: its work has been done, but neither its result
    // nor its error is sent.
    if (!request->id) co_return std::nullopt;
    JsonRpcResponse reply = answer ? JsonRpcResponse::success(request->id, std::move(*answer))
                                   : JsonRpcResponse::failure(request->id, mcp_error_to_jsonrpc(answer.error()));
    co_return write_response(reply);
}

// --- metrics -----------------------------------------------------------------------------

std::string request_metric_label(const JsonRpcRequest& request, bool failed) {
    // Method names come from the client, so only listed ones become labels and the rest share
    // "unknown". A method added to handle_request must be added here to get its own label. A
    // successful tools/call is labelled with the tool's name; a failed one stays "tools/call",
    // because its name may be any text the client made up.
    static constexpr std::string_view kKnown[] = {
        "initialize", "ping", "shutdown", "notifications/initialized", "tools/list", "resources/list",
        "resources/read", "resources/subscribe", "resources/unsubscribe", "prompts/list", "prompts/get",
        "logging/setLevel", "completion/complete", "elicitation/result", "elicitation/cancel"};
    if (request.method == "tools/call") {
        if (failed) return "tools/call";
        const std::string* name = text_member(request.params, "name");
        return name != nullptr ? *name : "tools/call";
    }
    for (std::string_view m : kKnown) {
        if (m == request.method) return request.method;
    }
    return "unknown";
}

void record_request_metrics(std::string_view tool_label, std::chrono::nanoseconds duration, bool failed) {
    auto registry = metrics::global_registry();
    if (!registry) return;
    static std::once_flag described;
    // Reached only when a registry exists, so requests served before that do not use up the
    // one-time descriptions.
    std::call_once(described, [&] {
        registry->describe("vantiro_mcp_request_duration_seconds", "MCP JSON-RPC dispatch latency in seconds, by tool/transport.");
        registry->describe("vantiro_mcp_requests_total", "Total MCP JSON-RPC dispatches, by tool/transport.");
        registry->describe("vantiro_mcp_errors_total", "Total failed MCP JSON-RPC dispatches, by tool/transport.");
    });
    const metrics::Labels labels{{"tool", registry->guard_label_cardinality(tool_label)}, {"transport", "server"}};
    // Nanoseconds to seconds: 1,500,000 becomes 0.0015. Zero and negative durations are recorded
    // as 0.
    const double seconds = duration.count() > 0 ? static_cast<double>(duration.count()) / 1e9 : 0.0;
    registry->record_histogram("vantiro_mcp_request_duration_seconds", labels, seconds);
    registry->increment_counter("vantiro_mcp_requests_total", labels, 1);
    // Failures are counted here in addition to the total above, so errors divided by requests
    // gives the failure rate when summed over labels. Per tool it does not, as failed tool calls
    // carry the label "tools/call".
    if (failed) registry->increment_counter("vantiro_mcp_errors_total", labels, 1);
}

}  // namespace vantiro::mcp
