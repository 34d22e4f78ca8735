// RateLimitedAPINode: one HTTP request after a token of the node's token
// bucket; a wait that runs out answers 429 without sending anything.
#include <algorithm>
#include <chrono>
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/http/http_nodes.hpp"
#include "nodes/http/http_support.hpp"
#include "nodes/http/token_bucket.hpp"

namespace vantiro::nodes {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;
using namespace http;

// Sends one HTTP request per execution once a token has been taken from a bucket that belongs to
// the node. The factory builds one client per node and passes it on with the configured rate, wait
// and burst. The execution lets its inputs override those three, brings the bucket into line with
// them and polls it until a token comes or the wait runs out. Only then does it check the method,
// build the request, send it and map the response to the output ports.
constexpr std::string_view kTypeName = "RateLimitedAPINode";
// The keys the factory reads from the configuration.
constexpr std::string_view kConfigurationKeys[] = {"requests_per_second", "max_wait_ms", "burst_size"};

std::vector<core::ParamDef> inputs() {
    return {port("url", ParamType::of(ParamKind::String), true, {}, "Request URL"),
            port("method", ParamType::of(ParamKind::String), false, {}, "HTTP method (GET, POST, PUT, DELETE)"),
            port("headers", ParamType::of(ParamKind::Object), false, {}, "Request headers"),
            port("body", ParamType::of(ParamKind::Any), false, {}, "Request body (string or object)"),
            port("requests_per_second", ParamType::of(ParamKind::Float), false, {},
                 "Max requests per second (overrides config)"),
            port("burst_size", ParamType::of(ParamKind::Integer), false, {}, "Max burst size (overrides config)"),
            port("max_wait_ms", ParamType::of(ParamKind::Integer), false, {}, "Max wait time for rate limit in ms")};
}
std::vector<core::ParamDef> outputs() {
    return {port("status_code", ParamType::of(ParamKind::Integer), false, {}, "HTTP response status code"),
            port("body", ParamType::of(ParamKind::String), false, {}, "Response body"),
            port("headers", ParamType::of(ParamKind::Object), false, {}, "Response headers"),
            port("rate_limited", ParamType::of(ParamKind::Bool), false, {}, "Whether the request was rate limited"),
            port("wait_time_ms", ParamType::of(ParamKind::Integer), false, {}, "Time spent waiting for rate limit (ms)")};
}

// Accepts an integer as well, so a rate of 5 works like 5.0. A missing value and one of another
// kind, a numeric string included, both give nothing, so callers fall back to their default.
std::optional<double> number_of(const Value* v) {
    if (v == nullptr) return std::nullopt;
    if (v->is_int()) return static_cast<double>(v->as_int());
    if (v->is_float()) return v->as_float();
    return std::nullopt;
}

// The keys must match the port names in outputs(). `limited` is also true for a request that was
// sent after a wait, so it does not by itself mean that nothing was sent.
ValueMap answer(std::int64_t status, Value body, ValueMap headers, bool limited, std::int64_t waited) {
    ValueMap out;
    out.insert_or_assign(std::string_view("status_code"), Value(status));
    out.insert_or_assign(std::string_view("body"), std::move(body));
    out.insert_or_assign(std::string_view("headers"), Value(std::move(headers)));
    out.insert_or_assign(std::string_view("rate_limited"), Value(limited));
    out.insert_or_assign(std::string_view("wait_time_ms"), Value(waited));
    return out;
}

class RateLimitedApiNode final : public core::nodes::PortedNode {
public:
    RateLimitedApiNode(double rate, std::int64_t max_wait_ms, std::uint32_t burst,
                       std::shared_ptr<net::HttpClient> client)
        : PortedNode(inputs(), outputs(), kConfigurationKeys),
          rate_(rate),
          max_wait_ms_(max_wait_ms),
          burst_(burst),
          client_(std::move(client)),
          bucket_(bucket_settings(rate, burst)) {}
    std::string_view type_name() const override { return kTypeName; }

    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        // Points into `in`, which the coroutine holds by value, so it stays usable across the
        // waits below until the URL is copied into the request.
        const Value* url = in.find("url");
        if (url == nullptr || !url->is_string()) co_return base::unexpected(NodeError::missing_input("url"));
        std::string method = "GET";
        // Upper-cased before the comparison further down, so `post` is sent as POST.
        if (auto m = get_optional_string(in, "method")) method = unicode_upper(*m);
        const double rate = number_of(in.find("requests_per_second")).value_or(rate_);
        std::uint32_t burst = burst_;
        if (auto b = get_optional_integer(in, "burst_size")) burst = static_cast<std::uint32_t>(*b);
        const std::int64_t max_wait = get_optional_integer(in, "max_wait_ms").value_or(max_wait_ms_);

