// DockerNode: the Docker Engine API over HTTP; list, run (create then
// start), stop, remove, inspect and logs. It sends no credential.
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/value_json.hpp"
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

constexpr std::string_view kTypeName = "DockerNode";
// Serves the error text only; the accepted names are compared one by one in execute(), so the two
// lists must be kept in step.
constexpr std::string_view kOperations = "list_containers, run, stop, remove, inspect, logs";
constexpr std::string_view kDefaultApiUrl = "http://127.0.0.1:2375";

std::vector<core::ParamDef> inputs() {
    return {port("operation", ParamType::of(ParamKind::String), true, {},
                 "Operation: list_containers, run, stop, remove, inspect, logs"),
            port("container_id", ParamType::of(ParamKind::String), false, {}, "Container ID or name"),
            port("image", ParamType::of(ParamKind::String), false, {}, "Image name for run operation"),
            port("env", ParamType::of(ParamKind::Object), false, {}, "Environment variables for run"),
            port("ports", ParamType::of(ParamKind::Object), false, {}, "Port mappings for run"),
            port("all", ParamType::of(ParamKind::Bool), false, {}, "Include stopped containers in list")};
}
std::vector<core::ParamDef> outputs() { return edge::api_result_ports(); }
// Names fewer inputs than inputs() does: env, ports and all are found only on the node itself. The
// output ports come from the same helper as outputs().
core::NodeMetadata type_metadata() {
    const auto text = ParamType::of(ParamKind::String);
    return core::nodes::make_metadata(
        kTypeName, "Docker Engine API operations via HTTP", "edge",
        {port("operation", text, true), port("container_id", text), port("image", text)},
        core::nodes::without_descriptions(edge::api_result_ports()),
        {"docker", "container", "edge"});
}

// The create body: Image, then Env (KEY=value per member of an Object env;
// a member that is not a String gives "KEY=") and ExposedPorts as given.
std::string create_body(const std::string& image, const Value* env, const Value* ports) {
    // For image "web" and env {"A": "1", "B": 2} the body is {"Image": "web", "Env": ["A=1",
    // "B="]}, with no ExposedPorts because no ports were given.
    ValueMap body;
    body.insert_or_assign(std::string_view("Image"), Value(image));
    if (env != nullptr) {
        // The JSON form of env decides: only an object gives Env.
        auto json = base::json::from_json<Value>(edge::json_text(*env));
        if (json && json->is_object()) {
            ValueArray entries;
            for (const auto& [key, value] : json->as_object()) {
                entries.emplace_back(fmt::format("{}={}", key.view(), value.is_string() ? value.as_string() : ""));
            }
            body.insert_or_assign(std::string_view("Env"), Value(std::move(entries)));
        }
    }
    if (ports != nullptr) {
        auto json = base::json::from_json<Value>(edge::json_text(*ports));
        // Unlike env, ports is not limited to an Object: whatever its JSON form reads back as is
        // sent, and a form that cannot be read back leaves a default Value.
        body.insert_or_assign(std::string_view("ExposedPorts"), json ? std::move(*json) : Value());
    }
    return edge::json_text(Value(std::move(body)));
}

class DockerNode final : public core::nodes::PortedNode {
public:
    explicit DockerNode(std::string api_url) : PortedNode(inputs(), outputs()), api_url_(std::move(api_url)) {}
    std::string_view type_name() const override { return kTypeName; }

    // Validates first, then builds the client, then takes one of two routes. run needs two
    // requests, the second built from the answer to the first, and returns from its own block; the
    // other operations share a single request whose parts are chosen by name.
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        auto op_read = get_required_string(in, "operation");
        if (!op_read) co_return base::unexpected(std::move(op_read.error()));
        const std::string op = std::move(*op_read);
        // Because unknown names stop here, the later else branches can stand for logs without
        // testing for it.
        if (op != "list_containers" && op != "run" && op != "stop" && op != "remove" && op != "inspect" &&
            op != "logs") {
            co_return base::unexpected(edge::unknown_operation(kOperations, op));
        }
        std::string id;
        std::string image;
        // run needs an image and no container ID, list_containers needs neither, and the rest need
        // the ID.
        if (op == "run") {
            auto i = get_required_string(in, "image");
            if (!i) co_return base::unexpected(std::move(i.error()));
            image = std::move(*i);
        } else if (op != "list_containers") {
            auto c = get_required_string(in, "container_id");
            if (!c) co_return base::unexpected(std::move(c.error()));
            id = std::move(*c);
            // The check sees the ID as given; the encoded form made below is for URLs only, and
            // messages show the original.
            if (auto bad = edge::check_path_value("container_id", id)) co_return base::unexpected(std::move(*bad));
        }
        const std::string seg = edge::percent_encode(id);

        auto client_made = edge::build_api_client();
        if (!client_made) co_return base::unexpected(std::move(client_made.error()));
        // Taken out of its outcome so that both requests of run can use the same client.
        const auto client = std::move(*client_made);

        ValueMap out;
        // Captures `out` by reference. Both are locals of the coroutine, so the reference holds
        // across each co_await. Calls come just before `out` is returned.
        const auto finish = [&out](Value result, long status, std::string message) {
            out.insert_or_assign(std::string_view("result"), std::move(result));
            out.insert_or_assign(std::string_view("status"), Value(std::to_string(status)));
            out.insert_or_assign(std::string_view("message"), Value(std::move(message)));
        };

