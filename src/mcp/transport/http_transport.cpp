/*
 * Sends JSON-RPC messages to an MCP server as HTTP POSTs and passes the answers to a ReplyRouter,
 * which matches them to waiting requests by id. A request registers its slot with the router,
 * starts the exchange as a separate task and then waits on the slot, while a notification awaits
 * its exchange directly. All of this runs on one shared State, whose mutex guards the session id
 * and protocol version that later POSTs carry. An answer is read whole before its messages are
 * routed. The URL check is a separate step that create() does not run.
 */
#include "mcp/transport/http_transport.hpp"

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/channel.hpp"
#include "base/async/executor.hpp"
#include "base/http/status_text.hpp"
#include "base/http/address_guard.hpp"

namespace vantiro::mcp {

namespace asio = boost::asio;
namespace http = base::http;

McpResult<http::Url> check_mcp_url(std::string_view text) { return check_mcp_url(text, http::AddressPolicy{}); }

McpResult<http::Url> check_mcp_url(std::string_view text, const http::AddressPolicy& policy) {
    auto url = http::parse_url(text);
    if (!url) return base::unexpected(McpError::transport(fmt::format("invalid URL: {}", url.error())));
    if (url->scheme != "http" && url->scheme != "https") {
        return base::unexpected(McpError::transport(
            fmt::format("unsupported URL scheme '{}': only http and https are allowed", url->scheme)));
    }
    if (url->host.empty() || url->host_kind == http::Url::HostKind::None ||
        url->host_kind == http::Url::HostKind::Empty) {
        return base::unexpected(McpError::transport("URL has no host"));
    }
    if (http::is_blocked_host(url->host)) {
        // An address or name the policy lists passes here; the client's
        // guard still judges every address it connects to.
        const auto ip = http::host_as_resolved_ip(url->host);
        // The policy can only lift a refusal here: a host that is not blocked skips this test, so
        // a policy cannot narrow what passes.
        const bool listed = ip ? policy.permits(*ip) : policy.lists_host(url->host);
        if (!listed) return base::unexpected(McpError::transport("URL points to private network"));
    }
    return std::move(*url);
}

std::string status_text(long status) { return http::status_text(status); }

namespace {

// HTTP header names ignore case, so "content-type" has to match "Content-Type".
bool header_is(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // std::tolower is undefined for negative values other than EOF, which a plain char above
        // 0x7F can be; hence the casts.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The first match wins when a header is repeated. The pointer aims into `r`, so it must not
// outlive the response.
const std::string* find_header(const http::HttpResponse& r, std::string_view name) {
    for (const auto& [k, v] : r.headers) {
        if (header_is(k, name)) return &v;
    }
    return nullptr;
}

// The data of each event of an event stream, in order.
std::vector<std::string> event_data(std::string_view body) {
    // Fields other than `data:` are passed over. Example: "data: a\ndata: b\n\n" gives one entry,
    // "a\nb": the second line is joined with a line feed and the blank line ends the event.
    std::vector<std::string> out;
    std::string data;
    // Tells an event whose data is empty ("data:" gives an entry "") from a blank line with no
    // data before it, which gives none.
    bool has_data = false;
    auto flush = [&] {
        if (has_data) out.push_back(std::move(data));
        // A moved-from string has an unspecified value, so it is emptied before the next event
        // appends to it.
        data.clear();
        has_data = false;
    };
    std::size_t pos = 0;
    // `pos` may equal the size after a final line feed; substr() then gives an empty line and the
    // break below ends the loop. A last line without a line feed is still read.
    while (pos <= body.size()) {
        std::size_t nl = body.find('\n', pos);
        std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) {
            flush();
        } else if (line.substr(0, 5) == "data:") {
            std::string_view v = line.substr(5);
            // One space after the colon belongs to the syntax; further spaces are data and stay.
            if (!v.empty() && v.front() == ' ') v.remove_prefix(1);
            if (has_data) data += '\n';
            data += v;
            has_data = true;
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    // An event that the body ends without a closing blank line is still delivered.
    flush();
    return out;
}

}  // namespace

// Held by shared_ptr because an exchange can outlast both the request that started it and the
// transport.
struct HttpClientTransport::State : std::enable_shared_from_this<State> {
    std::shared_ptr<async::Runtime> runtime;
    std::shared_ptr<http::HttpClient> client;
    std::string target;  // endpoint or base
    std::string post_url;
    Form form;
    std::shared_ptr<ReplyRouter> router;
    // Guards session_id and protocol_version. The other members are set in create() and not
    // reassigned, so they are read without it.
    std::mutex mutex;
    std::string session_id;
    std::string protocol_version;

    http::HttpRequest make_request(std::string body) {
        http::HttpRequest req;
        req.method = "POST";
        req.url = post_url;
        req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
        {
            // Exchanges can overlap, and one may be storing a new session id while another builds
            // its headers. An empty value means not known yet, and its header is left out.
            std::lock_guard lock(mutex);
            if (!session_id.empty()) req.headers.emplace_back("Mcp-Session-Id", session_id);
            if (!protocol_version.empty()) req.headers.emplace_back("MCP-Protocol-Version", protocol_version);
        }
        req.body = std::move(body);
        return req;
    }

    McpError send_failure(const http::HttpError& e) const {
        // The SSE form reports one kind of error whatever went wrong; the HTTP form below tells
        // the causes apart.
        if (form == Form::Sse) return McpError::connection(fmt::format("SSE POST to {} failed: {}", post_url, e.message));
        switch (e.kind) {
            case http::HttpError::Kind::Timeout:
                // This is the HTTP client's own limit, set to 24 hours in create(). A request's
                // shorter time-out is reported by the router instead.
                return McpError::timeout_after(client->options().timeout);
            case http::HttpError::Kind::Blocked:
            case http::HttpError::Kind::Resolve:
                return McpError::connection(fmt::format("failed to connect to {}: {}", post_url, e.message));
            case http::HttpError::Kind::TooLarge:
                return McpError::connection(fmt::format("failed to read response body: {}", e.message));
            default:
                return McpError::connection(fmt::format("HTTP request to {} failed: {}", post_url, e.message));
        }
    }

    // One exchange; the status checked, the session id kept.
    asio::awaitable<McpResult<http::HttpResponse>> exchange(std::string body) {
        // Keeps the state alive while the coroutine is suspended in the client.
        auto self = shared_from_this();
        auto outcome = co_await client->send(make_request(std::move(body)));
        if (!outcome) co_return base::unexpected(send_failure(outcome.error()));
        // Read before the status check, so an id on an error answer is kept too. The latest one
        // received replaces the earlier.
        if (const std::string* sid = find_header(*outcome, "Mcp-Session-Id")) {
            std::lock_guard lock(mutex);
            session_id = *sid;
        }
        // Success is any status from 200 to 299: 202 passes, while 304 becomes an error carrying
        // the body.
        if (outcome->status < 200 || outcome->status > 299) {
            const std::string st = status_text(outcome->status);
            if (form == Form::Sse) {
                co_return base::unexpected(
                    McpError::invalid_message(fmt::format("SSE POST returned HTTP {}: {}", st, outcome->body)));
            }
            co_return base::unexpected(McpError::invalid_message(fmt::format("HTTP {}: {}", st, outcome->body)));
        }
        co_return std::move(*outcome);
    }

    // Posts a request and routes every message of the answer; the request's
    // own slot gets the failure when there is no reply for it.
    asio::awaitable<void> run_request(JsonRpcId id, std::string body, std::shared_ptr<ReplyRouter::Slot> slot) {
        auto self = shared_from_this();
        auto response = co_await exchange(std::move(body));
        // A failed exchange has no message with an id to route by, so the error goes straight into
        // the slot.
        if (!response) {
            (void)slot->try_send(base::unexpected(std::move(response.error())));
            co_return;
        }
        const std::string* type = find_header(*response, "Content-Type");
        std::string_view text = response->body;
        // A substring search, so that parameters after the type, as in "text/event-stream;
        // charset=utf-8", do not hide it.
        if (type && type->find("text/event-stream") != std::string::npos) {
            for (auto& data : event_data(text)) router->route(std::move(data));
        } else if (auto parsed = parse_json(text); parsed && parsed->kind() == JsonValue::Kind::Array) {
            // A batch is split because the router looks for an id in a single object; a whole
            // array would be set aside as a server message.
            for (const auto& item : parsed->as_array()) router->route(json_text(item));
        } else if (text.substr(0, 5) == "data:") {
            // Event-stream text whose Content-Type did not say so, known by its first field.
            for (auto& data : event_data(text)) router->route(std::move(data));
        } else {
            router->route(std::string(text));
        }
        // Routed replies have filled the slot; otherwise nothing answered.
        (void)slot->try_send(base::unexpected(McpError::invalid_message(
            fmt::format("HTTP response carried no reply to request {}", id.key()))));
    }
};

McpResult<std::shared_ptr<HttpClientTransport>> HttpClientTransport::create(std::shared_ptr<async::Runtime> runtime,
                                                                            std::string target, Form form,
                                                                            http::AddressPolicy policy) {
    http::HttpClientOptions options;
    // The MCP client's per-request time-out governs; this is only a backstop.
    options.timeout = std::chrono::hours(24);
    // 64 << 20 is 67'108'864 bytes, the same figure as the largest stdio message.
    options.max_response_bytes = 64u << 20;
    options.policy = std::move(policy);
    auto client = http::HttpClient::create(runtime, std::move(options));
    if (!client) {
        return base::unexpected(McpError::connection(fmt::format("failed to build the HTTP client: {}", client.error())));
    }
    auto state = std::make_shared<State>();
    // `runtime` is moved from here on, so the client is built before this and the router takes
    // state->runtime.
    state->runtime = std::move(runtime);
    state->router = ReplyRouter::create(state->runtime);
    state->client = std::move(*client);
    state->form = form;
    if (form == Form::Sse) {
        while (!target.empty() && target.back() == '/') target.pop_back();
        state->post_url = target + "/message";
    } else {
        state->post_url = target;
    }
    state->target = std::move(target);
    return std::shared_ptr<HttpClientTransport>(new HttpClientTransport(std::move(state)));
}

// Exchanges under way are not stopped; they share ownership of the state and finish without the
// transport.
HttpClientTransport::~HttpClientTransport() = default;

asio::awaitable<McpResult<std::string>> HttpClientTransport::request(JsonRpcId id, std::string message,
                                                                    std::chrono::nanoseconds timeout) {
    auto state = state_;
    // Registered before the exchange starts, so that a quick reply finds its slot. The time-out
    // runs from here and therefore covers connecting as well.
    auto slot = state->router->expect(id, timeout);
    // The exchange runs on its own so that an abandoned request leaves it to
    // finish in the background (the HTTP client's transfers are not cancelled).
    asio::co_spawn(async::make_task_executor(*state->runtime), state->run_request(id, std::move(message), slot),
                   asio::detached);
    co_return co_await ReplyRouter::wait(state->router, std::move(id), std::move(slot));
}

asio::awaitable<McpResult<base::Unit>> HttpClientTransport::notify(std::string message) {
    auto state = state_;
    // Any 2xx status counts as delivered. The body is not routed, and no router time-out applies
    // to this wait.
    auto response = co_await state->exchange(std::move(message));
    if (!response) co_return base::unexpected(std::move(response.error()));
    co_return base::Unit{};
}

void HttpClientTransport::set_protocol_version(std::string version) {
    // Takes effect with the next request built; one already built keeps the headers it has.
    std::lock_guard lock(state_->mutex);
    state_->protocol_version = std::move(version);
}

std::string_view HttpClientTransport::kind() const { return state_->form == Form::Sse ? "sse" : "http"; }
std::vector<std::string> HttpClientTransport::take_server_messages() { return state_->router->take_server_messages(); }
// Needs no lock, as the target does not change after create(). The reference is valid while the
// state lives.
const std::string& HttpClientTransport::target() const { return state_->target; }

}  // namespace vantiro::mcp
