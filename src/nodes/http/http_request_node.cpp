// HTTPRequestNode: one HTTP request with retries, layered headers,
// authentication and JSON bodies; the response as status, headers and body.
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/diag/event.hpp"
#include "core/node_api/execution_context.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/http/http_nodes.hpp"
#include "nodes/http/http_support.hpp"

namespace vantiro::nodes {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;
using namespace http;

// Used by both the node and the factory's metadata, so the two report the same name.
constexpr std::string_view kTypeName = "HTTPRequestNode";
// The keys the factory reads from the configuration.
constexpr std::string_view kConfigurationKeys[] = {"method", "timeout_ms", "max_retries", "retry_backoff_ms", "follow_redirects", "default_headers", "auth_type", "auth_credentials", "auth_header_name"};
constexpr std::string_view kTarget = "vantiro_nodes::http::http_request";

// The node passes true and the factory's metadata passes false. The flag changes the wording of
// the body description; names, kinds and the required flag on url are the same in both forms.
std::vector<core::ParamDef> inputs(bool long_form) {
    return {port("url", ParamType::of(ParamKind::String), true, {}, "The URL to request"),
            port("body", ParamType::of(ParamKind::Any), false, {},
                 long_form ? "Request body (JSON-serialized for POST/PUT/PATCH)" : "Request body"),
            port("headers", ParamType::of(ParamKind::Object), false, {}, "Additional request headers"),
            port("query_params", ParamType::of(ParamKind::Object), false, {}, "URL query parameters"),
            port("method", ParamType::of(ParamKind::String), false, {}, "Override configured HTTP method")};
}
// The flag works as in inputs. The names here must match the keys that response_outputs writes.
std::vector<core::ParamDef> outputs(bool long_form) {
    return {port("status_code", ParamType::of(ParamKind::Integer), false, {}, "HTTP response status code"),
            port("headers", ParamType::of(ParamKind::Object), false, {},
                 long_form ? "Response headers as key-value pairs" : "Response headers"),
            port("body", ParamType::of(ParamKind::Any), false, {},
                 long_form ? "Response body (JSON-parsed if content-type is application/json)" : "Response body"),
            port("elapsed_ms", ParamType::of(ParamKind::Integer), false, {},
                 long_form ? "Request duration in milliseconds" : "Request duration in ms")};
}

// The inputs an execution reads; keys of another kind count as absent.
struct RequestInput {
    std::optional<std::string> url;
    std::optional<core::Value> body;
    std::optional<core::ValueMap> headers;
    std::optional<core::ValueMap> query_params;
    std::optional<std::string> method;

