#pragma once
// What the HTTP nodes share: authentication, header maps, the node client
// (always built with the node library's outbound policy), request bodies and
// query strings, the reading of a response into values, and the retry wait.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/http/http_client.hpp"
#include "nodes/common/node_helpers.hpp"

namespace vantiro::nodes::http {

namespace net = base::http;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct BasicAuth {};
struct BearerAuth {};
struct ApiKeyAuth {
    std::string header_name;
};
using HttpAuth = std::variant<BasicAuth, BearerAuth, ApiKeyAuth>;

// The authentication kind named by `auth_type` (any letter case).
NodeOutcome<HttpAuth> parse_http_auth(std::string_view auth_type, const std::optional<std::string>& auth_header_name);

// Appends the authentication header after every other header; an earlier
// header of the same name stays.
void apply_http_auth(HeaderList& headers, const HttpAuth& auth, std::string_view credentials);

// An Object's String members as headers (names in lower case, one value per
// name, later keys replacing earlier ones); other members are skipped.
NodeOutcome<HeaderList> build_header_map(const core::ValueMap& headers);

// Sets each header of `layer` on `headers`, replacing every earlier value of
// the same name (compared without letter case).
void set_headers(HeaderList& headers, const HeaderList& layer);
bool has_header(const HeaderList& headers, std::string_view name);

// A client of the node library: the outbound policy of the allow-list
// setting, the shared HTTP I/O runtime, the total time-out and the redirect
// policy (at most 10 followed). ExecutionFailed "failed to build HTTP client:
// {}" when it cannot be made. `one_at_a_time`: a node that sends one request
// at a time per execution; its requests run on the executing thread's own
// context (see HttpClientOptions::on_caller_context).
NodeOutcome<std::shared_ptr<net::HttpClient>> build_http_client(std::optional<std::uint64_t> timeout_ms,
                                                                bool follow_redirects, bool one_at_a_time);

// `url` with the pairs of `params` appended to its query in form encoding
// (Booleans, Integers, Floats and Strings; other members skipped); an empty
// query is dropped.
std::string url_with_query(std::string_view url, const core::ValueMap& params);

// The body text of a request value: a String as it is, Bytes raw, anything
// else as JSON (then `is_json`).
std::string request_body(const core::Value& body, bool& is_json);

// A received response as node values.
struct ResponseValues {
    std::int64_t status = 0;
    core::ValueMap headers;
    core::Value body;
};
// Header values made of visible ASCII and tabs only, the last one of a name
// winning; the body decoded as UTF-8 (invalid sequences replaced) and parsed
// as JSON when the content type contains "application/json".
ResponseValues read_http_response(net::HttpResponse response, bool parse_json = true);

// ExecutionFailed "failed to read response body: {}" for a transfer that
// failed while the body was arriving (the size limit), else nothing.
std::optional<NodeError> body_read_failure(const net::HttpError& error);

// The wait before retry `attempt` (1, 2, ...): base * 2^(attempt-1),
// saturating, at most 60 s, times 0.9 (odd) or 1.1 (even), at least 1 ms.
std::uint64_t retry_backoff_ms(std::uint64_t base_ms, std::uint32_t attempt);

// Whole milliseconds since `start` (0 if the clock went backwards).
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start);

// The methods the request and batch nodes accept.
bool is_standard_method(std::string_view method);

// The header checks of build_header_map, for nodes that add headers as given.
bool is_header_name(std::string_view name);
bool is_header_value(std::string_view value);

}  // namespace vantiro::nodes::http
