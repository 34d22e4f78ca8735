// EnterpriseMCPExecutorNode: calls one tool of a service in the process-wide
// MCP service registry and, when that fails and failover is on, tries every
// other healthy service sharing a capability with it, one after the other.
//
// Endpoints come from the registry, which workflow input fills, so they are
// not trusted: a stdio endpoint (a program started on this machine) runs
// only when it stands exactly in the node's configured `stdio_allow_list`
// (none by default), and an HTTP endpoint connects only to addresses the
// node library's outbound allow-list permits. Each attempt owns its
// connection; a stdio child is ended and reaped when its attempt ends.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/async/shared_runtime.hpp"
#include "base/json/codec.hpp"
#include "core/node_api/execution_context.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "core/value_json.hpp"
#include "mcp/executor_client.hpp"
#include "nodes/common/node_helpers.hpp"
#include "nodes/common/outbound_policy.hpp"
#include "nodes/enterprise/enterprise_nodes.hpp"
#include "nodes/enterprise/mcp_registry.hpp"

namespace vantiro::nodes::enterprise {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

// The configuration keys handed to the base class; create reads these same names. The first two
// are also input ports, whereas stdio_allow_list is not, so a workflow input cannot extend that
// list.
constexpr std::string_view kConfigurationKeys[] = {"timeout_seconds", "retry_on_failure", "stdio_allow_list"};

std::vector<core::ParamDef> inputs() {
    return {
        port("service_id", ParamType::of(ParamKind::String), true, {}, "Target service ID"),
        port("tool_name", ParamType::of(ParamKind::String), true, {}, "Name of the tool to execute"),
        port("tool_args", ParamType::of(ParamKind::Object), false, {}, "Arguments for the tool"),
        port("timeout_seconds", ParamType::of(ParamKind::Integer), false, {}, "Timeout in seconds (default: 30)"),
        port("retry_on_failure", ParamType::of(ParamKind::Bool), false, {}, "Whether to retry with failover"),
    };
}

std::vector<core::ParamDef> outputs() {
    return {
        port("result", ParamType::of(ParamKind::Object), false, {}, "Result from tool execution"),
        port("execution_time_ms", ParamType::of(ParamKind::Integer), false, {}, "Execution time in milliseconds"),
        port("service_used", ParamType::of(ParamKind::String), false, {}, "ID of the service that executed"),
        port("retried", ParamType::of(ParamKind::Bool), false, {}, "Whether failover was triggered"),
    };
}

// The registry as the MCP client sees it.
class RegistryDirectory final : public mcp::McpServiceDirectory {
public:
    // Copies the endpoint and health flag out of the registry, so the caller holds no reference
    // into it. An unknown id gives an empty result. The registry is consulted anew on each lookup,
    // and changes between two attempts are seen.
    std::optional<mcp::McpServiceRecord> lookup(std::string_view service_id) const override {
        return mcp_service_registry().read(std::string(service_id), [](const McpServiceRecord& r) {
            return mcp::McpServiceRecord{r.endpoint, r.healthy};
        });
    }
};

// The ids of the other healthy services sharing a capability with the
// failed one, in registry order.
std::vector<std::string> failover_candidates(const std::string& failed_id, const std::vector<std::string>& capabilities) {
    std::vector<std::string> out;
    for (const auto& r : mcp_service_registry().snapshot()) {
        if (r.id == failed_id || !r.healthy) continue;
        // One common capability is enough: a service with search and files can be replaced by one
        // with files alone. A service that lists none never matches.
        const bool shares = std::any_of(r.capabilities.begin(), r.capabilities.end(), [&](const std::string& c) {
            return std::find(capabilities.begin(), capabilities.end(), c) != capabilities.end();
        });
        if (shares) out.push_back(r.id);
    }
    return out;
}

// Converts by writing the value as JSON text and parsing it again, which bridges the two value
// types. Absent arguments become an empty object. If the text does not parse, a
// default-constructed JsonValue is passed on and no error is raised here.
mcp::JsonValue arguments_of(const Value* tool_args) {
    if (tool_args == nullptr) return mcp::make_object({});
    std::string text;
    core::write_value_json(text, *tool_args);
    auto parsed = mcp::parse_json(text);
    return parsed ? std::move(*parsed) : mcp::JsonValue();
}

// Uses the steady clock, so a change of the system time does not distort the figure. Part
// milliseconds are dropped: 1.9 ms is reported as 1.
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
    const auto d = std::chrono::steady_clock::now() - start;
    if (d.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// What a node keeps from its configuration. The HTTP policy is held as a Result, so a policy that
// could not be built does not stop the node from being created; the error surfaces when a tool is
// called.
struct Settings {
    std::int64_t timeout_seconds = 30;
    bool retry_on_failure = false;
    std::vector<std::string> stdio_allow_list;
    base::Result<base::http::AddressPolicy, std::string> http_policy = base::http::AddressPolicy{};
};

class McpExecutorNode final : public core::nodes::PortedNode {
public:
    explicit McpExecutorNode(Settings settings)
        : PortedNode(inputs(), outputs(), kConfigurationKeys), settings_(std::move(settings)) {}
    std::string_view type_name() const override { return "EnterpriseMCPExecutorNode"; }

    // Tries the requested service first and returns at the first success. The strings and
    // arguments live in this coroutine's frame, so the references passed to each awaited attempt
    // stay valid until it ends.
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        const Value* id_value = in.find("service_id");
        if (id_value == nullptr || !id_value->is_string()) co_return base::unexpected(NodeError::missing_input("service_id"));
        const Value* tool_value = in.find("tool_name");
        if (tool_value == nullptr || !tool_value->is_string()) {
            co_return base::unexpected(NodeError::missing_input("tool_name"));
        }
        const std::string service_id(id_value->as_string());
        const std::string tool_name(tool_value->as_string());
        const mcp::JsonValue arguments = arguments_of(in.find("tool_args"));
        const Value* timeout_value = in.find("timeout_seconds");
        // A value on the input port overrides the configured one, and an input of the wrong type
        // is treated as absent. The failover switch below follows the same rule.
        const std::int64_t timeout =
            timeout_value && timeout_value->is_int() ? timeout_value->as_int() : settings_.timeout_seconds;
        const Value* retry_value = in.find("retry_on_failure");
        const bool failover = retry_value && retry_value->is_bool() ? retry_value->as_bool() : settings_.retry_on_failure;

        // The clock starts once and is not reset between attempts, so the reported time includes
        // failed services tried before the one that answered.
        const auto start = std::chrono::steady_clock::now();
        auto first = co_await call_service_tool(service_id, tool_name, arguments, timeout);
        if (first) co_return outputs_of(std::move(*first), start, false);
        if (!failover) {
            co_return base::unexpected(
                NodeError::execution_failed(fmt::format("tool execution failed on {}: {}", service_id, first.error())));
        }
        std::vector<std::string> candidates;
        // Capabilities are read only after the first call has failed. A service that is unknown or
        // lists none yields no candidates, and the final error then speaks of 0 failover services.
        auto capabilities =
            mcp_service_registry().read(service_id, [](const McpServiceRecord& r) { return r.capabilities; });
        if (capabilities && !capabilities->empty()) candidates = failover_candidates(service_id, *capabilities);
        for (const auto& candidate : candidates) {
            // Each candidate gets the full timeout again, so with 30 seconds and three candidates
            // the limits add up to 120 seconds over four calls.
            auto attempt = co_await call_service_tool(candidate, tool_name, arguments, timeout);
            if (attempt) co_return outputs_of(std::move(*attempt), start, true);
        }
        // Reports the error of the requested service, which names the original cause. The
        // candidates' own errors are dropped and only their number is given.
        co_return base::unexpected(NodeError::execution_failed(fmt::format(
            "tool execution failed on {} and all {} failover services: {}", service_id, candidates.size(), first.error())));
    }

private:
    using Attempt = base::Result<std::pair<mcp::JsonValue, std::string>, std::string>;

    // Makes one attempt on one service. All failures come back as text and not as a NodeError, so
    // execute can decide between failing over and reporting.
    boost::asio::awaitable<Attempt> call_service_tool(const std::string& service_id, const std::string& tool_name,
                                                      const mcp::JsonValue& arguments, std::int64_t timeout) const {
        auto runtime = async::infra_shared_runtime();
        if (!runtime) co_return base::unexpected(fmt::format("tool call on {}: {}", service_id, runtime.error().message));
        // Tested before the endpoint is looked up, so an unusable HTTP policy fails stdio services
        // too.
        if (!settings_.http_policy) {
            co_return base::unexpected(fmt::format("tool call on {}: {}", service_id, settings_.http_policy.error()));
        }
        // The options are built afresh for each attempt because the call below takes them over,
        // while the settings must remain intact for the next one.
        mcp::ExecutorClientOptions options;
        options.stdio_allow_list = settings_.stdio_allow_list;
        options.http_policy = *settings_.http_policy;
        co_return co_await mcp::call_registered_tool(std::move(*runtime), RegistryDirectory{}, service_id, tool_name,
                                                     arguments, timeout, std::move(options));
    }

    // service_used is taken from the client's answer, not from the requested id. Retried is true
    // only when a candidate answered.
    static ValueMap outputs_of(std::pair<mcp::JsonValue, std::string> answer, std::chrono::steady_clock::time_point start,
                               bool retried) {
        ValueMap out;
        out.insert_or_assign("result", core::value_from_json_value(answer.first));
        out.insert_or_assign("execution_time_ms", Value(elapsed_ms(start)));
        out.insert_or_assign("service_used", Value(std::move(answer.second)));
        out.insert_or_assign("retried", Value(retried));
        return out;
    }

    // Set at construction and only read afterwards, as execute is const.
    Settings settings_;
};

class McpExecutorFactory final : public core::nodes::MetadataFactory {
public:
    McpExecutorFactory()
        : MetadataFactory(core::nodes::make_metadata(
              "EnterpriseMCPExecutorNode", "MCP tool execution with retry and failover to alternate services",
              "enterprise", core::nodes::without_descriptions(inputs()), core::nodes::without_descriptions(outputs()),
              {"enterprise", "mcp", "executor", "failover"})) {}

