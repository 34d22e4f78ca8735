// CloudNode: compute instances through a small REST interface (a cloud
// provider's API or any service offering the same paths); one request per
// execution, the answer's status reported as data.
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/edge/edge_api.hpp"
#include "nodes/edge/edge_nodes.hpp"
#include "nodes/edge/edge_support.hpp"

namespace vantiro::nodes {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

constexpr std::string_view kTypeName = "CloudNode";
// Used only in the error text for an unknown operation. execute() compares the names itself, so a
// new operation has to be added in both places.
constexpr std::string_view kOperations =
    "list_instances, get_instance, start_instance, stop_instance, create_instance, delete_instance";
constexpr std::string_view kDefaultBaseUrl = "http://127.0.0.1:8080";

// Only operation is marked required. execute() asks for instance_id when the operation needs one
// and fills in defaults for region, instance_type and config.
std::vector<core::ParamDef> inputs() {
    return {port("operation", ParamType::of(ParamKind::String), true, {}, "Operation to perform"),
            port("instance_id", ParamType::of(ParamKind::String), false, {}, "Instance identifier"),
            port("region", ParamType::of(ParamKind::String), false, {}, "Cloud region"),
            port("instance_type", ParamType::of(ParamKind::String), false, {}, "Instance type/size"),
            port("config", ParamType::of(ParamKind::Object), false, {}, "Instance configuration")};
}
std::vector<core::ParamDef> outputs() {
    auto ports = edge::api_result_ports();
    ports.push_back(port("provider", ParamType::of(ParamKind::String), false, {}, "Cloud provider name"));
    return ports;
}
// The ports are written out separately from inputs() and outputs(), and the input list is shorter:
// instance_type and config appear only on the node itself. A changed port must be considered in
// both places.
core::NodeMetadata type_metadata() {
    const auto text = ParamType::of(ParamKind::String);
    return core::nodes::make_metadata(
        kTypeName, "Cloud provider operations via configurable HTTP endpoints", "edge",
        {port("operation", text, true), port("instance_id", text), port("region", text)},
        core::nodes::without_descriptions(edge::api_result_ports()),
        {"cloud", "aws", "gcp", "azure", "edge"});
}

// Settled once in CloudFactory::create() and constant for the life of the node. provider is only a
// label copied to the output; it has no influence on the request.
struct Config {
    std::string base_url;
    std::string provider;
    std::optional<std::string> api_key;
};

class CloudNode final : public core::nodes::PortedNode {
public:
    explicit CloudNode(Config c) : PortedNode(inputs(), outputs()), c_(std::move(c)) {}
    std::string_view type_name() const override { return kTypeName; }