        // The bucket lives with the node, so executions share its budget; a
        // rate or burst other than the bucket's own remakes it.
        bucket_.reset_if_changed(bucket_settings(rate, burst));
        const auto start = std::chrono::steady_clock::now();
        bool limited = false;
        if (!bucket_.try_take()) {
            limited = true;
            // A negative wait, read as an unsigned count, is longer than any
            // run; it is held below what the clock can add without overflow.
            constexpr std::uint64_t kLongestWait = 100ULL * 365 * 24 * 3600 * 1000;
            // A wait of -1 becomes 2^64-1 and is cut to 3,153,600,000,000 ms. In nanoseconds that
            // is about 3.15e18, which leaves room below the 9.22e18 of a signed 64-bit count.
            const auto wait_ms = std::min<std::uint64_t>(static_cast<std::uint64_t>(max_wait), kLongestWait);
            const auto deadline = start + std::chrono::milliseconds(wait_ms);
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
            for (;;) {
                // Checked before each sleep, so a wait of 0 answers 429 right after the first
                // failed take. With 25 ms the bucket is tried again at about 10, 20 and 30 ms: the
                // last sleep starts before the deadline, and a token found on waking still counts.
                // The wait can therefore overrun by about one step.
                if (std::chrono::steady_clock::now() >= deadline) {
                    co_return answer(429, Value("Rate limit exceeded"), ValueMap{}, true, elapsed_ms(start));
                }
                timer.expires_after(std::chrono::milliseconds(10));
                co_await timer.async_wait(boost::asio::use_awaitable);
                if (bucket_.try_take()) break;
            }
        }
        // Read before the request goes out, so the reported wait leaves out the HTTP exchange.
        const std::int64_t waited = elapsed_ms(start);

        // OPTIONS, which the request and batch nodes accept, is not sent here.
        if (!is_standard_method(method) || method == "OPTIONS") {
            co_return base::unexpected(
                NodeError::invalid_input("method", "GET, POST, PUT, DELETE, PATCH, or HEAD", method));
        }
        net::HttpRequest request;
        request.method = method;
        request.url = std::string(url->as_string());
        // Headers that are not an object are ignored, as are single values that are not strings.
        // An invalid name or value in a string header ends the execution before anything is sent.
        if (const Value* h = in.find("headers"); h && h->is_object()) {
            for (const auto& [name, value] : h->as_object()) {
                if (!value.is_string()) continue;
                if (!is_header_name(name.view()) || !is_header_value(value.as_string())) {
                    co_return base::unexpected(io_failure(
                        "HTTP request failed", fmt::format("invalid HTTP header '{}'", name.view())));
                }
                request.headers.emplace_back(std::string(name.view()), std::string(value.as_string()));
            }
        }
        if (const Value* b = in.find("body")) {
            // A string goes out as it is, with no content type added; an object is written as
            // JSON. A value of another kind leaves the body empty.
            if (b->is_string()) {
                request.body = std::string(b->as_string());
            } else if (b->is_object()) {
                value_to_json_text(*b, request.body);
                request.headers.emplace_back("content-type", "application/json");
            }
        }
        auto sent = co_await client_->send(std::move(request));
        // A failed exchange is a node error and gives no outputs; `status_code` is set only for a
        // response or for the local 429.
        if (!sent) {
            if (auto body_error = body_read_failure(sent.error())) co_return base::unexpected(std::move(*body_error));
            co_return base::unexpected(io_failure("HTTP request failed", sent.error().message));
        }
        // The response status is passed on without a check here, so a 404 is an ordinary result. A
        // 429 with `rate_limited` false came from the server, not from the bucket.
        ResponseValues values = read_http_response(std::move(*sent), false);
        co_return answer(values.status, std::move(values.body), std::move(values.headers), limited, waited);
    }

private:
    double rate_;
    std::int64_t max_wait_ms_;
    std::uint32_t burst_;
    std::shared_ptr<net::HttpClient> client_;
    mutable TokenBucket bucket_;
};

class RateLimitedApiFactory final : public core::nodes::MetadataFactory {
public:
    RateLimitedApiFactory()
        : MetadataFactory(core::nodes::make_metadata(
              kTypeName, fmt::format("HTTP client with token-bucket rate limiting via {}", kRateLimiterName), "http",
              core::nodes::without_descriptions(inputs()), core::nodes::without_descriptions(outputs()),
              {"http", "rate-limit", "api", std::string(kRateLimiterName)})) {}

    core::CreateResult create(ValueMap config) const override {
        // With the defaults, 10 per second gives a period of 100 ms and the bucket starts with 5
        // tokens: five executions at once go straight through, and a sixth waits about 100 ms,
        // well inside the 5000 ms allowed.
        const double rate = number_of(config.find("requests_per_second")).value_or(10.0);
        const std::int64_t max_wait = get_optional_integer(config, "max_wait_ms").value_or(5000);
        std::uint32_t burst = 5;
        if (auto b = get_optional_integer(config, "burst_size")) burst = static_cast<std::uint32_t>(*b);
        // One client per node: its connections are reused across executions.
        // No time-out of its own; the workflow's time limits apply.
        auto client = build_http_client(std::numeric_limits<std::uint64_t>::max(), false, true);
        if (!client) return base::unexpected(std::move(client.error()));
        return core::NodePtr(std::make_unique<RateLimitedApiNode>(rate, max_wait, burst, std::move(*client)));
    }
};

}  // namespace

std::unique_ptr<core::NodeFactory> make_rate_limited_api_factory() {
    return std::make_unique<RateLimitedApiFactory>();
}

}  // namespace vantiro::nodes