    static RequestInput from(const core::ValueMap& in) {
        RequestInput r;
        if (const auto* v = in.find("url"); v && v->is_string()) r.url = std::string(v->as_string());
        // Unlike the other inputs, the body is taken whatever its kind; request_body later picks
        // the form it is sent in.
        if (const auto* v = in.find("body")) r.body = *v;
        if (const auto* v = in.find("headers"); v && v->is_object()) r.headers = v->as_object();
        if (const auto* v = in.find("query_params"); v && v->is_object()) r.query_params = v->as_object();
        // Upper-cased because is_standard_method compares exactly: "post" is accepted as "POST".
        if (const auto* v = in.find("method"); v && v->is_string()) r.method = unicode_upper(v->as_string());
        return r;
    }
};

// What create reads from the configuration, with the defaults for absent keys. timeout_ms and
// follow_redirects take effect when the client is built; the other fields are read during
// executions.
struct RequestSettings {
    std::string method = "GET";
    // Authentication needs both auth and credentials; with one of them unset, build_request adds
    // no authentication header.
    std::optional<HttpAuth> auth;
    std::optional<std::string> credentials;
    std::optional<core::ValueMap> default_headers;
    std::uint64_t timeout_ms = 30'000;
    // Counts the retries after the first send, so 3 allows up to four sends.
    std::uint32_t max_retries = 3;
    std::uint64_t retry_backoff_ms = 1'000;
    bool follow_redirects = true;
};

// The request an execution sends: the URL with its query, the layered
// headers and the body. An error in them ends the execution before anything
// is sent.
NodeOutcome<net::HttpRequest> build_request(const RequestSettings& s, RequestInput& input, std::string method) {
    net::HttpRequest request;
    request.method = std::move(method);
    // The caller must have checked that url is set. The URL is moved out only when there are no
    // query parameters, since url_with_query just reads it.
    request.url = input.query_params ? url_with_query(*input.url, *input.query_params) : std::move(*input.url);
    if (s.default_headers && !s.default_headers->empty()) {
        auto layer = build_header_map(*s.default_headers);
        if (!layer) return base::unexpected(std::move(layer.error()));
        set_headers(request.headers, *layer);
    }
    if (input.headers) {
        auto layer = build_header_map(*input.headers);
        if (!layer) return base::unexpected(std::move(layer.error()));
        // Runs after the defaults so that the input wins: a default "Accept: text/html" and an
        // input "accept: application/json" leave one header, with the input's value.
        set_headers(request.headers, *layer);
    }
    // Must follow both layers, because set_headers erases earlier headers of the same name and
    // could otherwise remove the authentication header.
    if (s.auth && s.credentials) apply_http_auth(request.headers, *s.auth, *s.credentials);
    if (input.body) {
        bool is_json = false;
        request.body = request_body(*input.body, is_json);
        // Checked once the other headers are in place, so a content type from the defaults or the
        // inputs is kept. String and byte bodies get none added.
        if (is_json && !has_header(request.headers, "content-type")) {
            request.headers.emplace_back("content-type", "application/json");
        }
    }
    return request;
}

// The wait before retry `attempt`.
boost::asio::awaitable<void> back_off(const RequestSettings& s, std::uint32_t attempt, const core::ExecutionContext& ctx) {
    // With the default base of 1000 ms, the three retries wait 900, 2200 and 3600 ms.
    const std::uint64_t wait = retry_backoff_ms(s.retry_backoff_ms, attempt);
    // `ctx` outlives the execution.
    VANTIRO_EVENT(diag::Level::Debug, kTarget, "retrying HTTP request", diag::str("run_id", ctx.run_id),
                  diag::str("node_id", ctx.node_id), diag::uint("attempt", attempt), diag::uint("backoff_ms", wait));
    // The timer runs on the coroutine's own executor, so the wait suspends this execution without
    // blocking its thread.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(wait));
    // A cancelled wait surfaces as an exception from this line, and execute does not catch it.
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// The outputs of a received response.
ValueMap response_outputs(net::HttpResponse response, std::chrono::steady_clock::time_point start) {
    ResponseValues values = read_http_response(std::move(response));
    // The output names, made once: a copy of one costs no allocation.
    static const core::SharedText kStatusCode("status_code"), kHeaders("headers"), kBody("body"),
        kElapsed("elapsed_ms");
    ValueMap out;
    out.reserve(4);
    out.insert_or_assign(kStatusCode, Value(values.status));
    out.insert_or_assign(kHeaders, Value(std::move(values.headers)));
    out.insert_or_assign(kBody, std::move(values.body));
    // Measured from the start of the execution, so it includes failed attempts and the waits
    // between them, not just the last request.
    out.insert_or_assign(kElapsed, Value(elapsed_ms(start)));
    return out;
}

// An oversized body keeps its own error text from body_read_failure; other errors are wrapped with
// the method and the URL as sent, including its query.
NodeError request_failure(const net::HttpRequest& request, const net::HttpError& error) {
    if (auto body_error = body_read_failure(error)) return std::move(*body_error);
    return io_failure(fmt::format("HTTP {} {} failed", request.method, request.url), error.message);
}

// Executions share the settings and the client and change neither, while the request and the
// attempt counter belong to a single execution. Control goes through prepare, then the send loop
// with back_off between attempts, and ends in response_outputs or an error.
class HttpRequestNode final : public core::nodes::PortedNode {
public:
    HttpRequestNode(RequestSettings settings, std::shared_ptr<net::HttpClient> client)
        : PortedNode(inputs(true), outputs(true), kConfigurationKeys), s_(std::move(settings)), client_(std::move(client)) {}
    std::string_view type_name() const override { return kTypeName; }

    // The building of the request and of the outputs lives in functions of
    // their own, so that this frame stays small enough for the runtime to
    // recycle it.
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& ctx) const override {
        const auto start = std::chrono::steady_clock::now();
        auto request = prepare(in);
        if (!request) co_return base::unexpected(std::move(request.error()));
        // The loop has no end condition of its own: once attempt reaches max_retries, `last` is
        // true and both paths below return. With max_retries at 0 the first send is already the
        // last.
        for (std::uint32_t attempt = 0;; ++attempt) {
            if (attempt > 0) co_await back_off(s_, attempt, ctx);
            const bool last = attempt >= s_.max_retries;
            // The request is built once and reused for each attempt, so it must not be moved from
            // here.
            auto sent = co_await client_->send(*request);
            if (!sent) {
                // An oversized body ends the execution at once, even with retries left; other
                // transport errors are retried until the last attempt.
                if (last || sent.error().kind == net::HttpError::Kind::TooLarge) {
                    co_return base::unexpected(request_failure(*request, sent.error()));
                }
                continue;
            }
            // A server error is retried, but on the last attempt it goes out as a normal result: a
            // final 503 gives status_code 503, not a node error. Other statuses, such as 404, are
            // returned on the first response.
            if (sent->status >= 500 && sent->status <= 599 && !last) continue;
            co_return response_outputs(std::move(*sent), start);
        }
    }

private:
    NodeOutcome<net::HttpRequest> prepare(ValueMap& in) const {
        RequestInput input = RequestInput::from(in);
        // RequestInput holds its own copies, so the input map can be emptied before the sending
        // and waiting begin.
        in.clear();
        if (!input.url) return base::unexpected(NodeError::missing_input("url"));
        std::string method = input.method.value_or(s_.method);
        // Also covers the configured method, which create does not check: a node configured with
        // "fetch" is created, then fails here unless the method input overrides it.
        if (!is_standard_method(method)) {
            return base::unexpected(
                NodeError::invalid_input("method", "one of: GET, POST, PUT, PATCH, DELETE, HEAD, OPTIONS", method));
        }
        return build_request(s_, input, std::move(method));
    }

    RequestSettings s_;
    std::shared_ptr<net::HttpClient> client_;
};

// Each create call gives a node with its own settings and its own client, which that node keeps
// for all its executions.
class HttpRequestFactory final : public core::nodes::MetadataFactory {
public:
    HttpRequestFactory()
        : MetadataFactory(core::nodes::make_metadata(kTypeName, "General-purpose HTTP client with retry, auth, and JSON parsing",
                                                     "http", inputs(false), outputs(false),
                                                     {"http", "request", "rest", "api"})) {}

