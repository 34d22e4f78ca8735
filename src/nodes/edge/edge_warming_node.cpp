// EdgeWarmingNode: pre-warms HTTP services with bursts of GET requests, at
// most `concurrency` of one URL in flight, and reports answers and
// latencies. Its URLs come from workflow data, so every request passes the
// library's outbound address guard.
#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/async/join_all.hpp"
#include "base/async/shared_runtime.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/common/item_tasks.hpp"
#include "nodes/common/node_helpers.hpp"
#include "nodes/common/outbound_policy.hpp"
#include "nodes/edge/edge_nodes.hpp"
#include "nodes/edge/edge_support.hpp"

namespace vantiro::nodes {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;
namespace net = base::http;

constexpr std::string_view kTypeName = "EdgeWarmingNode";
// The most warm-up requests one URL may be sent in one execution.
constexpr std::int64_t kMaxRequests = 10'000;

// The port list marks just `operation` as required. Which of `url` and `urls` is needed depends on
// the operation, so execute checks that itself.
std::vector<core::ParamDef> inputs() {
    return {port("operation", ParamType::of(ParamKind::String), true, {}, "Operation: warm, check, batch"),
            port("url", ParamType::of(ParamKind::String), false, {}, "URL to warm up"),
            port("urls", ParamType::array_of(ParamKind::String), false, {}, "URLs for batch warm-up"),
            port("requests", ParamType::of(ParamKind::Integer), false, {}, "Number of warm-up requests to send")};
}
std::vector<core::ParamDef> outputs() {
    return {port("results", ParamType::array_of(ParamKind::Object), false, {}, "Warm-up results per endpoint"),
            port("total_time_ms", ParamType::of(ParamKind::Float), false, {}, "Total warm-up time in milliseconds"),
            port("success_count", ParamType::of(ParamKind::Integer), false, {}, "Number of successful requests"),
            port("failure_count", ParamType::of(ParamKind::Integer), false, {}, "Number of failed requests"),
            port("message", ParamType::of(ParamKind::String), false, {}, "Result message")};
}
// A shorter port list than inputs() and outputs() give: `requests`, `total_time_ms`,
// `failure_count` and `message` are left out here. The lists are written separately, so a renamed
// port has to be changed in both.
core::NodeMetadata type_metadata() {
    const auto text = ParamType::of(ParamKind::String);
    return core::nodes::make_metadata(
        kTypeName, "Pre-warm services via concurrent HTTP requests", "edge",
        {port("operation", text, true), port("url", text), port("urls", ParamType::array_of(ParamKind::String))},
        {port("results", ParamType::array_of(ParamKind::Object)), port("success_count", ParamType::of(ParamKind::Integer))},
        {"warming", "cache", "edge"});
}

using edge::put;

// One request task that may not end abnormally: nothing when it did.
boost::asio::awaitable<std::optional<WarmProbe>> guarded_probe(std::string url, std::shared_ptr<net::HttpClient> client,
                                                               PermitPool permits) {
    // Stays empty when the task throws a std::exception, and warm_endpoint then counts a failure.
    // Catching here keeps one broken request from ending the whole burst. The URL, client and
    // permits are parameters by value, so the coroutine frame keeps them alive while it is
    // suspended.
    std::optional<WarmProbe> out;
    try {
        auto task = warm_request_task(std::move(url), std::move(client), std::move(permits));
        out = co_await std::move(task);
    } catch (const std::exception&) {
    }
    co_return out;
}

// Reads a count back out of a warm_endpoint record. The record for a client that could not be
// built has no counts, so both read as 0 from it.
std::int64_t int_member(const ValueMap& record, std::string_view key) {
    const Value* v = record.find(key);
    return v != nullptr && v->is_int() ? v->as_int() : 0;
}

// The node holds its two settings and nothing that changes between executions. execute checks the
// inputs and shapes the outputs; warm_endpoint does the sending for one URL and hands back a
// record, which execute reads for its totals before moving it into `results`.
class EdgeWarmingNode final : public core::nodes::PortedNode {
public:
    EdgeWarmingNode(std::int64_t concurrency, std::int64_t timeout_seconds)
        : PortedNode(inputs(), outputs()), concurrency_(concurrency), timeout_seconds_(timeout_seconds) {}
    std::string_view type_name() const override { return kTypeName; }