    // Checks the inputs and prepares method, path, body and message before building a client, so
    // refused input sends nothing. The message is written before the request goes out and names
    // what was asked for; status tells how the service answered.
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        auto op_read = get_required_string(in, "operation");
        if (!op_read) co_return base::unexpected(std::move(op_read.error()));
        const std::string op = std::move(*op_read);
        // Only list_instances and create_instance use the region; the by-ID operations ignore it.
        const std::string region = get_optional_string(in, "region").value_or("us-east-1");
        const bool by_id = op == "get_instance" || op == "start_instance" || op == "stop_instance" ||
                           op == "delete_instance";
        // Turning away unknown names here is what lets the last else of the path selection stand
        // for delete_instance.
        if (!by_id && op != "list_instances" && op != "create_instance") {
            co_return base::unexpected(edge::unknown_operation(kOperations, op));
        }
        std::string id;
        std::optional<std::string> body;
        if (by_id) {
            auto i = get_required_string(in, "instance_id");
            if (!i) co_return base::unexpected(std::move(i.error()));
            id = std::move(*i);
            // The raw ID is checked before it is percent-encoded into the path; the messages keep
            // the raw form.
            if (auto bad = edge::check_path_value("instance_id", id)) co_return base::unexpected(std::move(*bad));
        } else if (op == "create_instance") {
            const Value* config = in.find("config");
            const std::string type = get_optional_string(in, "instance_type").value_or("standard");
            // With none of the optional inputs given, the body holds config {}, instance_type
            // "standard" and region "us-east-1". A config that is present is passed on whatever
            // its kind.
            ValueMap creation;
            creation.insert_or_assign(std::string_view("config"), config != nullptr ? *config : Value(ValueMap{}));
            creation.insert_or_assign(std::string_view("instance_type"), Value(type));
            creation.insert_or_assign(std::string_view("region"), Value(region));
            body = edge::json_text(Value(std::move(creation)));
        }
        // For list_instances and create_instance the ID is empty, and neither of their paths uses
        // this segment.
        const std::string seg = edge::percent_encode(id);
        std::string method = "GET";
        std::string path;
        std::string message;
        if (op == "list_instances") {
            // The region lands in a query string, so it is encoded here, while the message shows
            // it as given.
            path = "/instances?region=" + edge::percent_encode(region);
            message = fmt::format("listed instances in region {}", region);
        } else if (op == "get_instance") {
            path = "/instances/" + seg;
            message = fmt::format("retrieved instance {}", id);
        } else if (op == "start_instance") {
            method = "POST";
            path = fmt::format("/instances/{}/start", seg);
            message = fmt::format("started instance {}", id);
        } else if (op == "stop_instance") {
            method = "POST";
            path = fmt::format("/instances/{}/stop", seg);
            message = fmt::format("stopped instance {}", id);
        } else if (op == "create_instance") {
            method = "POST";
            path = "/instances";
            message = fmt::format("created instance in region {}", region);
        } else {
            method = "DELETE";
            path = "/instances/" + seg;
            message = fmt::format("deleted instance {}", id);
        }

        auto client = edge::build_api_client();
        if (!client) co_return base::unexpected(std::move(client.error()));
        constexpr std::string_view kParse = "failed to parse cloud API response";
        // The path starts with a slash and is appended directly, so a base_url ending in one would
        // produce a double slash. The body is set for create_instance only.
        auto request = edge::api_request(method, c_.base_url + path, c_.api_key, std::move(body));
        // `client` is a local of this coroutine, so it outlives the awaited send.
        auto sending = edge::send_api(*client, std::move(request), "cloud API", kParse);
        auto response = co_await std::move(sending);
        if (!response) co_return base::unexpected(std::move(response.error()));
        // The request has been sent by now: if the answer cannot be parsed the run fails, yet a
        // create or delete may already have taken effect at the service.
        auto parsed = edge::parse_json_body(response->body, kParse);
        if (!parsed) co_return base::unexpected(std::move(parsed.error()));
        ValueMap out;
        out.insert_or_assign(std::string_view("result"), std::move(*parsed));
        // The status goes out as text, so a 200 becomes "200".
        out.insert_or_assign(std::string_view("status"), Value(std::to_string(response->status)));
        out.insert_or_assign(std::string_view("message"), Value(std::move(message)));
        out.insert_or_assign(std::string_view("provider"), Value(c_.provider));
        co_return out;
    }

private:
    Config c_;
};

class CloudFactory final : public core::nodes::MetadataFactory {
public:
    CloudFactory() : MetadataFactory(type_metadata()) {}
    // Every setting may be left out: base_url and provider have defaults, and without an api_key
    // the optional stays empty and is handed to the request that way.
    core::CreateResult create(ValueMap config) const override {
        Config c;
        c.base_url = get_optional_string(config, "base_url").value_or(std::string(kDefaultBaseUrl));
        c.provider = get_optional_string(config, "provider").value_or("generic");
        c.api_key = get_optional_string(config, "api_key");
        return core::NodePtr(std::make_unique<CloudNode>(std::move(c)));
    }
};

}  // namespace

std::unique_ptr<core::NodeFactory> make_cloud_factory() { return std::make_unique<CloudFactory>(); }

}  // namespace vantiro::nodes
