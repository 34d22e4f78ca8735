// WebSocketNode: one WebSocket action per execution against the configured
// server (connect, send, receive, send_and_receive; close needs no
// connection). Every action that talks to the server opens its own
// connection and drops it before the execution ends. Connections pass the
// outbound address guard on the resolved address; wss verifies the server's
// certificate and name against the trust store (SSL_CERT_FILE when set).
#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "base/async/race.hpp"
#include "base/http/url.hpp"
#include "core/error_source.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "core/value_json.hpp"
#include "nodes/common/node_helpers.hpp"
#include "nodes/common/outbound_policy.hpp"
#include "nodes/web/outbound_hook.hpp"
#include "nodes/web/web_nodes.hpp"

// GCC 12 misreads the paired operator new/delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vantiro::nodes {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using core::ParamKind;
using core::ParamType;
using core::nodes::port;

constexpr std::string_view kTypeName = "WebSocketNode";
// The keys the factory reads from the configuration.
constexpr std::string_view kConfigurationKeys[] = {"url", "message_timeout_ms"};
// Shown to the user when run() meets an unknown action, so it has to change together with the
// tests there.
constexpr std::string_view kActions = "one of: connect, send, receive, close, send_and_receive";
// Incoming messages larger than this fail the receive.
constexpr std::size_t kMaxMessageBytes = 16u << 20;

// As in the output ports, the flag only selects the wording: the node uses the full texts, the
// factory's metadata the brief ones.
std::vector<core::ParamDef> input_ports(bool described) {
    auto d = [described](const char* full, const char* brief) { return std::string(described ? full : brief); };
    return {port("action", ParamType::of(ParamKind::String), true, {},
                 d("WebSocket action: connect, send, receive, close, send_and_receive", "WebSocket action")),
            port("message", ParamType::of(ParamKind::Any), false, {},
                 d("Message to send (required for send/send_and_receive)", "Message to send"))};
}
// A successful output has a status in every case; message joins it only when the status is
// "received".
std::vector<core::ParamDef> output_ports(bool described) {
    auto d = [described](const char* full, const char* brief) { return std::string(described ? full : brief); };
    return {port("message", ParamType::of(ParamKind::Any), false, {}, d("Received message", "Received message")),
            port("status", ParamType::of(ParamKind::String), false, {}, d("Connection status", "Connection status")),
            port("error", ParamType::of(ParamKind::String), false, {}, d("Error message if any", "Error message"))};
}

struct WebSocketInput {
    std::string url;
    // Applies to connecting and to receiving separately. At the default of 30000 ms a
    // send_and_receive may therefore spend up to 30 s on each of the two.
    std::chrono::nanoseconds timeout;
    // Left unset when the input gives no action, so that run() can tell a missing action from an
    // unknown one.
    std::optional<std::string> action;
    std::optional<Value> message;
};

// The text is used twice: after the prefix in the message, and alone as the error source, where
// the cause can be read without the prefix.
NodeError failure(std::string prefix, const std::string& text) {
    return NodeError::execution_failed(prefix + text, std::make_shared<core::TextErrorSource>(text));
}

ValueMap status_only(std::string_view status) { return ValueMap{{"status", Value(std::string(status))}}; }


// One connection; plain or over TLS.
struct Connection {
    // The TLS context is created for plain connections too, but open() configures it only for wss.
    explicit Connection(const asio::any_io_executor& ex) : ssl(asio::ssl::context::tls_client) {
        (void)ex;
    }
    // Declared before the streams so that it is destroyed after them, since the secure stream is
    // built on it.
    asio::ssl::context ssl;
    std::optional<websocket::stream<beast::tcp_stream>> plain;
    // After a successful open() exactly one of plain and secure is set, and the functions below
    // choose by testing plain. They must not be called before that, as they would dereference an
    // empty optional.
    std::optional<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> secure;

    template <class F>
    auto with(F&& f) {
        return plain ? f(*plain) : f(*secure);
    }
};