    // Errors are returned for bad inputs alone; what goes wrong while warming a URL ends up as
    // data in its record. All three operations go through warm_endpoint: `warm` with `requests`,
    // `check` with 1, and `batch` once per URL.
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        auto op_read = get_required_string(in, "operation");
        if (!op_read) co_return base::unexpected(std::move(op_read.error()));
        const std::string op = std::move(*op_read);
        // A missing or non-integer `requests` counts as 3.
        const std::int64_t requests = edge::int_or(in, "requests", 3);
        if (op != "warm" && op != "check" && op != "batch") {
            co_return base::unexpected(edge::unknown_operation("warm, check, batch", op));
        }
        // `check` sends one request whatever `requests` says, so its value is not tested there.
        // For the others the range matters to warm_endpoint, which casts the count to an unsigned
        // size for reserve: -1 would become a huge number. 0 is allowed and sends nothing.
        if (op != "check" && (requests < 0 || requests > kMaxRequests)) {
            co_return base::unexpected(NodeError::invalid_input(
                "requests", fmt::format("an integer in 0..={}", kMaxRequests), std::to_string(requests)));
        }
        ValueMap out;
        if (op == "warm" || op == "check") {
            auto url = get_required_string(in, "url");
            if (!url) co_return base::unexpected(std::move(url.error()));
            auto warming = warm_endpoint(*url, op == "warm" ? requests : 1);
            ValueMap record = co_await std::move(warming);
            if (op == "warm") {
                // The record has no `total_time_ms` when the client could not be built; the output
                // is then 0.0 so that the port is still set.
                const Value* total = record.find("total_time_ms");
                put(out, "total_time_ms", Value(total != nullptr && total->is_float() ? total->as_float() : 0.0));
                put(out, "success_count", Value(int_member(record, "success_count")));
                put(out, "failure_count", Value(int_member(record, "failure_count")));
                put(out, "message", Value(fmt::format("Warmed {} with {} requests", *url, requests)));
            } else {
                // With a single request the record's `success` is the outcome of that request. A
                // client that could not be built also gives false, so `check` then reports one
                // failure and "is not responsive".
                const Value* s = record.find("success");
                const bool answered = s != nullptr && s->is_bool() && s->as_bool();
                put(out, "success_count", Value(answered ? 1 : 0));
                put(out, "failure_count", Value(answered ? 0 : 1));
                put(out, "message",
                    Value(answered ? fmt::format("{} is responsive", *url) : fmt::format("{} is not responsive", *url)));
            }
            // A list of one record gives `results` the same shape as for `batch`. The record is
            // moved here, so the reads from it have to come before.
            ValueArray results;
            results.emplace_back(std::move(record));
            put(out, "results", Value(std::move(results)));
            co_return out;
        }
        const Value* urls = in.find("urls");
        if (urls == nullptr) co_return base::unexpected(NodeError::missing_input("urls"));
        if (!urls->is_array()) {
            co_return base::unexpected(NodeError::invalid_input("urls", "array of strings", value_debug_text(*urls)));
        }
        std::vector<std::string> targets;
        // Elements that are not strings are skipped: ["a", 5, "b"] leaves two targets, and the
        // message says 2 endpoints. An empty array is no error and gives empty results with zero
        // counts.
        for (const Value& e : urls->as_array()) {
            if (e.is_string()) targets.emplace_back(e.as_string());
        }
        const auto start = std::chrono::steady_clock::now();
        std::int64_t successes = 0;
        std::int64_t failures = 0;
        ValueArray results;
        // One URL is finished before the next begins, so the bursts do not overlap and the
        // concurrency limit holds for the batch as a whole. `total_time_ms` therefore covers the
        // bursts in sequence.
        for (const std::string& url : targets) {
            auto warming = warm_endpoint(url, requests);
            ValueMap record = co_await std::move(warming);
            // Both counts are taken before the record is moved into `results`.
            successes += int_member(record, "success_count");
            failures += int_member(record, "failure_count");
            results.emplace_back(std::move(record));
        }
        put(out, "results", Value(std::move(results)));
        put(out, "total_time_ms", Value(duration_ms(std::chrono::steady_clock::now() - start)));
        put(out, "success_count", Value(successes));
        put(out, "failure_count", Value(failures));
        put(out, "message", Value(fmt::format("Warmed {} endpoints", targets.size())));
        co_return out;
    }

private:
    // Runs once per warm_endpoint call. The outbound policy is fetched first and a failure there
    // ends the build, so no client comes from here without a policy. Failures of the steps are
    // reduced to their text, which warm_endpoint puts into the record.
    base::Result<std::shared_ptr<net::HttpClient>, std::string> build_client() const {
        auto policy = outbound_policy();
        if (!policy) return base::unexpected(std::move(policy.error()));
        auto runtime = async::infra_shared_runtime();
        if (!runtime) return base::unexpected(runtime.error().message);
        net::HttpClientOptions options;
        // The factory limits the setting to 1..86400 seconds, so the product is at most 86400000
        // ms and cannot overflow.
        options.timeout = std::chrono::milliseconds(timeout_seconds_ * 1000);
        // Connecting may not take longer than the whole request is allowed: a time-out of 1 s
        // lowers a longer connect default to 1 s.
        options.connect_timeout = std::min(options.connect_timeout, options.timeout);
        options.policy = std::move(*policy);
        auto client = net::HttpClient::create(std::move(*runtime), std::move(options));
        if (!client) return base::unexpected(std::move(client.error()));
        return std::move(*client);
    }