    // Starts from the defaults and overrides them with values of the right type. A wrongly typed
    // value is passed over without an error, so a timeout given as "60" leaves 30 seconds in
    // place.
    core::CreateResult create(ValueMap config) const override {
        Settings s;
        if (const Value* v = config.find("timeout_seconds"); v && v->is_int()) s.timeout_seconds = v->as_int();
        if (const Value* v = config.find("retry_on_failure"); v && v->is_bool()) s.retry_on_failure = v->as_bool();
        if (const Value* v = config.find("stdio_allow_list"); v && v->is_array()) {
            for (const Value& e : v->as_array()) {
                // Entries that are not Strings are skipped; the rest of the list still counts.
                if (e.is_string()) s.stdio_allow_list.emplace_back(e.as_string());
            }
        }
        // The outbound policy is taken when the node is created, and later calls of this node use
        // that stored result.
        s.http_policy = outbound_policy();
        return core::NodePtr(std::make_unique<McpExecutorNode>(std::move(s)));
    }
};

}  // namespace

std::unique_ptr<core::NodeFactory> make_mcp_executor_factory() { return std::make_unique<McpExecutorFactory>(); }

void register_mcp_executor(core::NodeRegistry& registry) {
    (void)registry.register_factory(make_mcp_executor_factory());
}

}  // namespace vantiro::nodes::enterprise
