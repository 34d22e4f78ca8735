// HTTPBatchNode: many HTTP requests with bounded concurrency; one result
// object per request, in the order of the list.
#include <atomic>
#include <chrono>

#include "base/async/join_all.hpp"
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

// Shared by type_name() and the metadata, which keeps the two names equal.
constexpr std::string_view kTypeName = "HTTPBatchNode";
// The keys the factory reads from the configuration.
constexpr std::string_view kConfigurationKeys[] = {"max_concurrent", "error_mode", "timeout_ms"};

std::vector<core::ParamDef> inputs() {
    return {port("requests", ParamType::array_of(ParamKind::Object), true, {},
                 "Array of request objects with url, method, headers, body, id")};
}
std::vector<core::ParamDef> outputs() {
    return {port("results", ParamType::array_of(ParamKind::Object), false, {},
                 "Array of result objects with id, status_code, body, elapsed_ms, error"),
            port("success_count", ParamType::of(ParamKind::Integer), false, {}, "Number of successful requests"),
            port("error_count", ParamType::of(ParamKind::Integer), false, {}, "Number of failed requests"),
            port("total_elapsed_ms", ParamType::of(ParamKind::Integer), false, {},
                 "Total batch execution time in milliseconds")};
}
std::vector<core::ParamDef> metadata_inputs() {
    return {port("requests", ParamType::array_of(ParamKind::Object), true, {}, "Array of request objects")};
}
// Starts from outputs() and replaces two descriptions by index, so it depends on the order there:
// 0 is results and 3 is total_elapsed_ms. Reordering outputs() means changing these indexes too.
std::vector<core::ParamDef> metadata_outputs() {
    auto out = outputs();
    out[0].description = "Array of result objects";
    out[3].description = "Total batch execution time in ms";
    return out;
}

// The names of a result object's members, made once: a copy of one costs
// no allocation.
struct ResultNames {
    core::SharedText id{"id"}, error{"error"}, status_code{"status_code"}, body{"body"}, elapsed_ms{"elapsed_ms"};
};
// A function-local static is built on the first call, once even if several threads arrive
// together, and is only read afterwards.
const ResultNames& names() {
    static const ResultNames n;
    return n;
}

// The shape of every failed result: id, error and elapsed_ms, with no status_code or body. The
// `error` member is what execute() looks for, both to stop a fail-fast batch and to count
// failures.
ValueMap failure(std::string id, std::string error, std::int64_t elapsed) {
    ValueMap r;
    r.reserve(3);
    r.insert_or_assign(names().id, Value(std::move(id)));
    r.insert_or_assign(names().error, Value(std::move(error)));
    r.insert_or_assign(names().elapsed_ms, Value(elapsed));
    return r;
}