    // Sends `n` requests to one URL and sums up the outcome. `n` must not be negative; execute
    // sees to that.
    boost::asio::awaitable<ValueMap> warm_endpoint(std::string url, std::int64_t n) const {
        ValueMap record;
        put(record, "url", Value(url));
        auto client = build_client();
        // A failed build is recorded instead of returned as an error, so a batch goes on with its
        // remaining URLs.
        if (!client) {
            put(record, "success", Value(false));
            put(record, "error", Value(fmt::format("failed to build client: {}", client.error())));
            put(record, "latency_ms", Value(0));
            co_return record;
        }
        const auto start = std::chrono::steady_clock::now();
        // One pool of permits per call, shared by the tasks through the pointer. With a
        // concurrency of 5 and 12 requests, 12 tasks exist at once but share 5 permits.
        auto permits = std::make_shared<async::Semaphore>(static_cast<std::size_t>(concurrency_));
        std::vector<boost::asio::awaitable<std::optional<WarmProbe>>> tasks;
        tasks.reserve(static_cast<std::size_t>(n));
        // An asio awaitable does not run until it is awaited, so this loop sends nothing yet; the
        // requests begin under join_all.
        for (std::int64_t i = 0; i < n; ++i) tasks.push_back(guarded_probe(url, *client, permits));
        auto joining = async::join_all(std::move(tasks));
        std::vector<std::optional<WarmProbe>> probes = co_await std::move(joining);
        std::int64_t successes = 0;
        std::int64_t failures = 0;
        double latency_sum = 0.0;
        for (const auto& p : probes) {
            // A task that ended abnormally has no latency to add, but it still raises the failure
            // count and so the divisor of the average.
            if (!p) {
                ++failures;
                continue;
            }
            ++(p->success ? successes : failures);
            latency_sum += p->latency_ms;
        }
        const std::int64_t counted = successes + failures;
        // Without the zero test, 0 requests would give 0.0 / 0.0, which is NaN. Two probes of 100
        // and 200 ms average 150.
        const double avg = counted == 0 ? 0.0 : latency_sum / static_cast<double>(counted);
        put(record, "requests", Value(n));
        put(record, "success_count", Value(successes));
        put(record, "failure_count", Value(failures));
        // A NaN or infinite average is replaced by a default Value, which keeps non-finite numbers
        // out of the record.
        put(record, "avg_latency_ms", std::isfinite(avg) ? Value(avg) : Value());
        put(record, "total_time_ms", Value(duration_ms(std::chrono::steady_clock::now() - start)));
        // True when no request failed, which includes a burst of 0 requests.
        put(record, "success", Value(failures == 0));
        co_return record;
    }

    // Permits per burst, 1 to 10000 as checked by the factory.
    std::int64_t concurrency_;
    std::int64_t timeout_seconds_;
};

// Checks the settings before a node exists; the node's constructor takes them as they come and
// relies on this.
class EdgeWarmingFactory final : public core::nodes::MetadataFactory {
public:
    EdgeWarmingFactory() : MetadataFactory(type_metadata()) {}
    core::CreateResult create(ValueMap config) const override {
        // A setting of the wrong type is treated like a missing one: the text "8" gives 5 here,
        // and likewise 10 for the time-out. The range checks below see the value after that
        // fallback.
        const std::int64_t concurrency = edge::int_or(config, "concurrency", 5);
        const std::int64_t timeout = edge::int_or(config, "timeout_seconds", 10);
        // A pool without permits would never let a request start.
        if (concurrency < 1 || concurrency > kMaxRequests) {
            return base::unexpected(NodeError::invalid_input(
                "concurrency", fmt::format("an integer in 1..={}", kMaxRequests), std::to_string(concurrency)));
        }
        // A time-out of 0 would mean none at all to the client.
        if (timeout < 1 || timeout > 86'400) {
            return base::unexpected(
                NodeError::invalid_input("timeout_seconds", "an integer in 1..=86400", std::to_string(timeout)));
        }
        return core::NodePtr(std::make_unique<EdgeWarmingNode>(concurrency, timeout));
    }
};

}  // namespace

std::unique_ptr<core::NodeFactory> make_edge_warming_factory() { return std::make_unique<EdgeWarmingFactory>(); }

}  // namespace vantiro::nodes