    core::CreateResult create(ValueMap config) const override {
        RequestSettings s;
        if (auto m = get_optional_string(config, "method")) s.method = unicode_upper(*m);
        if (auto v = get_optional_integer(config, "timeout_ms")) s.timeout_ms = static_cast<std::uint64_t>(*v);
        if (auto v = get_optional_integer(config, "max_retries")) s.max_retries = static_cast<std::uint32_t>(*v);
        if (auto v = get_optional_integer(config, "retry_backoff_ms")) {
            s.retry_backoff_ms = static_cast<std::uint64_t>(*v);
        }
        if (const Value* v = config.find("follow_redirects"); v && v->is_bool()) s.follow_redirects = v->as_bool();
        if (const Value* v = config.find("default_headers"); v && v->is_object()) s.default_headers = v->as_object();
        s.credentials = get_optional_string(config, "auth_credentials");
        // The credentials are not needed to parse the type. An unknown type, or api_key without a
        // header name, fails the creation of the node and not its first execution.
        if (auto type = get_optional_string(config, "auth_type")) {
            auto auth = parse_http_auth(*type, get_optional_string(config, "auth_header_name"));
            if (!auth) return base::unexpected(std::move(auth.error()));
            s.auth = std::move(*auth);
        }
        // The last argument promises one request at a time per execution, which holds because
        // execute awaits each send before starting another.
        auto client = build_http_client(s.timeout_ms, s.follow_redirects, true);
        if (!client) return base::unexpected(std::move(client.error()));
        return core::NodePtr(std::make_unique<HttpRequestNode>(std::move(s), std::move(*client)));
    }
};

}  // namespace

std::unique_ptr<core::NodeFactory> make_http_request_factory() { return std::make_unique<HttpRequestFactory>(); }

}  // namespace vantiro::nodes