// Connects and completes the opening handshake; the error text on failure.
asio::awaitable<std::optional<std::string>> open(Connection& c, const std::string& url_text) {
    // Here a returned value means failure and nullopt means success. The steps build on each
    // other: URL and scheme, address guard, TCP, TLS for wss, and last the WebSocket handshake.
    auto url = base::http::parse_url(url_text);
    if (!url) co_return fmt::format("invalid URL: {}", url.error());
    if (url->scheme != "ws" && url->scheme != "wss") co_return fmt::format("unsupported URL scheme '{}'", url->scheme);
    auto policy = web::web_outbound_policy();
    if (!policy) co_return policy.error();
    const auto port = url->port_or_default();
    std::string host = url->host;
    // An IPv6 literal is bracketed in a URL but not for the resolver or the certificate check:
    // "[::1]" becomes "::1". The Host header below uses url->host and so keeps the brackets.
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
    auto ex = co_await asio::this_coro::executor;
    // The connection goes to exactly the endpoints returned here. Resolving the host a second time
    // could give an address the guard has not seen.
    auto allowed = co_await guarded_endpoints(host, *port, std::move(*policy));
    if (!allowed) co_return std::move(allowed.error());
    // An empty list is reported on its own, because connecting to no endpoints would only give a
    // general error that hides the refusal.
    if (allowed->empty()) co_return fmt::format("connection to {} refused by the outbound address guard", host);
    beast::tcp_stream tcp_stream(ex);
    // Tries the endpoints in order until one accepts.
    auto [cec, endpoint] = co_await tcp_stream.async_connect(*allowed, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return cec.message();
    (void)endpoint;
    // The request target must not be empty, so a URL without a path asks for "/". A path of /chat
    // with the query x=1 gives "/chat?x=1".
    std::string target = url->path.empty() ? "/" : url->path;
    if (url->query) target += "?" + *url->query;
    // The port appears only when the URL names one, so host:9000 stays as it is and a default port
    // is left out.
    const std::string host_header = url->port ? fmt::format("{}:{}", url->host, *url->port) : url->host;
    // Generic because the plain and the secure stream are different types. It must run before the
    // WebSocket handshake, since the decorator changes the request which that handshake sends.
    auto configure = [](auto& ws) {
        ws.read_message_max(kMaxMessageBytes);
        ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
            req.set(beast::http::field::user_agent, "vantiro");
        }));
    };
    if (url->scheme == "ws") {
        c.plain.emplace(std::move(tcp_stream));
        configure(*c.plain);
        auto [hec] = co_await c.plain->async_handshake(host_header, target, asio::as_tuple(asio::use_awaitable));
        if (hec) co_return hec.message();
        co_return std::nullopt;
    }
    c.ssl.set_default_verify_paths();  // honours SSL_CERT_FILE and SSL_CERT_DIR
    // Set on the context before the stream is created, because an OpenSSL connection takes over
    // the verify mode of its context at that moment.
    c.ssl.set_verify_mode(asio::ssl::verify_peer);
    c.secure.emplace(std::move(tcp_stream), c.ssl);
    auto& tls = c.secure->next_layer();
    // Server name indication is defined for host names, not for IP addresses, so it is skipped for
    // a literal address. It travels in the first TLS message and has to be set before the
    // handshake.
    if (!url->ip) {
        if (!SSL_set_tlsext_host_name(tls.native_handle(), host.c_str())) co_return "failed to set the TLS server name";
    }
    // verify_peer alone accepts a valid certificate issued for some other host; this callback also
    // ties it to the host of the URL. It must be in place before the handshake.
    tls.set_verify_callback(asio::ssl::host_name_verification(host));
    auto [tec] = co_await tls.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (tec) co_return tec.message();
    configure(*c.secure);
    // Runs inside the encrypted stream, so the upgrade request, with its path and query, is sent
    // only after the certificate has been verified.
    auto [hec] = co_await c.secure->async_handshake(host_header, target, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return hec.message();
    co_return std::nullopt;
}

// Connects under the time limit.
asio::awaitable<base::Result<base::Unit, NodeError>> connect(Connection& c, const WebSocketInput& in,
                                                             std::string_view prefix) {
    // One time limit covers everything open() does, from resolving the name to the WebSocket
    // handshake. The connection and the input are passed by reference and must outlive the call;
    // run() holds both in its frame.
    auto opening = open(c, in.url);
    auto raced = co_await async::race(std::move(opening), async::CancellationToken(), in.timeout);
    if (!raced) co_return base::unexpected(NodeError::timeout(in.timeout));
    // Two layers are unpacked here: an empty raced was the timeout, and *raced is the optional
    // error text of open(), so a value in it means failure.
    if (*raced) co_return base::unexpected(failure(std::string(prefix), **raced));
    co_return base::Unit{};
}

