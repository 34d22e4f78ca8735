#pragma once
// What the Kubernetes, Docker and cloud nodes share: path values checked and
// percent-encoded as one segment, the per-execution client (the library's
// outbound allow-list with loopback permitted, since the defaults are local
// daemons) and the sending of one request.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/http/http_client.hpp"
#include "core/node_api/node.hpp"
#include "nodes/common/node_helpers.hpp"

namespace vantiro::nodes::edge {

// The output ports `result`, `status` and `message` of the API nodes, with
// their descriptions (the registry's metadata lists them without).
std::vector<core::ParamDef> api_result_ports();

// Every byte outside A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex).
std::string percent_encode(std::string_view text);

// InvalidInput naming `name` for an empty value, "." or "..".
std::optional<NodeError> check_path_value(std::string_view name, std::string_view value);

// The client of one execution: no time-out of its own; private, link-local
// and reserved addresses refused unless VANTIRO_OUTBOUND_ALLOW lists them.
// ExecutionFailed "failed to build HTTP client: {}" when it cannot be made.
NodeOutcome<std::shared_ptr<base::http::HttpClient>> build_api_client();

// A request with an optional bearer credential and an optional JSON body.
// A credential that a header cannot carry fails the request without being
// shown.
base::http::HttpRequest api_request(std::string method, std::string url, const std::optional<std::string>& bearer,
                                    std::optional<std::string> json_body = std::nullopt);

// Sends `request`; a failure to deliver it or to receive the answer is
// ExecutionFailed "{request_label} request failed: {}", one whose body
// exceeded the client's limit "{read_failure_prefix}: {}"; both keep the
// client's error as source.
boost::asio::awaitable<NodeOutcome<base::http::HttpResponse>> send_api(const std::shared_ptr<base::http::HttpClient>& client,
                                                                       base::http::HttpRequest request,
                                                                       std::string_view request_label,
                                                                       std::string_view read_failure_prefix);

// The body parsed as one JSON value; ExecutionFailed "{prefix}: {}" with the
// reader's error as source when it is not one.
NodeOutcome<Value> parse_json_body(std::string_view body, std::string_view prefix);

// The body as text, invalid UTF-8 sequences replaced.
Value body_text(std::string_view body);

// The JSON text of a value (minimal form).
std::string json_text(const Value& value);

}  // namespace vantiro::nodes::edge
