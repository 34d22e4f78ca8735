// WebhookNode: an ephemeral HTTP listener. Each execution listens on a port
// the system chooses, answers requests for other paths (404) or methods
// (405) and goes on waiting, and returns the first request with the
// configured path and an allowed method, answered 200. It speaks just enough
// HTTP/1.1 itself: the header block, then the body that Content-Length
// announces, both bounded (413 above the bound); no TLS, no keep-alive.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/async/race.hpp"
#include "base/diag/event.hpp"
#include "base/text/utf8.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "core/error_source.hpp"
#include "core/value_json.hpp"
#include "nodes/common/node_helpers.hpp"
#include "nodes/web/web_nodes.hpp"

// GCC 12 misreads the paired operator new/delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vantiro::nodes {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using core::ParamKind;
using core::ParamType;
using core::nodes::port;

// Both type_name() and the factory's metadata read this, so the name a node reports matches the
// one it is registered under.
constexpr std::string_view kTypeName = "WebhookNode";
// The keys the factory reads from the configuration.
constexpr std::string_view kConfigurationKeys[] = {"path", "allowed_methods", "timeout_ms"};
constexpr std::string_view kTarget = "vantiro_nodes::http::webhook";
// Bound of the header block and, separately, of the body.
constexpr std::size_t kMaxPart = 64 * 1024;

// reply() sends these texts as they stand. Content-Length: 0 tells the client that no body
// follows, and the blank line ends the header block, so both must stay when a text is edited.
constexpr std::string_view kReplyOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kReplyNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kReplyNotAllowed = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kReplyTooLarge = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n";

// The node and the factory build their ports through the same function, so names, types and
// defaults cannot drift apart; the flag only picks the longer or the shorter description.
std::vector<core::ParamDef> input_ports(bool described) {
    return {port("start", ParamType::of(ParamKind::Bool), false, Value(true),
                 described ? "Whether to start listening for a webhook" : "Whether to start listening")};
}
// The names must match the keys that serve() writes into its output map.
std::vector<core::ParamDef> output_ports(bool described) {
    auto d = [described](const char* full, const char* brief) { return std::string(described ? full : brief); };
    return {port("method", ParamType::of(ParamKind::String), false, {},
                 d("HTTP method of the received request", "HTTP method")),
            port("path", ParamType::of(ParamKind::String), false, {}, d("Request path", "Request path")),
            port("headers", ParamType::of(ParamKind::Object), false, {}, d("Request headers", "Request headers")),
            port("body", ParamType::of(ParamKind::Any), false, {}, d("Request body", "Request body")),
            port("query_params", ParamType::of(ParamKind::Object), false, {},
                 d("URL query parameters", "Query parameters")),
            port("listening_url", ParamType::of(ParamKind::String), false, {},
                 d("The URL the webhook was listening on", "The URL the webhook was listening on"))};
}

// What one execution needs: copies of the node's settings and the input.
struct WebhookInput {
    // Compared byte for byte with the request target up to its '?', so case matters and percent
    // escapes are not decoded.
    std::string path;
    // Held in upper case, because serve() upper-cases the request's method before it searches
    // here. With an empty list every request for the right path gets 405 and the wait goes on
    // until the timeout.
    std::vector<std::string> allowed_methods;
    // Limits the whole wait, including the time spent on requests that are turned away, and does
    // not restart with a new connection.
    std::chrono::nanoseconds timeout;
    bool start = true;
};

NodeError io_error(std::string_view what, const boost::system::error_code& ec) {
    return io_failure(std::string(what), ec.message());
}

// The peer closed without sending a byte; serve() drops the connection without a reply and waits
// for the next.
struct NoData {};
// A bound was exceeded; read_request() only reports it and leaves the 413 to serve().
struct TooLarge {};
using ReadOutcome = std::variant<std::string, NoData, TooLarge, NodeError>;

// Finds the blank line that ends the header block, in its CRLF or bare LF form, whichever comes
// first, and sets the length of that form so that the caller can find the body. For "GET /
// HTTP/1.1\r\n\r\n" it returns 14 with a terminator of 4, so a body would start at 18. When
// neither form is present the result is npos and the terminator has no meaning.
std::size_t header_end(std::string_view data, std::size_t& terminator) {
    const std::size_t crlf = data.find("\r\n\r\n");
    const std::size_t lf = data.find("\n\n");
    if (crlf != std::string_view::npos && (lf == std::string_view::npos || crlf < lf)) {
        terminator = 4;
        return crlf;
    }
    terminator = 2;
    return lf;
}

