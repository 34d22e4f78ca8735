// HealthCheckNode: one probe per target, an HTTP GET graded by the status
// code or a plain TCP connection, each under its own time limit, all at
// once (the default) or one after another; the list is graded by its worst
// member. A failed probe is an "unhealthy" result, never a node error.
//
// Every target passes the library's outbound address guard: the HTTP client
// is built with its policy, and a TCP target connects only to the resolved
// addresses the policy permits.
#include <algorithm>
#include <charconv>
#include <exception>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async/join_all.hpp"
#include "base/async/race.hpp"
#include "base/async/shared_runtime.hpp"
#include "base/http/http_client.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/common/item_tasks.hpp"
#include "nodes/common/node_helpers.hpp"
#include "nodes/common/outbound_policy.hpp"
#include "nodes/monitoring/monitoring_nodes.hpp"

namespace vantiro::nodes::monitoring {
namespace {

namespace asio = boost::asio;
namespace net = base::http;
using asio::ip::tcp;
using core::ParamKind;
using core::ParamType;
using core::nodes::port;

// Probes a list of endpoints and condenses the outcomes into one grade. The factory fixes the
// default time limit, `read_targets` applies it to entries without a usable one, and `run` sends
// the targets through `CheckTarget`, either as joined tasks or in a loop. From there
// `probe_target` picks the TCP or the HTTP probe, both of which report through a `TargetCheck`;
// `result_record` turns that into the record that `graded` counts. The outbound policy is read
// once per run and copied into each probe, so the targets of one run are held to the same rules.
constexpr std::string_view kTypeName = "HealthCheckNode";
constexpr std::string_view kConfigurationKeys[] = {"default_timeout_ms"};
constexpr std::uint64_t kDefaultTimeoutMs = 5000;
// Limits beyond a day are held to a day: the clock and the HTTP client
// cannot represent every 64-bit count of milliseconds.
constexpr std::uint64_t kLongestTimeoutMs = 86'400'000;

std::vector<core::ParamDef> inputs() {
    return {port("targets", ParamType::array_of(ParamKind::Object), true, {},
                 "List of {url, type: http|tcp, timeout_ms} targets"),
            port("parallel", ParamType::of(ParamKind::Bool), false, {}, "Run checks in parallel (default: true)")};
}
std::vector<core::ParamDef> outputs() {
    const ParamType integer = ParamType::of(ParamKind::Integer);
    return {port("results", ParamType::array_of(ParamKind::Object), false, {}, "Per-target health check results"),
            port("overall_status", ParamType::of(ParamKind::String), false, {},
                 "Overall health: healthy, degraded, or unhealthy"),
            port("healthy_count", integer, false, {}, "Number of healthy targets"),
            port("unhealthy_count", integer, false, {}, "Number of unhealthy targets")};
}

struct HealthTarget {
    std::string url;
    std::string type;
    std::uint64_t timeout_ms = kDefaultTimeoutMs;
};

struct TargetCheck {
    // Empty when there is no time to report, for instance because the HTTP client could not be
    // built; the record then has no `latency_ms` key at all.
    std::optional<std::uint64_t> latency_ms;
    std::string status;
    std::string message;
};

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
    const auto d = std::chrono::steady_clock::now() - start;
    // Fractions are cut off, so 1.9 ms reads as 1 and a probe finished within a millisecond reads
    // as 0.
    return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::chrono::milliseconds held_limit(std::uint64_t timeout_ms) {
    // The minimum is taken before the cast, so the signed value cannot overflow: 100,000,000
    // becomes 86,400,000, while 5000 passes unchanged.
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(timeout_ms, kLongestTimeoutMs)));
}

// "host:port" or "[v6]:port", split as a socket address is.
base::Result<std::pair<std::string, std::uint16_t>, std::string> socket_address(std::string_view text) {
    // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:80"
    // splits into "[::1]" and "80", and the brackets come off below.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return base::unexpected(std::string("invalid socket address"));
    std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    std::uint16_t port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The number must fill the whole text and fit 16 bits: "5432" passes, while "80x" stops early
    // and "70000" is out of range. `from_chars` takes no leading space or plus sign, so those fail
    // too.
    if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size()) {
        return base::unexpected(std::string("invalid port value"));
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return std::pair{std::string(host), port};
}