// The type of the value picks the frame: a string goes out unchanged as text, bytes as binary, and
// anything else as JSON text, so a number 42 is sent as the two characters 42. The payload is a
// local of the coroutine because the write only refers to it and needs it until it completes.
template <class Stream>
asio::awaitable<boost::system::error_code> send_on(Stream& ws, const Value& message) {
    std::string payload;
    if (message.is_string()) {
        ws.text(true);
        payload = std::string(message.as_string());
    } else if (message.is_bytes()) {
        ws.binary(true);
        const auto bytes = message.as_bytes();
        payload.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    } else {
        ws.text(true);
        value_to_json_text(message, payload);
    }
    auto [ec, n] = co_await ws.async_write(asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return ec;
}

asio::awaitable<boost::system::error_code> send(Connection& c, const Value& message) {
    if (c.plain) co_return co_await send_on(*c.plain, message);
    co_return co_await send_on(*c.secure, message);
}

// Performs the closing handshake: it sends a close frame and waits for the peer's answer, so an
// error here can also mean that the peer had already gone.
template <class Stream>
asio::awaitable<boost::system::error_code> close_on(Stream& ws) {
    auto [ec] = co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

// The first incoming frame as a value; none when the stream ended first.
struct Received {
    std::optional<Value> message;
};

template <class Stream>
asio::awaitable<base::Result<Received, std::string>> receive_on(Stream& ws) {
    beast::flat_buffer buffer;
    // The client answers pings itself; the first frame of any kind answers
    // the receive, so a ping or pong that comes first ends the read here.
    std::optional<std::string> control;
    // Remembers only the first ping or pong and copies its payload, because the view is not valid
    // after the callback. Cancelling the socket is what makes the pending read return. Close
    // frames are left out, as the read reports them itself.
    ws.control_callback([&ws, &control](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::close || control) return;
        control.emplace(payload.data(), payload.size());
        beast::get_lowest_layer(ws).cancel();
    });
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    // The callback refers to a local variable, so it is removed before this function can return.
    ws.control_callback();
    (void)n;
    // Must come before the tests of ec, because the cancelled read ends with an error of its own.
    // The optional is set even for an empty payload, so a bare ping still counts as a message of
    // zero bytes.
    if (control) {
        co_return Received{Value::from_bytes(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(control->data()), control->size()))};
    }
    // A close frame from the peer counts as a message, so the action ends with the status
    // "received". Code 1000 with the reason bye gives "close: 1000 bye"; a frame without a code
    // gives just "close".
    if (ec == websocket::error::closed) {
        const websocket::close_reason& reason = ws.reason();
        if (reason.code == websocket::close_code::none) co_return Received{Value(std::string("close"))};
        co_return Received{Value(fmt::format("close: {} {}", static_cast<unsigned>(reason.code),
                                             std::string(reason.reason.data(), reason.reason.size())))};
    }
    // The stream ended before any frame.
    if (ec == asio::error::eof || ec == asio::error::connection_reset) co_return Received{};
    if (ec) co_return base::unexpected(ec.message());
    const auto data = buffer.cdata();
    std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    if (ws.got_text()) {
        // Text that parses as JSON arrives as the parsed value, so 42 becomes a number, and other
        // text stays a string. Binary messages are not parsed.
        if (auto parsed = base::json::from_json<Value>(bytes)) co_return Received{std::move(*parsed)};
        co_return Received{Value(std::string(bytes))};
    }
    co_return Received{Value::from_bytes(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))};
}

asio::awaitable<base::Result<Received, std::string>> receive(Connection& c) {
    if (c.plain) co_return co_await receive_on(*c.plain);
    co_return co_await receive_on(*c.secure);
}

// Unpacks three layers in turn: the race (timeout), the result (a read error) and the optional
// message. A stream that ends before any frame is a success with the status "disconnected".
asio::awaitable<core::NodeResult> receive_output(Connection& c, const WebSocketInput& in) {
    auto receiving = receive(c);
    auto raced = co_await async::race(std::move(receiving), async::CancellationToken(), in.timeout);
    if (!raced) co_return base::unexpected(NodeError::timeout(in.timeout));
    if (!*raced) co_return base::unexpected(failure("WebSocket receive failed: ", raced->error()));
    if (!(*raced)->message) co_return status_only("disconnected");
    ValueMap out = status_only("received");
    out.insert_or_assign(std::string_view("message"), std::move(*(*raced)->message));
    co_return out;
}

