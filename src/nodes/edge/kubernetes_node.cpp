// KubernetesNode: one request to the Kubernetes API per execution (pods,
// pod logs, deployments and their scale), with the answer's status reported
// as data.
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

constexpr std::string_view kTypeName = "KubernetesNode";
// Text for the error message alone. execute compares against its own literals, so a new operation
// has to be added in both places and in the port description.
constexpr std::string_view kOperations = "list_pods, get_pod, deploy, scale, delete, get_logs";
// Used when the configuration names no `api_server`.
constexpr std::string_view kDefaultApiServer = "http://127.0.0.1:8001";

std::vector<core::ParamDef> inputs() {
    return {port("operation", ParamType::of(ParamKind::String), true, {},
                 "Operation: list_pods, get_pod, deploy, scale, delete, get_logs"),
            port("namespace", ParamType::of(ParamKind::String), false, {}, "Kubernetes namespace"),
            port("name", ParamType::of(ParamKind::String), false, {}, "Resource name"),
            port("replicas", ParamType::of(ParamKind::Integer), false, {}, "Replica count for scale operation"),
            port("manifest", ParamType::of(ParamKind::Object), false, {}, "Resource manifest for deploy"),
            port("container", ParamType::of(ParamKind::String), false, {}, "Container name for get_logs")};
}
// The outputs and the metadata below take their result ports from the same function, so the two
// cannot drift apart.
std::vector<core::ParamDef> outputs() { return edge::api_result_ports(); }
core::NodeMetadata type_metadata() {
    const auto text = ParamType::of(ParamKind::String);
    return core::nodes::make_metadata(
        kTypeName, "Kubernetes API operations via HTTP", "edge",
        {port("operation", text, true), port("namespace", text), port("name", text),
         port("replicas", ParamType::of(ParamKind::Integer)), port("manifest", ParamType::of(ParamKind::Object)),
         port("container", text)},
        core::nodes::without_descriptions(edge::api_result_ports()),
        {"kubernetes", "k8s", "edge", "container"});
}

// Settings fixed when the node is created. `api_server` is put directly before a path that begins
// with "/", so it is meant to end without one. An absent token stays an empty optional and is
// handed on as such.
struct Config {
    std::string api_server;
    std::string default_namespace;
    std::optional<std::string> bearer_token;
};

// Turns one execution into one API request: the inputs choose method, path and body, and the
// answer fills `result` and `status`. The configuration is read and not changed, so executions
// share no mutable state.
class KubernetesNode final : public core::nodes::PortedNode {
public:
    explicit KubernetesNode(Config c) : PortedNode(inputs(), outputs()), c_(std::move(c)) {}
    std::string_view type_name() const override { return kTypeName; }

    // Works in a fixed order: the operation, its inputs, the checks on path values, then the
    // request. Bad input is thus refused before a client is built or anything is sent.
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        auto op_read = get_required_string(in, "operation");
        if (!op_read) co_return base::unexpected(std::move(op_read.error()));
        const std::string op = std::move(*op_read);
        const std::string ns = get_optional_string(in, "namespace").value_or(c_.default_namespace);
        // Tested before the other inputs are judged. The last branch of the chain below also
        // relies on it: what reaches that `else` can be nothing but `scale`.
        if (op != "list_pods" && op != "get_pod" && op != "get_logs" && op != "delete" && op != "deploy" &&
            op != "scale") {
            co_return base::unexpected(edge::unknown_operation(kOperations, op));
        }
        std::string name;
        // These four put the name into their path. `list_pods` and `deploy` do not, and ignore a
        // `name` that is given.
        if (op == "get_pod" || op == "get_logs" || op == "delete" || op == "scale") {
            auto n = get_required_string(in, "name");
            if (!n) co_return base::unexpected(std::move(n.error()));
            name = std::move(*n);
        }
        std::optional<std::string> container;
        if (op == "get_logs") container = get_optional_string(in, "container");
        // A missing or non-integer count becomes 1; `scale` alone makes use of it.
        const std::int64_t replicas = edge::int_or(in, "replicas", 1);
        Value manifest;
        if (op == "deploy") {
            if (const Value* m = in.find("manifest")) manifest = *m;
        }
        // The checks look at the plain values, before encoding. The namespace is part of the path
        // in all six operations, so it is checked for each of them, also when it came from the
        // configuration.
        if (auto bad = edge::check_path_value("namespace", ns)) co_return base::unexpected(std::move(*bad));
        // Naming the operations makes sure that an empty name is checked too and not skipped. As a
        // segment it would turn ".../pods/web" into ".../pods/", which no longer names a single
        // pod.
        if (!name.empty() || op == "get_pod" || op == "get_logs" || op == "delete" || op == "scale") {
            if (auto bad = edge::check_path_value("name", name)) co_return base::unexpected(std::move(*bad));
        }
        // The encoded forms are for the path; the messages and the JSON body of `scale` use the
        // plain values.
        const std::string ns_seg = edge::percent_encode(ns);
        const std::string name_seg = edge::percent_encode(name);