// Connects to the first permitted address that accepts and closes at once;
// the error text of the last attempt otherwise.
asio::awaitable<std::optional<std::string>> tcp_connect(std::string target, net::AddressPolicy policy) {
    auto address = socket_address(target);
    if (!address) co_return std::move(address.error());
    auto endpoints = co_await guarded_endpoints(std::move(address->first), address->second, std::move(policy));
    if (!endpoints) co_return std::move(endpoints.error());
    // Gives an empty list its own message; the connect call below would otherwise fail with a
    // generic error.
    if (endpoints->empty()) co_return std::string("could not resolve to any address");
    tcp::socket socket(co_await asio::this_coro::executor);
    // Tries the endpoints in order until one accepts. `as_tuple` delivers the error code as a
    // value, so a refused connection does not throw.
    auto [ec, endpoint] = co_await asio::async_connect(socket, *endpoints, asio::as_tuple(asio::use_awaitable));
    (void)endpoint;
    if (ec) co_return ec.message();
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return std::nullopt;
}

asio::awaitable<TargetCheck> tcp_probe(std::string target, std::uint64_t timeout_ms, net::AddressPolicy policy) {
    // The clock starts before the name is resolved, so the latency covers resolution as well as
    // the connection.
    const auto start = std::chrono::steady_clock::now();
    // The time limit covers the whole of `tcp_connect`, resolution and each connection attempt
    // together, not one address at a time.
    auto raced = co_await async::race(tcp_connect(std::move(target), std::move(policy)), async::CancellationToken(),
                                      held_limit(timeout_ms));
    // Two layers are unpacked here. An empty `raced` means the limit ran out, and the limit itself
    // is reported as the latency; a filled one holds the optional of `tcp_connect`, whose text, if
    // present, is the failure.
    if (!raced) co_return TargetCheck{timeout_ms, "unhealthy", "TCP connection timed out"};
    if (*raced) co_return TargetCheck{elapsed_ms(start), "unhealthy", fmt::format("TCP connection failed: {}", **raced)};
    co_return TargetCheck{elapsed_ms(start), "healthy", "TCP connection successful"};
}

// The time limit and the policy are options of the client, not of a request, so each HTTP probe
// builds a client of its own.
base::Result<std::shared_ptr<net::HttpClient>, std::string> http_client(std::uint64_t timeout_ms,
                                                                       net::AddressPolicy policy) {
    auto runtime = async::infra_shared_runtime();
    if (!runtime) return base::unexpected(runtime.error().message);
    net::HttpClientOptions options;
    // The client reads a limit of 0 as none at all.
    options.timeout = std::max(held_limit(timeout_ms), std::chrono::milliseconds(1));
    // Connecting may not take longer than the whole request is allowed: with a limit of 200 ms, a
    // larger connect limit drops to 200 ms too.
    options.connect_timeout = std::min(options.connect_timeout, options.timeout);
    // The grade therefore normally falls on the page a redirect leads to, not on the redirect
    // itself.
    options.follow_redirects = true;
    options.policy = std::move(policy);
    return net::HttpClient::create(std::move(*runtime), std::move(options));
}

asio::awaitable<TargetCheck> http_probe(std::string target, std::uint64_t timeout_ms, net::AddressPolicy policy) {
    const auto start = std::chrono::steady_clock::now();
    auto client = http_client(timeout_ms, std::move(policy));
    // No request was sent, so there is no latency to report.
    if (!client) co_return TargetCheck{std::nullopt, "unhealthy", fmt::format("failed to build HTTP client: {}", client.error())};
    net::HttpRequest request;
    request.url = std::move(target);
    // `client` lives in the coroutine frame, which keeps the HTTP client alive while the request
    // is awaited.
    auto response = co_await (*client)->send(std::move(request));
    const std::uint64_t latency = elapsed_ms(start);
    if (!response) {
        if (response.error().kind == net::HttpError::Kind::Timeout) {
            co_return TargetCheck{latency, "unhealthy", "HTTP request timed out"};
        }
        co_return TargetCheck{latency, "unhealthy", fmt::format("HTTP request failed: {}", response.error().message)};
    }
    const long code = response->status;
    // Any answer below 400 counts as healthy. A 404 is "degraded", since the server responded, and
    // a 503 is "unhealthy".
    const std::string_view status = code < 400 ? "healthy" : code < 500 ? "degraded" : "unhealthy";
    co_return TargetCheck{latency, std::string(status), fmt::format("HTTP {}", code)};
}

