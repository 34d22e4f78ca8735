/*
 * Checks, builds and sends the HTTP requests of the API nodes, and turns answers and failures into
 * node values. A caller checks each path value, percent-encodes it into a URL, forms a request
 * with api_request and awaits send_api on a client from build_api_client; the body then goes to
 * parse_json_body or body_text. Failures travel as the error side of NodeOutcome. send_api does
 * not look at the response status, so judging it is left to the caller.
 */
#include "nodes/edge/edge_api.hpp"

#include <fmt/format.h>

#include "base/async/shared_runtime.hpp"
#include "base/http/percent_encoding.hpp"
#include "base/json/codec.hpp"
#include "base/text/utf8.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "core/value_json.hpp"
#include "nodes/common/outbound_policy.hpp"

namespace vantiro::nodes::edge {

namespace net = base::http;

std::vector<core::ParamDef> api_result_ports() {
    using core::ParamKind;
    using core::ParamType;
    using core::nodes::port;
    return {port("result", ParamType::of(ParamKind::Object), false, {}, "API response data"),
            port("status", ParamType::of(ParamKind::String), false, {}, "Operation status"),
            port("message", ParamType::of(ParamKind::String), false, {}, "Human-readable result message")};
}

std::string percent_encode(std::string_view text) { return base::http::percent_encode_component(text); }

// Percent-encoding leaves dots as they are, so these names have to be refused before the URL is
// built: ".." placed in /a/{name}/b would resolve to /b, and an empty value would leave no segment
// at all.
std::optional<NodeError> check_path_value(std::string_view name, std::string_view value) {
    if (value.empty() || value == "." || value == "..") {
        return NodeError::invalid_input(std::string(name), "a non-empty name other than '.' and '..'",
                                        std::string(value));
    }
    return std::nullopt;
}

NodeOutcome<std::shared_ptr<net::HttpClient>> build_api_client() {
    const auto failed = [](std::string text) { return io_failure("failed to build HTTP client", std::move(text)); };
    auto policy = outbound_policy();
    if (!policy) return base::unexpected(failed(std::move(policy.error())));
    policy->allow_loopback = true;
    auto runtime = async::infra_shared_runtime();
    if (!runtime) return base::unexpected(failed(runtime.error().message));
    net::HttpClientOptions options;
    options.timeout = std::chrono::milliseconds(0);  // none: the runtime's node time-out bounds an execution
    options.policy = std::move(*policy);
    auto client = net::HttpClient::create(std::move(*runtime), std::move(options));
    if (!client) return base::unexpected(failed(std::move(client.error())));
    return std::move(*client);
}

namespace {

// Refuses control characters, above all CR and LF, which would end the header line early; a tab
// passes. The loop variable is unsigned so that a UTF-8 byte such as 0xC3 compares as 195 and
// passes; as a signed char it would be negative and fail the < 0x20 test.
bool header_safe(std::string_view value) {
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

}  // namespace

net::HttpRequest api_request(std::string method, std::string url, const std::optional<std::string>& bearer,
                             std::optional<std::string> json_body) {
    net::HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    if (bearer) request.headers.emplace_back("Authorization", "Bearer " + *bearer);
    // Presence decides, not length: an empty string still sets the Content-Type header, while
    // nullopt leaves both header and body unset.
    if (json_body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = std::move(*json_body);
    }
    return request;
}

boost::asio::awaitable<NodeOutcome<net::HttpResponse>> send_api(const std::shared_ptr<net::HttpClient>& client,
                                                                net::HttpRequest request, std::string_view request_label,
                                                                std::string_view read_failure_prefix) {
    // api_request copies the bearer text in unchecked, so this loop must run before the request is
    // moved into the client.
    for (const auto& [name, value] : request.headers) {
        if (!header_safe(value)) {
            // The value may be a credential: name the header, never show it.
            co_return base::unexpected(io_failure(fmt::format("{} request failed", request_label),
                                                  fmt::format("the {} header holds a control character", name)));
        }
    }
    auto response = co_await client->send(std::move(request));
    if (!response) {
        // An answer did arrive here but its body was over the limit, so the caller's read prefix
        // is used instead of the "request failed" wording.
        if (response.error().kind == net::HttpError::Kind::TooLarge) {
            co_return base::unexpected(io_failure(std::string(read_failure_prefix), response.error().message));
        }
        co_return base::unexpected(
            io_failure(fmt::format("{} request failed", request_label), response.error().message));
    }
    co_return std::move(*response);
}

NodeOutcome<Value> parse_json_body(std::string_view body, std::string_view prefix) {
    auto parsed = base::json::from_json<Value>(body);
    if (!parsed) return base::unexpected(io_failure(std::string(prefix), parsed.error().to_string()));
    return std::move(*parsed);
}

Value body_text(std::string_view body) { return Value(base::utf8_lossy(body)); }

std::string json_text(const Value& value) {
    std::string out;
    core::write_value_json(out, value);
    return out;
}

}  // namespace vantiro::nodes::edge