        std::string method = "GET";
        std::string path;
        std::optional<std::string> body;
        // Composed before the request is sent, so it describes what was asked for. `status` tells
        // how the server answered.
        std::string message;
        // With the namespace "default" and the pod "web-1", the pod branches build
        // "/api/v1/namespaces/default/pods/web-1". Pods belong to the core API under /api/v1,
        // deployments to the group under /apis/apps/v1.
        if (op == "list_pods") {
            path = fmt::format("/api/v1/namespaces/{}/pods", ns_seg);
            message = fmt::format("listed pods in namespace {}", ns);
        } else if (op == "get_pod") {
            path = fmt::format("/api/v1/namespaces/{}/pods/{}", ns_seg, name_seg);
            message = fmt::format("retrieved pod {} in namespace {}", name, ns);
        } else if (op == "get_logs") {
            path = fmt::format("/api/v1/namespaces/{}/pods/{}/log", ns_seg, name_seg);
            // The container is encoded like the path segments, so that a "&" or "#" in it stays
            // part of the value. Without a container the query is left out.
            if (container) path += "?container=" + edge::percent_encode(*container);
            message = fmt::format("retrieved logs from pod {} in namespace {}", name, ns);
        } else if (op == "delete") {
            // The path names a pod; deployments are not deleted by this operation.
            method = "DELETE";
            path = fmt::format("/api/v1/namespaces/{}/pods/{}", ns_seg, name_seg);
            message = fmt::format("deleted {} in namespace {}", name, ns);
        } else if (op == "deploy") {
            // POST to the collection creates a deployment, whose name comes from the manifest and
            // not from the `name` input.
            method = "POST";
            path = fmt::format("/apis/apps/v1/namespaces/{}/deployments", ns_seg);
            body = edge::json_text(manifest);
            message = fmt::format("deployed to namespace {}", ns);
        } else {
            // PUT to the scale subresource sets the replica count without sending the whole
            // deployment. The name and namespace go through json_text, which supplies their quotes
            // and escapes, while the doubled braces in the format are literal ones: 3 replicas end
            // as "spec":{"replicas":3}.
            method = "PUT";
            path = fmt::format("/apis/apps/v1/namespaces/{}/deployments/{}/scale", ns_seg, name_seg);
            // Members in the order the API documents them.
            body = fmt::format(R"({{"apiVersion":"autoscaling/v1","kind":"Scale","metadata":{{"name":{},"namespace":{}}},"spec":{{"replicas":{}}}}})",
                               edge::json_text(Value(name)), edge::json_text(Value(ns)), replicas);
            message = fmt::format("scaled {} to {} replicas in namespace {}", name, replicas, ns);
        }

        auto client = edge::build_api_client();
        if (!client) co_return base::unexpected(std::move(client.error()));
        // The same prefix goes to send_api and to parse_json_body, so failures in reading and in
        // parsing an answer are worded alike.
        const std::string read_prefix =
            op == "get_logs" ? "failed to read get_logs response" : fmt::format("failed to parse {} response", op);
        auto request = edge::api_request(method, c_.api_server + path, c_.bearer_token, body);
        auto sending = edge::send_api(*client, std::move(request), op, read_prefix);
        auto response = co_await std::move(sending);
        if (!response) co_return base::unexpected(std::move(response.error()));
        Value result;
        // Logs are plain text and would fail as JSON, so they skip the parser.
        if (op == "get_logs") {
            result = edge::body_text(response->body);
        } else {
            // An answer that is not valid JSON fails the execution although the request has been
            // sent; a `deploy` or `scale` may have taken effect by then.
            auto parsed = edge::parse_json_body(response->body, read_prefix);
            if (!parsed) co_return base::unexpected(std::move(parsed.error()));
            result = std::move(*parsed);
        }
        ValueMap out;
        out.insert_or_assign(std::string_view("result"), std::move(result));
        // A string such as "200", not an integer.
        out.insert_or_assign(std::string_view("status"), Value(std::to_string(response->status)));
        out.insert_or_assign(std::string_view("message"), Value(std::move(message)));
        co_return out;
    }

private:
    Config c_;
};

class KubernetesFactory final : public core::nodes::MetadataFactory {
public:
    KubernetesFactory() : MetadataFactory(type_metadata()) {}
    // The settings are optional and creation does not contact the server, so a wrong address shows
    // up at the first execution.
    core::CreateResult create(ValueMap config) const override {
        Config c;
        c.api_server = get_optional_string(config, "api_server").value_or(std::string(kDefaultApiServer));
        c.default_namespace = get_optional_string(config, "default_namespace").value_or("default");
        c.bearer_token = get_optional_string(config, "bearer_token");
        return core::NodePtr(std::make_unique<KubernetesNode>(std::move(c)));
    }
};

}  // namespace

// The way to the factory from outside, as the classes are in an unnamed namespace.
std::unique_ptr<core::NodeFactory> make_kubernetes_factory() { return std::make_unique<KubernetesFactory>(); }

}  // namespace vantiro::nodes