// One request of the batch; always a result object.
boost::asio::awaitable<ValueMap> run_one(net::HttpClient& client, const ValueMap& request) {
    // Timing starts before the checks, so a request refused without being sent also reports its
    // own elapsed time.
    const auto start = std::chrono::steady_clock::now();
    std::string id;
    // A missing or non-text id leaves an empty string, which is still written to the result.
    if (const Value* v = request.find("id"); v && v->is_string()) id = std::string(v->as_string());
    const Value* url = request.find("url");
    if (url == nullptr || !url->is_string()) co_return failure(std::move(id), "missing url", elapsed_ms(start));
    std::string method = "GET";
    // Case does not matter: "post" becomes POST. A missing or non-text method leaves GET.
    if (const Value* v = request.find("method"); v && v->is_string()) method = unicode_upper(v->as_string());
    if (!is_standard_method(method)) {
        co_return failure(std::move(id), "unsupported method: " + method, elapsed_ms(start));
    }
    net::HttpRequest req;
    req.method = method;
    req.url = std::string(url->as_string());
    // Headers that are not an object are ignored, while an object that cannot be turned into
    // headers fails this request alone.
    if (const Value* h = request.find("headers"); h && h->is_object()) {
        auto headers = build_header_map(h->as_object());
        if (!headers) {
            co_return failure(std::move(id), "invalid headers: " + headers.error().to_string(), elapsed_ms(start));
        }
        req.headers = std::move(*headers);
    }
    if (const Value* b = request.find("body")) {
        bool is_json = false;
        req.body = request_body(*b, is_json);
        // Runs after the headers are in place, so a content type given by the caller is kept and
        // the default is added only for a JSON body without one.
        if (is_json && !has_header(req.headers, "content-type")) req.headers.emplace_back("content-type", "application/json");
    }
    auto sent = co_await client.send(std::move(req));
    if (!sent) {
        // Separates a reply whose body could not be read from a request that failed otherwise; the
        // two get different error texts.
        if (auto body_error = body_read_failure(sent.error())) {
            co_return failure(std::move(id), "response parse error: " + body_error->to_string(), elapsed_ms(start));
        }
        co_return failure(std::move(id), "request failed: " + sent.error().message, elapsed_ms(start));
    }
    ResponseValues values = read_http_response(std::move(*sent));
    // A result built here has no `error` member whatever the status, so a 404 reply counts as a
    // success with status_code 404.
    ValueMap r;
    r.reserve(4);
    r.insert_or_assign(names().id, Value(std::move(id)));
    r.insert_or_assign(names().status_code, Value(values.status));
    r.insert_or_assign(names().body, std::move(values.body));
    r.insert_or_assign(names().elapsed_ms, Value(elapsed_ms(start)));
    co_return r;
}

// Holds the batch settings and one client that all workers of a run use together. The per-run
// state lives in execute()'s frame.
class HttpBatchNode final : public core::nodes::PortedNode {
public:
    // `max_concurrent` must be at least 1, which the factory checks. With 0 no worker would start
    // and the results would stay empty maps.
    HttpBatchNode(std::int64_t max_concurrent, bool collect_all, std::shared_ptr<net::HttpClient> client)
        : PortedNode(inputs(), outputs(), kConfigurationKeys),
          max_concurrent_(max_concurrent),
          collect_all_(collect_all),
          client_(std::move(client)) {}
    std::string_view type_name() const override { return kTypeName; }

    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        const Value* requests_value = in.find("requests");
        if (requests_value == nullptr) co_return base::unexpected(NodeError::missing_input("requests"));
        if (!requests_value->is_array()) {
            co_return base::unexpected(
                NodeError::invalid_input("requests", "array of request objects", "non-array value"));
        }
        // Refers into `in`, which the coroutine owns, so the workers can use it until they have
        // all been joined.
        const ValueArray& requests = requests_value->as_array();
        const auto start = std::chrono::steady_clock::now();
        const std::size_t n = requests.size();
        // Sized up front so that each worker writes to the slot of its own index. The vector never
        // grows while they run, and results keep list order however the requests finish.
        std::vector<ValueMap> results(n);
        // Workers take the requests in list order, so at most max_concurrent
        // are in flight; after a failure in fail-fast mode, requests not yet
        // started are answered "cancelled" without being sent.
        auto next = std::make_shared<std::atomic<std::size_t>>(0);
        auto stop = std::make_shared<std::atomic<bool>>(false);
        const ValueMap empty;
        // The closure captures by reference, and the coroutines it makes refer back to it. Both it
        // and the locals above must outlive them, which holds because join_all is awaited before
        // this scope ends.
        const auto worker = [&]() -> boost::asio::awaitable<void> {
            for (;;) {
                // fetch_add gives each index to one worker. With five requests and two workers, 0
                // and 1 start first and whichever ends sooner takes 2. Every worker takes one
                // index past the end before it returns.
                const std::size_t i = next->fetch_add(1);
                if (i >= n) co_return;
                // An entry that is not an object is treated as an empty request, so it yields a
                // "missing url" result and does not fail the batch.
                const ValueMap& request = requests[i].is_object() ? requests[i].as_object() : empty;
                if (stop->load()) {
                    std::string id;
                    if (const Value* v = request.find("id"); v && v->is_string()) id = std::string(v->as_string());
                    results[i] = failure(std::move(id), "cancelled", 0);
                    // Goes on claiming indexes instead of returning, so every remaining slot gets
                    // a result.
                    continue;
                }
                results[i] = co_await run_one(*client_, request);
                // Checked after the request ends, so requests already in flight run to completion
                // and keep their real results.
                if (!collect_all_ && results[i].contains("error")) stop->store(true);
            }
        };
        // No more workers than requests: three requests with a limit of 10 make three workers, and
        // an empty list makes none.
        const std::size_t workers = std::min<std::size_t>(n, static_cast<std::size_t>(max_concurrent_));
        std::vector<boost::asio::awaitable<void>> legs;
        legs.reserve(workers);
        for (std::size_t w = 0; w < workers; ++w) legs.push_back(worker());
        co_await async::join_all(std::move(legs));