// Probes one target: "tcp" (exactly) connects, any other kind sends a GET.
// `policy` is the guard's policy, or the text of why it could not be read.
asio::awaitable<TargetCheck> probe_target(std::string target, std::string kind, std::uint64_t timeout_ms,
                                          base::Result<net::AddressPolicy, std::string> policy) {
    if (!policy) {
        // A missing policy stops the probe before any network access. The failure is worded like
        // an ordinary one of the same kind, with a latency of 0 for TCP and none for HTTP.
        if (kind == "tcp") {
            co_return TargetCheck{0, "unhealthy", fmt::format("TCP connection failed: {}", policy.error())};
        }
        co_return TargetCheck{std::nullopt, "unhealthy", fmt::format("failed to build HTTP client: {}", policy.error())};
    }
    if (kind == "tcp") co_return co_await tcp_probe(std::move(target), timeout_ms, std::move(*policy));
    co_return co_await http_probe(std::move(target), timeout_ms, std::move(*policy));
}

ValueMap result_record(std::string_view url, const TargetCheck& check) {
    ValueMap record;
    record.insert_or_assign(std::string_view("url"), Value(url));
    record.insert_or_assign(std::string_view("status"), Value(check.status));
    if (check.latency_ms) {
        // Record integers are signed, so the value is capped before the cast; a larger one would
        // turn negative.
        record.insert_or_assign(std::string_view("latency_ms"),
                                Value(static_cast<std::int64_t>(std::min<std::uint64_t>(*check.latency_ms, INT64_MAX))));
    }
    record.insert_or_assign(std::string_view("message"), Value(check.message));
    return record;
}

// Checks one target and gives its result record.
struct CheckTarget {
    base::Result<net::AddressPolicy, std::string> policy;

    // The coroutine reads `policy` through `this`, so the `CheckTarget` must outlive the awaitable
    // it returns. The target is taken by value and therefore lives in the frame.
    asio::awaitable<ValueMap> operator()(HealthTarget target) const {
        // The URL is copied, not moved, because the record below still needs it.
        auto check = co_await probe_target(target.url, std::move(target.type), target.timeout_ms, policy);
        co_return result_record(target.url, check);
    }
};