// The Content-Length of the header block, when it names one.
std::optional<std::uint64_t> content_length(std::string_view head) {
    // Starting at the first newline skips the request line. The block comes without its blank
    // line, so the last header has no newline after it; next is then npos, which ends the loop
    // after that line.
    std::size_t at = head.find('\n');
    while (at != std::string_view::npos && at + 1 < head.size()) {
        const std::size_t next = head.find('\n', at + 1);
        std::string_view line = head.substr(at + 1, next == std::string_view::npos ? std::string_view::npos
                                                                                     : next - at - 1);
        at = next;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        // Header names are case-insensitive in HTTP. The first line with this name decides,
        // whether or not its value is usable.
        if (unicode_lower(base::trim_white_space(line.substr(0, colon))) != "content-length") continue;
        std::string_view v = base::trim_white_space(line.substr(colon + 1));
        // Signs, spaces within the number and other non-digits count as no length at all. The
        // limit of 18 digits keeps the value below 2^64, so stoull cannot throw for range.
        if (v.empty() || v.size() > 18 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        return std::stoull(std::string(v));
    }
    return std::nullopt;
}

// The header block, then as many body bytes as Content-Length announces (none
// without it). A peer that closes early leaves what it sent.
asio::awaitable<ReadOutcome> read_request(tcp::socket& socket) {
    std::string data;
    char chunk[16384];
    std::size_t wanted = 0;  // total bytes once the header block is known
    bool head_known = false;
    // Until the header block is complete there is no target size, so the first condition keeps the
    // loop going; after that the byte count decides. Without a Content-Length, wanted is already
    // reached when it is set and no further read happens.
    while (!head_known || data.size() < wanted) {
        // as_tuple returns the error as a value instead of throwing it, which lets the end of the
        // stream be handled as an ordinary way to finish.
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        data.append(chunk, n);
        if (ec == asio::error::eof) break;
        if (ec) co_return io_error("failed to read request", ec);
        if (!head_known) {
            std::size_t terminator = 0;
            const std::size_t end = header_end(data, terminator);
            if (end == std::string::npos) {
                // Stops a header block that never ends from growing data without limit. The test
                // runs after a whole chunk is added, so data can reach 65536 + 16384 = 81920 bytes
                // before it triggers.
                if (data.size() > kMaxPart) co_return TooLarge{};
                continue;
            }
            // The blank line may arrive in the same chunk that crosses the bound, so the test
            // above does not cover this case.
            if (end > kMaxPart) co_return TooLarge{};
            head_known = true;
            const auto length = content_length(std::string_view(data).substr(0, end));
            // Decided from the announced length, before the rest of the body is read.
            if (length && *length > kMaxPart) co_return TooLarge{};
            // For "POST /webhook HTTP/1.1\r\nContent-Length: 5\r\n\r\n" the end is 41, the
            // terminator 4 and the length 5, so 50 bytes are wanted. Both parts are bounded by
            // now, so the sum cannot overflow.
            wanted = end + terminator + length.value_or(0);
        }
    }
    if (data.empty()) co_return NoData{};
    // Bytes past the announced body, such as a second request sent in the same stream, are cut off
    // so that they do not end up in the body.
    if (head_known && data.size() > wanted) data.resize(wanted);
    co_return data;
}

// Ends the connection as well: the socket is closed on return, whether or not the write succeeded.
// The text is not copied, so it must stay alive until the write completes; the callers pass
// constants.
asio::awaitable<void> reply(tcp::socket& socket, std::string_view text) {
    // A reply that cannot be written is of no consequence to the node.
    (void)co_await asio::async_write(socket, asio::buffer(text.data(), text.size()),
                                     asio::as_tuple(asio::use_awaitable));
    // The overloads that take an error code do not throw, which matters when the peer has already
    // gone.
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

// The lines are views into text, which must outlive them. At least one line comes back, even for
// empty text, so callers may use front(). "a\r\nb" gives "a" and "b", and "a\n" gives "a" and an
// empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

// Splits at '&' and then at the first '=', without decoding percent escapes or '+'. "a=1&b&a=2"
// gives a as "2", since a later value replaces an earlier one, and b as an empty string; "k=x=y"
// gives k as "x=y". Empty pieces are skipped.
ValueMap query_params(std::string_view query) {
    ValueMap out;
    std::size_t start = 0;
    while (start <= query.size()) {
        const std::size_t amp = query.find('&', start);
        std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (!piece.empty()) {
            const std::size_t eq = piece.find('=');
            if (eq == std::string_view::npos) {
                out.insert_or_assign(piece, Value(std::string()));
            } else {
                out.insert_or_assign(piece.substr(0, eq), Value(std::string(piece.substr(eq + 1))));
            }
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return out;
}

// The body is tried as JSON whatever the Content-Type says, and kept as a string when it does not
// parse: 42 becomes a number, while hello stays text. When nothing follows the blank line the
// result is a default Value.
Value body_of(std::string_view text) {
    const std::size_t end = text.find("\r\n\r\n");
    if (end == std::string_view::npos || end + 4 >= text.size()) return Value();
    const std::string_view rest = text.substr(end + 4);
    if (auto parsed = base::json::from_json<Value>(rest)) return std::move(*parsed);
    return Value(std::string(rest));
}

// Serves connections until one is accepted (the output map) or one fails.
asio::awaitable<core::NodeResult> serve(tcp::acceptor& acceptor, const WebhookInput& in, std::string url) {
    while (true) {
        // Connections are handled one after another, each with a fresh socket. A continue that
        // sends no reply still closes the connection, because the socket is destroyed at the end
        // of the round.
        tcp::socket socket(acceptor.get_executor());
        auto [accept_ec] = co_await acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
        if (accept_ec) co_return base::unexpected(io_error("failed to accept connection", accept_ec));
        auto read = co_await read_request(socket);
        if (std::holds_alternative<NoData>(read)) continue;
        if (auto* err = std::get_if<NodeError>(&read)) co_return base::unexpected(std::move(*err));
        if (std::holds_alternative<TooLarge>(read)) {
            co_await reply(socket, kReplyTooLarge);
            continue;
        }
        const std::string& text = std::get<std::string>(read);
        // Checked over the whole request, body included, before it is split up, because its parts
        // become string values below.
        if (!base::is_valid_utf8(text)) {
            co_return base::unexpected(NodeError::execution_failed(
                "invalid UTF-8 in HTTP request: invalid UTF-8 sequence",
                std::make_shared<core::TextErrorSource>("invalid UTF-8 sequence")));
        }
        // The lines, and the method, path and query taken from them, are views into read, which
        // lives until the end of this round. Body lines are in the list too; the header loop stops
        // at the blank line before them.
        const auto lines = lines_of(text);
        const auto parts = base::split_at_white_space(lines.front());
        if (parts.size() < 2) {
            co_return base::unexpected(
                NodeError::execution_failed(fmt::format("malformed request line: {}", lines.front())));
        }
        const std::string_view method = parts[0];
        const std::string_view target = parts[1];
        const std::size_t q = target.find('?');
        // Without a '?' q is npos and substr takes the whole target. "/webhook?a=1&b" has q = 8,
        // giving the path "/webhook" and the query "a=1&b".
        const std::string_view path = target.substr(0, q);
        const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
        ValueMap headers;
        for (std::size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) {
            const std::size_t colon = lines[i].find(':');
            if (colon == std::string_view::npos) continue;
            // Names are stored in lower case so that readers of the output need only one spelling;
            // for a repeated header the last value stays.
            headers.insert_or_assign(unicode_lower(base::trim_white_space(lines[i].substr(0, colon))),
                                     Value(std::string(base::trim_white_space(lines[i].substr(colon + 1)))));
        }
        // Tested before the method, so a request that is wrong in both gets 404.
        if (path != in.path) {
            co_await reply(socket, kReplyNotFound);
            continue;
        }
        // Upper case is only for the comparison; the output carries the method as it was sent.
        const std::string upper = unicode_upper(method);
        if (std::find(in.allowed_methods.begin(), in.allowed_methods.end(), upper) == in.allowed_methods.end()) {
            co_await reply(socket, kReplyNotAllowed);
            continue;
        }
        Value body = body_of(text);
        // The sender gets its 200 before the node returns its output, so the status confirms
        // receipt and says nothing about later processing.
        co_await reply(socket, kReplyOk);
        ValueMap out;
        out.insert_or_assign(std::string_view("method"), Value(std::string(method)));
        out.insert_or_assign(std::string_view("path"), Value(std::string(path)));
        out.insert_or_assign(std::string_view("headers"), Value(std::move(headers)));
        out.insert_or_assign(std::string_view("body"), std::move(body));
        out.insert_or_assign(std::string_view("query_params"), Value(query_params(query)));
        // Moving url out is possible inside the loop only because the function returns right
        // after.
        out.insert_or_assign(std::string_view("listening_url"), Value(std::move(url)));
        co_return out;
    }
}

// Takes the input by value so that the coroutine owns it; serve() refers to it and to the
// acceptor, and both live in this frame until the race is over.
core::NodeTask listen(WebhookInput in) {
    // Not starting is a success, not an error: no socket is opened and listening_url is the only
    // key in the output.
    if (!in.start) co_return ValueMap{{"listening_url", Value(std::string())}};
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex);
    boost::system::error_code ec;
    const tcp::endpoint any(asio::ip::address_v4::any(), 0);
    acceptor.open(any.protocol(), ec);
    // Each step runs only if the one before succeeded, so ec still holds the first failure at the
    // common check.
    if (!ec) acceptor.bind(any, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return base::unexpected(io_error("failed to bind webhook listener", ec));
    // The port is known only after the bind, so it is read back from the socket.
    const tcp::endpoint local = acceptor.local_endpoint(ec);
    if (ec) co_return base::unexpected(io_error("failed to get local address", ec));
    std::string url = fmt::format("http://{}:{}{}", local.address().to_string(), local.port(), in.path);
    // The output carries the URL only once a request has been accepted, so this event is how the
    // port becomes known during the wait.
    VANTIRO_EVENT(diag::Level::Info, kTarget, "WebhookNode listening", diag::str("listening_url", url));
    auto serving = serve(acceptor, in, url);
    // The race adds a layer to the result: an empty raced means the time ran out, while *raced is
    // what serve() returned, be it output or error.
    auto raced = co_await async::race(std::move(serving), async::CancellationToken(), in.timeout);
    if (!raced) co_return base::unexpected(NodeError::timeout(in.timeout));
    co_return std::move(*raced);
}

class WebhookNode final : public core::nodes::PortedNode {
public:
    WebhookNode(std::string path, std::vector<std::string> methods, std::uint64_t timeout_ms)
        : PortedNode(input_ports(true), output_ports(true), kConfigurationKeys),
          path_(std::move(path)),
          methods_(std::move(methods)),
          timeout_ms_(timeout_ms) {}

    std::string_view type_name() const override { return kTypeName; }

    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        const Value* start = in.find("start");
        // Only an actual boolean false prevents listening; a missing value or one of another type
        // counts as true.
        return listen(WebhookInput{path_, methods_, web::duration_of_ms(timeout_ms_),
                                   start == nullptr || !start->is_bool() || start->as_bool()});
    }

private:
    // The settings are only copied by execute(), which is const, so executions of the same node do
    // not share changing state.
    std::string path_;
    std::vector<std::string> methods_;
    std::uint64_t timeout_ms_;
};

class WebhookFactory final : public core::nodes::MetadataFactory {
public:
    WebhookFactory()
        : MetadataFactory(core::nodes::make_metadata(kTypeName,
                                                     "Ephemeral HTTP listener that accepts one request and returns its payload",
                                                     "http", input_ports(false), output_ports(false),
                                                     {"http", "webhook", "listener"})) {}

    // Missing settings fall back to /webhook, POST and 60000 ms, one minute. A missing or
    // non-array allowed_methods gives POST, but an array is taken as it is: entries that are not
    // strings are skipped, and the list may end up empty.
    core::CreateResult create(ValueMap config) const override {
        std::string path = get_optional_string(config, "path").value_or("/webhook");
        std::vector<std::string> methods;
        const Value* allowed = config.find("allowed_methods");
        if (allowed != nullptr && allowed->is_array()) {
            for (const Value& m : allowed->as_array()) {
                if (m.is_string()) methods.push_back(unicode_upper(m.as_string()));
            }
        } else {
            methods.emplace_back("POST");
        }
        const auto timeout = static_cast<std::uint64_t>(get_optional_integer(config, "timeout_ms").value_or(60000));
        return std::make_unique<WebhookNode>(std::move(path), std::move(methods), timeout);
    }
};

}  // namespace

std::unique_ptr<core::NodeFactory> make_webhook_factory() { return std::make_unique<WebhookFactory>(); }

void register_webhook(core::NodeRegistry& registry) { (void)registry.register_factory(make_webhook_factory()); }

}  // namespace vantiro::nodes