        if (op == "run") {
            auto create = edge::api_request("POST", api_url_ + "/containers/create", std::nullopt,
                                            create_body(image, in.find("env"), in.find("ports")));
            auto sending = edge::send_api(client, std::move(create), "create container", "failed to parse create response");
            auto created = co_await std::move(sending);
            if (!created) co_return base::unexpected(std::move(created.error()));
            // The body must be parsed before the start request can be built, since it carries the
            // new container's Id. An error here ends the run with no start sent, though the create
            // request has already gone out.
            auto parsed = edge::parse_json_body(created->body, "failed to parse create response");
            if (!parsed) co_return base::unexpected(std::move(parsed.error()));
            // Stays in place when the answer is not an Object or has no String under "Id"; the
            // start path then carries this word.
            std::string new_id = "unknown";
            if (parsed->is_object()) {
                if (const Value* v = parsed->as_object().find("Id"); v != nullptr && v->is_string()) {
                    new_id = std::string(v->as_string());
                }
            }
            auto start = edge::api_request(
                "POST", fmt::format("{}/containers/{}/start", api_url_, edge::percent_encode(new_id)), std::nullopt);
            auto starting = edge::send_api(client, std::move(start), "start container", "failed to read start response");
            auto started = co_await std::move(starting);
            // The start answer is not examined; only a start that was not delivered fails the run.
            if (!started) {
                // An error of another kind than ExecutionFailed fails the run, and so does an
                // ExecutionFailed whose text begins with this prefix. Others, such as one
                // beginning with "failed to read start response", are let through. The prefix
                // starts with the label given to send_api above, so the two must be changed
                // together.
                const auto* failed = started.error().get_if<NodeError::ExecutionFailed>();
                if (failed == nullptr || failed->message.starts_with("start container request failed")) {
                    co_return base::unexpected(std::move(started.error()));
                }
            }
            // result and status describe the create request, not the start: a create answered with
            // 201 gives status "201" whatever status the start got.
            finish(std::move(*parsed), created->status, fmt::format("created and started container from image {}", image));
            co_return out;
        }

        // GET is the default that list_containers, inspect and logs keep; stop and remove replace
        // it.
        std::string method = "GET";
        std::string url;
        std::string label;
        std::string message;
        if (op == "list_containers") {
            const Value* all = in.find("all");
            // Only a Bool true asks for all containers. An absent value, false or another kind
            // such as the text "true" uses the plain path, for which Docker lists running
            // containers only.
            const bool every = all != nullptr && all->is_bool() && all->as_bool();
            url = api_url_ + (every ? "/containers/json?all=true" : "/containers/json");
            label = "list_containers";
            message = "listed containers";
        } else if (op == "stop") {
            method = "POST";
            url = fmt::format("{}/containers/{}/stop", api_url_, seg);
            label = "stop container";
            message = fmt::format("stopped container {}", id);
        } else if (op == "remove") {
            method = "DELETE";
            url = fmt::format("{}/containers/{}", api_url_, seg);
            label = "remove container";
            message = fmt::format("removed container {}", id);
        } else if (op == "inspect") {
            url = fmt::format("{}/containers/{}/json", api_url_, seg);
            label = "inspect container";
            message = fmt::format("inspected container {}", id);
        } else {
            // Docker wants at least one of the two streams to be selected for a logs request;
            // asking for both returns normal and error output together.
            url = fmt::format("{}/containers/{}/logs?stdout=true&stderr=true", api_url_, seg);
            label = "container logs";
            message = fmt::format("retrieved logs for container {}", id);
        }
        // Opens the error text for an answer that cannot be read or parsed. The last case is
        // reached by stop and remove, giving for example "failed to read stop response".
        const std::string read_prefix = op == "logs"              ? "failed to read logs response"
                                        : op == "list_containers" ? "failed to parse list_containers response"
                                        : op == "inspect"         ? "failed to parse inspect response"
                                                                  : fmt::format("failed to read {} response", op);
        auto request = edge::api_request(method, url, std::nullopt);
        auto sending = edge::send_api(client, std::move(request), label, read_prefix);
        auto response = co_await std::move(sending);
        if (!response) co_return base::unexpected(std::move(response.error()));
        // Stays a default Value for stop and remove, whose response bodies are not looked at.
        Value result;
        // Log output is plain text rather than JSON, so it skips the parser that list_containers
        // and inspect go through, where a parse error fails the run.
        if (op == "logs") {
            result = edge::body_text(response->body);
        } else if (op == "list_containers" || op == "inspect") {
            auto parsed = edge::parse_json_body(response->body, read_prefix);
            if (!parsed) co_return base::unexpected(std::move(parsed.error()));
            result = std::move(*parsed);
        }
        finish(std::move(result), response->status, std::move(message));
        co_return out;
    }

private:
    std::string api_url_;
};

class DockerFactory final : public core::nodes::MetadataFactory {
public:
    DockerFactory() : MetadataFactory(type_metadata()) {}
    // api_url is the only setting read. Request paths are appended to it with their own leading
    // slash, so it should be given without a trailing one.
    core::CreateResult create(ValueMap config) const override {
        return core::NodePtr(
            std::make_unique<DockerNode>(get_optional_string(config, "api_url").value_or(std::string(kDefaultApiUrl))));
    }
};

}  // namespace

std::unique_ptr<core::NodeFactory> make_docker_factory() { return std::make_unique<DockerFactory>(); }

}  // namespace vantiro::nodes