// Checks the input completely before it opens a connection, so a bad action or a missing message
// causes no network traffic. The action is expected in lower case, as execute() delivers it.
core::NodeTask run(WebSocketInput in) {
    if (!in.action) co_return base::unexpected(NodeError::missing_input("action"));
    const std::string& action = *in.action;
    if (action == "close") co_return status_only("disconnected");
    const bool sends = action == "send" || action == "send_and_receive";
    if (action != "connect" && action != "receive" && !sends) {
        co_return base::unexpected(NodeError::invalid_input("action", std::string(kActions), action));
    }
    if (sends && !in.message) co_return base::unexpected(NodeError::missing_input("message"));
    auto ex = co_await asio::this_coro::executor;
    // Owns the connection for this one execution: every co_return below destroys it and thereby
    // drops the connection.
    Connection c(ex);
    // Only the connect action names the URL in its error message.
    const std::string prefix =
        action == "connect" ? fmt::format("WebSocket connection to {} failed: ", in.url) : "WebSocket connection failed: ";
    auto connecting = connect(c, in, prefix);
    auto connected = co_await std::move(connecting);
    if (!connected) co_return base::unexpected(std::move(connected.error()));
    // The status says that the handshake succeeded just now; the connection is gone once this
    // returns, so a later send opens a new one.
    if (action == "connect") co_return status_only("connected");
    if (sends) {
        auto sending = send(c, *in.message);
        const auto ec = co_await std::move(sending);
        if (ec) co_return base::unexpected(failure("WebSocket send failed: ", ec.message()));
        // A plain send ends with a closing handshake instead of just dropping the socket.
        // send_and_receive skips this block and goes on to the receive over the same connection.
        if (action == "send") {
            boost::system::error_code cec;
            if (c.plain) {
                cec = co_await close_on(*c.plain);
            } else {
                cec = co_await close_on(*c.secure);
            }
            // A peer that closed first is no failure of ours.
            if (cec && cec != websocket::error::closed && cec != asio::error::eof &&
                cec != asio::error::connection_reset && cec != asio::error::broken_pipe) {
                co_return base::unexpected(failure("WebSocket close failed: ", cec.message()));
            }
            co_return status_only("sent");
        }
    }
    // Reached by receive and send_and_receive only; all other actions have returned by now.
    auto receiving = receive_output(c, in);
    co_return co_await std::move(receiving);
}

class WebSocketNode final : public core::nodes::PortedNode {
public:
    WebSocketNode(std::string url, std::uint64_t timeout_ms)
        : PortedNode(input_ports(true), output_ports(true), kConfigurationKeys), url_(std::move(url)), timeout_ms_(timeout_ms) {}

    std::string_view type_name() const override { return kTypeName; }

    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        WebSocketInput record{url_, web::duration_of_ms(timeout_ms_), std::nullopt, std::nullopt};
        // Lower-casing lets SEND or Send work, since run() compares with lower-case names.
        if (auto a = get_optional_string(in, "action")) record.action = unicode_lower(*a);
        // Whatever is stored under the key counts as a message; only a missing key leaves it unset
        // and makes the sending actions fail.
        if (const Value* m = in.find("message")) record.message = *m;
        return run(std::move(record));
    }

private:
    std::string url_;
    std::uint64_t timeout_ms_;
};

class WebSocketFactory final : public core::nodes::MetadataFactory {
public:
    WebSocketFactory()
        : MetadataFactory(core::nodes::make_metadata(kTypeName,
                                                     "Stateless WebSocket communication (connect, send, receive, close)",
                                                     "http", input_ports(false), output_ports(false),
                                                     {"http", "websocket", "ws"})) {}

    // Only the presence of the URL is checked here. It is parsed by open() at each execution, so a
    // malformed one or a wrong scheme shows up there and not when the node is created. The timeout
    // defaults to 30000 ms, half a minute.
    core::CreateResult create(ValueMap config) const override {
        auto url = get_optional_string(config, "url");
        if (!url) return base::unexpected(NodeError::missing_input("url"));
        const auto timeout =
            static_cast<std::uint64_t>(get_optional_integer(config, "message_timeout_ms").value_or(30000));
        return std::make_unique<WebSocketNode>(std::move(*url), timeout);
    }
};

}  // namespace

std::unique_ptr<core::NodeFactory> make_websocket_factory() { return std::make_unique<WebSocketFactory>(); }

void register_websocket(core::NodeRegistry& registry) { (void)registry.register_factory(make_websocket_factory()); }

}  // namespace vantiro::nodes