        ValueArray out;
        out.reserve(n);
        std::int64_t errors = 0;
        for (auto& r : results) {
            // Must be read before the move on the next line. Cancelled requests count as errors
            // too: with one worker and four requests of which the second fails in fail-fast mode,
            // the counts are 1 success and 3 errors.
            if (r.contains("error")) ++errors;
            out.emplace_back(std::move(r));
        }
        ValueMap result;
        result.insert_or_assign(std::string_view("results"), Value(std::move(out)));
        result.insert_or_assign(std::string_view("success_count"), Value(static_cast<std::int64_t>(n) - errors));
        result.insert_or_assign(std::string_view("error_count"), Value(errors));
        // Measured over the whole run, so with overlapping requests it can be less than the sum of
        // their own times.
        result.insert_or_assign(std::string_view("total_elapsed_ms"), Value(elapsed_ms(start)));
        co_return result;
    }

private:
    std::int64_t max_concurrent_;
    bool collect_all_;
    std::shared_ptr<net::HttpClient> client_;
};

// Checks the configuration and builds the client, so a node that exists has a usable limit.
class HttpBatchFactory final : public core::nodes::MetadataFactory {
public:
    HttpBatchFactory()
        : MetadataFactory(core::nodes::make_metadata(
              kTypeName, "Parallel HTTP request execution with concurrency control and error modes", "http",
              metadata_inputs(), metadata_outputs(), {"http", "batch", "parallel", "concurrency"})) {}

    core::CreateResult create(ValueMap config) const override {
        std::int64_t max_concurrent = 10;
        if (auto v = get_optional_integer(config, "max_concurrent")) max_concurrent = *v;
        // No request could ever start without a permit.
        if (max_concurrent < 1) {
            return base::unexpected(NodeError::invalid_input("max_concurrent", "integer of at least 1",
                                                             std::to_string(max_concurrent)));
        }
        bool collect_all = true;
        if (auto mode = get_optional_string(config, "error_mode")) {
            const std::string m = unicode_lower(*mode);
            // Both spellings are matched without regard to case, so "Fail_Fast" works. Any other
            // text, like no setting at all, means every request is run.
            collect_all = !(m == "fail_fast" || m == "failfast");
        }
        std::uint64_t timeout_ms = 30'000;
        if (auto v = get_optional_integer(config, "timeout_ms")) timeout_ms = static_cast<std::uint64_t>(*v);
        // One client per node, shared by its workers and its runs; a failure to build it is
        // returned unchanged.
        auto client = build_http_client(timeout_ms, true, false);
        if (!client) return base::unexpected(std::move(client.error()));
        return core::NodePtr(std::make_unique<HttpBatchNode>(max_concurrent, collect_all, std::move(*client)));
    }
};

}  // namespace

// The way in from other files, since the factory class itself has internal linkage.
std::unique_ptr<core::NodeFactory> make_http_batch_factory() { return std::make_unique<HttpBatchFactory>(); }

}  // namespace vantiro::nodes