// The task of one target in parallel mode; a task that ends without an
// outcome gives an "unhealthy" record of its own.
asio::awaitable<ValueMap> target_task(HealthTarget target, CheckTarget check) {
    std::string failure;
    try {
        co_return co_await health_target_task(std::move(target), std::move(check));
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    // The target was moved into the task above, so its URL is no longer available for the record.
    co_return result_record("unknown", TargetCheck{std::nullopt, "unhealthy", fmt::format("task failed: {}", failure)});
}

std::vector<HealthTarget> read_targets(const ValueArray& targets, std::uint64_t default_timeout_ms) {
    std::vector<HealthTarget> out;
    for (const Value& element : targets) {
        // Entries that are not objects or have no string `url` are dropped without a result, so
        // the output can be shorter than the input.
        if (!element.is_object()) continue;
        const ValueMap& m = element.as_object();
        const Value* url = m.find("url");
        if (!url || !url->is_string()) continue;
        // Starts from the defaults, and the fields below replace them only when they have the
        // right type: a `timeout_ms` of 2.5 or "100" keeps the default, whereas 0 is accepted as
        // given.
        HealthTarget t{std::string(url->as_string()), "http", default_timeout_ms};
        if (const Value* type = m.find("type"); type && type->is_string()) t.type = std::string(type->as_string());
        // A negative limit would read as no limit at all: it takes the default.
        if (const Value* timeout = m.find("timeout_ms"); timeout && timeout->is_int() && timeout->as_int() >= 0) {
            t.timeout_ms = static_cast<std::uint64_t>(timeout->as_int());
        }
        out.push_back(std::move(t));
    }
    return out;
}

// Expects each element to be an object with a string `status`, as `result_record` writes it; the
// lookup is dereferenced without a check. An empty list is graded "healthy" with both counts 0.
ValueMap graded(ValueArray results) {
    std::int64_t healthy = 0;
    std::int64_t unhealthy = 0;
    bool degraded = false;
    for (const Value& r : results) {
        const std::string_view status = r.as_object().find("status")->as_string();
        healthy += status == "healthy" ? 1 : 0;
        unhealthy += status == "unhealthy" ? 1 : 0;
        // Degraded targets have no count of their own: three healthy and one degraded give
        // "degraded", 3 and 0, so the counts can add up to less than the number of results.
        degraded = degraded || status == "degraded";
    }
    ValueMap out;
    // `results` is moved from here, so the counting has to be finished by this point.
    out.insert_or_assign(std::string_view("results"), Value(std::move(results)));
    out.insert_or_assign(std::string_view("overall_status"),
                         Value(unhealthy > 0 ? "unhealthy" : degraded ? "degraded" : "healthy"));
    out.insert_or_assign(std::string_view("healthy_count"), Value(healthy));
    out.insert_or_assign(std::string_view("unhealthy_count"), Value(unhealthy));
    return out;
}

class HealthCheckNode final : public core::nodes::PortedNode {
public:
    explicit HealthCheckNode(std::uint64_t default_timeout_ms)
        : PortedNode(inputs(), outputs(), kConfigurationKeys), default_timeout_ms_(default_timeout_ms) {}
    std::string_view type_name() const override { return kTypeName; }

    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        // The work is handed to a static coroutine with the limit passed by value, so the running
        // task holds no pointer to the node and does not depend on its lifetime.
        return run(std::move(in), default_timeout_ms_);
    }

private:
    static core::NodeTask run(ValueMap in, std::uint64_t default_timeout_ms) {
        const Value* targets_v = in.find("targets");
        if (targets_v == nullptr || !targets_v->is_array()) co_return base::unexpected(NodeError::missing_input("targets"));
        const Value* parallel_v = in.find("parallel");
        // Only an explicit false selects the sequential mode; an absent value or one of another
        // type means parallel.
        const bool parallel = parallel_v == nullptr || !parallel_v->is_bool() || parallel_v->as_bool();
        std::vector<HealthTarget> targets = read_targets(targets_v->as_array(), default_timeout_ms);
        const CheckTarget check{outbound_policy()};

        ValueArray results;
        results.reserve(targets.size());
        if (parallel) {
            std::vector<asio::awaitable<ValueMap>> tasks;
            tasks.reserve(targets.size());
            // Each task gets its own copy of `check`, while the targets are moved out and must not
            // be read again.
            for (HealthTarget& t : targets) tasks.push_back(target_task(std::move(t), check));
            auto joining = async::join_all(std::move(tasks));
            for (ValueMap& record : co_await std::move(joining)) results.emplace_back(std::move(record));
        } else {
            // The next probe starts only when the previous one has ended, so the time limits add
            // up: three unresponsive targets at 5000 ms can take about 15 seconds.
            for (HealthTarget& t : targets) results.emplace_back(co_await check(std::move(t)));
        }
        co_return graded(std::move(results));
    }

    std::uint64_t default_timeout_ms_;
};

class HealthCheckFactory final : public core::nodes::MetadataFactory {
public:
    HealthCheckFactory()
        : MetadataFactory(core::nodes::make_metadata(kTypeName, "HTTP/TCP health checks with configurable timeout",
                                                     "monitoring", core::nodes::without_descriptions(inputs()),
                                                     core::nodes::without_descriptions(outputs()),
                                                     {"monitoring", "health", "http", "tcp"})) {}

    core::CreateResult create(ValueMap config) const override {
        std::uint64_t timeout = kDefaultTimeoutMs;
        // A negative default is refused when the node is created, unlike a negative limit on a
        // target, which falls back to this default. A value that is not an integer is ignored and
        // leaves 5000 ms in force.
        if (const Value* v = config.find("default_timeout_ms"); v && v->is_int()) {
            if (v->as_int() < 0) {
                return base::unexpected(
                    NodeError::invalid_input("default_timeout_ms", "non-negative integer", std::to_string(v->as_int())));
            }
            timeout = static_cast<std::uint64_t>(v->as_int());
        }
        return core::NodePtr(std::make_unique<HealthCheckNode>(timeout));
    }
};

}  // namespace

std::unique_ptr<core::NodeFactory> make_health_check_factory() { return std::make_unique<HealthCheckFactory>(); }

}  // namespace vantiro::nodes::monitoring
