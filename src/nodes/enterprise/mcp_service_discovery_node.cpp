// MCPServiceDiscoveryNode: registers MCP services with a name, an endpoint
// and capabilities, removes them, lists them, discovers them by capability
// and health, and records health reports made by its caller (it probes
// nothing itself).
#include <algorithm>

#include <fmt/format.h>

#include "base/hash/hash.hpp"
#include "core/node_api/execution_context.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/enterprise/enterprise_helpers.hpp"
#include "nodes/enterprise/enterprise_nodes.hpp"
#include "nodes/enterprise/mcp_registry.hpp"
#include "nodes/transaction/transaction_inputs.hpp"

namespace vantiro::nodes::enterprise {

// Keeps one process-wide table of service records and exposes it through a node whose single
// input, operation, picks what is done to it. A call flows from the node's execute into run, which
// reads the inputs into plain values, then enters one branch that changes or reads the table and
// shapes its answer with output. Nodes hold no state of their own, so a service registered through
// one node is seen by the others. Registering hands out the id that health_check and deregister
// later need, so it has to come first.
McpServiceRegistry& mcp_service_registry() {
    // A function-local static is built on the first call, so callers need not care about
    // initialization order between source files. The predicate answers false for each record, so
    // none is given up to make room.
    static McpServiceRegistry registry("MCP service registry", TableLimits{},
                                       [](const McpServiceRecord&) { return false; });
    return registry;
}

namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

// Only operation is required at the port level. What else is needed depends on the operation, so
// run checks the rest itself.
std::vector<core::ParamDef> inputs() {
    return {
        port("operation", ParamType::of(ParamKind::String), true, {},
             "Operation: register, deregister, discover, list, health_check"),
        port("service_name", ParamType::of(ParamKind::String), false, {}, "Human-readable service name"),
        port("service_endpoint", ParamType::of(ParamKind::String), false, {}, "Endpoint URL or address"),
        port("capabilities", ParamType::array_of(ParamKind::String), false, {}, "Service capabilities"),
        port("metadata", ParamType::of(ParamKind::Object), false, {}, "Additional metadata"),
        port("filter", ParamType::of(ParamKind::Object), false, {}, "Discovery filter criteria"),
        port("service_id", ParamType::of(ParamKind::String), false, {}, "Service ID for targeted operations"),
    };
}

std::vector<core::ParamDef> outputs() {
    return {
        port("registered", ParamType::of(ParamKind::Bool), false, {}, "Whether registration succeeded"),
        port("service_id", ParamType::of(ParamKind::String), false, {}, "Service identifier"),
        port("services", ParamType::array_of(ParamKind::Object), false, {}, "List of matching services"),
        port("best_match", ParamType::of(ParamKind::Object), false, {}, "Best matching service"),
    };
}

// An absent key, a non-string and an empty string all come back as nullopt, so callers test for
// one case only. A string of blanks counts as given.
std::optional<std::string> text_input(const ValueMap& in, std::string_view key) {
    const Value* v = in.find(key);
    if (v == nullptr || !v->is_string() || v->as_string().empty()) return std::nullopt;
    return std::string(v->as_string());
}

// Builds the public view of a record, leaving out last_health_check as well as the metadata. list
// asks for the registration time, discover does not.
Value describe(const McpServiceRecord& r, bool with_time) {
    ValueMap m;
    m.insert_or_assign("service_id", Value(r.id));
    m.insert_or_assign("service_name", Value(r.name));
    m.insert_or_assign("service_endpoint", Value(r.endpoint));
    ValueArray caps;
    for (const auto& c : r.capabilities) caps.emplace_back(c);
    m.insert_or_assign("capabilities", Value(std::move(caps)));
    m.insert_or_assign("healthy", Value(r.healthy));
    if (with_time) {
        // Value takes a signed integer, so the unsigned time is capped first: a stored 2^63
        // becomes INT64_MAX instead of turning negative.
        m.insert_or_assign("registered_at",
                           Value(static_cast<std::int64_t>(std::min<std::uint64_t>(r.registered_at, INT64_MAX))));
    }
    return Value(std::move(m));
}

// Fills all four output ports on each successful path, so a consumer finds every key even when the
// operation has nothing to say about it. The defaults are an empty list and a null best match.
ValueMap output(bool registered, std::string service_id, ValueArray services = {}, Value best = {}) {
    ValueMap out;
    out.insert_or_assign("registered", Value(registered));
    out.insert_or_assign("service_id", Value(std::move(service_id)));
    out.insert_or_assign("services", Value(std::move(services)));
    out.insert_or_assign("best_match", std::move(best));
    return out;
}

// A filter that is not an object behaves like one without the key. The returned pointer refers
// into the object passed in, so that object must outlive its use.
const Value* member(const Value& object, std::string_view key) {
    return object.is_object() ? object.as_object().find(key) : nullptr;
}

NodeOutcome<ValueMap> run(const ValueMap& in) {
    const Value* op_value = in.find("operation");
    if (op_value == nullptr || !op_value->is_string()) return base::unexpected(NodeError::missing_input("operation"));
    // The operation is matched exactly, with no case folding: "List" ends in the invalid-input
    // error at the bottom.
    const std::string op(op_value->as_string());
    const auto id = text_input(in, "service_id");
    const auto name = text_input(in, "service_name");
    const auto endpoint = text_input(in, "service_endpoint");
    std::vector<std::string> capabilities;
    if (const Value* caps = in.find("capabilities"); caps && caps->is_array()) {
        for (const Value& c : caps->as_array()) {
            // Elements that are not strings are dropped without an error, and duplicates stay:
            // ["search", 7, "search"] is kept as two entries.
            if (c.is_string()) capabilities.emplace_back(c.as_string());
        }
    }
    const Value* metadata_value = in.find("metadata");
    const Value metadata = metadata_value ? transaction::json_round_trip(*metadata_value) : Value(ValueMap{});
    const Value* filter_value = in.find("filter");
    const Value filter = filter_value ? transaction::json_round_trip(*filter_value) : Value(ValueMap{});

    // Everything above only reads inputs, so a call that fails up to here has left the registry
    // untouched.
    auto& registry = mcp_service_registry();
    if (op == "register") {
        if (!name) return base::unexpected(NodeError::missing_input("service_name"));
        if (!endpoint) return base::unexpected(NodeError::missing_input("service_endpoint"));
        const std::uint64_t now = unix_now_secs();
        // The id is freshly generated and any service_id input is ignored, so registering the same
        // name and endpoint twice gives two separate records. A new service counts as healthy,
        // with its registration time as its first health check.
        McpServiceRecord r{base::Uuid::v4().to_string(), *name, *endpoint, std::move(capabilities), metadata, now, now,
                           true};
        // The id is copied out before the record is moved into the table, because it is needed
        // both as the key and in the answer afterwards.
        const std::string key = r.id;
        auto put = registry.put(key, std::move(r));
        if (!put) return base::unexpected(std::move(put.error()));
        return output(true, key);
    }
    if (op == "deregister") {
        if (!id) return base::unexpected(NodeError::missing_input("service_id"));
        return output(!registry.erase(*id), *id);
    }
    if (op == "health_check") {
        if (!id) return base::unexpected(NodeError::missing_input("service_id"));
        const Value* healthy = member(filter, "healthy");
        // The reported state travels in filter.healthy. Without a boolean there, the report counts
        // as healthy, so {"healthy": false} is needed to mark a service down.
        const bool state = healthy && healthy->is_bool() ? healthy->as_bool() : true;
        const bool found = registry
                               .update(*id,
                                       [&](McpServiceRecord& r) {
                                           r.healthy = state;
                                           r.last_health_check = unix_now_secs();
                                           return true;
                                       })
                               .has_value();
        // An empty result from update means no record has this id, which is an error here; a
        // report never creates a record.
        if (!found) return base::unexpected(NodeError::execution_failed(fmt::format("service not found: {}", *id)));
        return output(true, *id);
    }
    if (op == "list") {
        ValueArray services;
        for (const auto& r : registry.snapshot()) services.push_back(describe(r, true));
        return output(false, "", std::move(services));
    }
    // With A healthy [search], B unhealthy [search, chat] and C healthy [chat], the filter
    // {"capability": "search"} gives A alone; adding "healthy_only": false gives A and B.
    if (op == "discover") {
        const Value* cap = member(filter, "capability");
        // An empty capability switches the capability test off, so a missing or non-string one
        // matches each service.
        const std::string capability = cap && cap->is_string() ? std::string(cap->as_string()) : "";
        const Value* only = member(filter, "healthy_only");
        const bool healthy_only = only && only->is_bool() ? only->as_bool() : true;
        ValueArray services;
        for (const auto& r : registry.snapshot()) {
            if (healthy_only && !r.healthy) continue;
            if (!capability.empty() &&
                std::find(r.capabilities.begin(), r.capabilities.end(), capability) == r.capabilities.end()) {
                continue;
            }
            services.push_back(describe(r, false));
        }
        // The best match is simply the first service that passed, with no ranking behind it, and
        // null when none did. It is copied before the list is moved into the output.
        Value best = services.empty() ? Value() : services.front();
        return output(false, "", std::move(services), std::move(best));
    }
    return base::unexpected(
        NodeError::invalid_input("operation", "register, deregister, discover, list, or health_check", op));
}

class DiscoveryNode final : public core::nodes::PortedNode {
public:
    DiscoveryNode() : PortedNode(inputs(), outputs()) {}
    std::string_view type_name() const override { return "MCPServiceDiscoveryNode"; }
    // The work runs to its end without suspending. The inputs are taken by value, so they live in
    // the coroutine frame while run refers to them.
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override { co_return run(in); }
};

class DiscoveryFactory final : public core::nodes::MetadataFactory {
public:
    // The ports come from the same functions the node uses, so the two cannot drift apart. The
    // type name is spelled out both here and in type_name, so change them together.
    DiscoveryFactory()
        : MetadataFactory(core::nodes::make_metadata(
              "MCPServiceDiscoveryNode", "Service registry with capability-based discovery and health checking",
              "enterprise", core::nodes::without_descriptions(inputs()), core::nodes::without_descriptions(outputs()),
              {"enterprise", "mcp", "discovery", "service-registry"})) {}
    // The configuration is ignored, so the nodes made here are interchangeable.
    core::CreateResult create(ValueMap /*config*/) const override {
        return core::NodePtr(std::make_unique<DiscoveryNode>());
    }
};

}  // namespace

// The factory class is local to this source file, so other code can obtain one only through this
// function.
std::unique_ptr<core::NodeFactory> make_mcp_service_discovery_factory() {
    return std::make_unique<DiscoveryFactory>();
}

void register_mcp_service_discovery(core::NodeRegistry& registry) {
    (void)registry.register_factory(make_mcp_service_discovery_factory());
}

}  // namespace vantiro::nodes::enterprise
