// GraphQLNode: one GraphQL operation posted as JSON to the configured
// endpoint; the reply's data, errors and extensions as outputs.
#include "base/http/status_text.hpp"
#include "base/json/codec.hpp"
#include "base/text/utf8.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "core/value_json.hpp"
#include "nodes/http/http_nodes.hpp"
#include "nodes/http/http_support.hpp"

namespace vantiro::nodes {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;
using namespace http;

// Used both for the node's type_name() and for the factory's metadata, so the two cannot differ.
constexpr std::string_view kTypeName = "GraphQLNode";
// The keys the factory reads from the configuration.
constexpr std::string_view kConfigurationKeys[] = {"endpoint", "timeout_ms", "auth_type", "auth_credentials", "auth_header_name"};

// The node's own ports use the long descriptions and the factory's metadata the short ones; names,
// types and required flags are the same in both.
std::vector<core::ParamDef> inputs(bool long_form) {
    return {port("query", ParamType::of(ParamKind::String), true, {},
                 long_form ? "The GraphQL query or mutation string" : "The GraphQL query or mutation"),
            port("variables", ParamType::of(ParamKind::Object), false, {},
                 long_form ? "Variables for the GraphQL query" : "Variables for the query"),
            port("operation_name", ParamType::of(ParamKind::String), false, {}, "Named operation to execute")};
}
std::vector<core::ParamDef> outputs(bool long_form) {
    return {port("data", ParamType::of(ParamKind::Any), false, {}, "The data field from the GraphQL response"),
            port("errors", ParamType::array_of(ParamKind::Any), false, {},
                 long_form ? "The errors array from the GraphQL response" : "GraphQL errors array"),
            port("extensions", ParamType::of(ParamKind::Any), false, {},
                 long_form ? "The extensions field from the GraphQL response" : "GraphQL extensions field")};
}

// What create() reads from the configuration for the node to keep. `auth` and `credentials` are
// filled independently, and a request carries authentication only when both are present.
struct GraphQLSettings {
    std::string endpoint;
    std::optional<HttpAuth> auth;
    std::optional<std::string> credentials;
};

// Holds settings and a client fixed at creation. execute() is const and keeps its working state in
// locals, so runs share nothing here but the client.
class GraphQLNode final : public core::nodes::PortedNode {
public:
    GraphQLNode(GraphQLSettings settings, std::shared_ptr<net::HttpClient> client)
        : PortedNode(inputs(true), outputs(true), kConfigurationKeys), s_(std::move(settings)), client_(std::move(client)) {}
    std::string_view type_name() const override { return kTypeName; }

    // Builds the JSON body, sends it, then maps the reply to outputs. `in` is taken by value, so
    // the pointers found in it stay valid across the co_await.
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        const Value* query = in.find("query");
        if (query == nullptr || !query->is_string()) co_return base::unexpected(NodeError::missing_input("query"));
        // Members in ascending name order: operationName, query, variables.
        ValueMap body;
        // The member is left out altogether when no operation name is given.
        if (auto name = get_optional_string(in, "operation_name")) {
            body.insert_or_assign(std::string_view("operationName"), Value(*name));
        }
        body.insert_or_assign(std::string_view("query"), *query);
        const Value* variables = in.find("variables");
        // `variables` is written in every request: anything but an object, or no input at all, is
        // replaced by a default Value.
        body.insert_or_assign(std::string_view("variables"),
                              variables && variables->is_object() ? *variables : Value());
        net::HttpRequest request;
        request.method = "POST";
        request.url = s_.endpoint;
        request.headers.emplace_back("content-type", "application/json");
        // The map is moved into the Value that is serialised, so `body` must not be used after
        // this.
        value_to_json_text(Value(std::move(body)), request.body);
        if (s_.auth && s_.credentials) apply_http_auth(request.headers, *s_.auth, *s_.credentials);

        auto sent = co_await client_->send(std::move(request));
        if (!sent) {
            // A reply over the size limit is reported as a failure to read the body; other
            // transport errors are reported as a failed request that names the endpoint.
            if (sent.error().kind == net::HttpError::Kind::TooLarge) {
                co_return base::unexpected(io_failure("failed to read GraphQL response body", sent.error().message));
            }
            co_return base::unexpected(
                io_failure(fmt::format("GraphQL request to {} failed", s_.endpoint), sent.error().message));
        }
        // Decoded leniently first, so stray invalid bytes do not by themselves make the reply
        // unreadable as JSON.
        const std::string text = base::utf8_lossy(sent->body);
        auto parsed = base::json::from_json<core::Value>(text);
        // The HTTP status is used for this message alone. A reply that parses is judged by its
        // members, whatever its status.
        if (!parsed) {
            co_return base::unexpected(io_failure(
                fmt::format("GraphQL response is not valid JSON (status {})", base::http::status_text(sent->status)),
                parsed.error().to_string()));
        }
        ValueMap out;
        // A reply such as [] or {} has no members to read and still succeeds, with a default
        // `data` and no other output.
        if (!parsed->is_object() || parsed->as_object().empty()) {
            out.insert_or_assign(std::string_view("data"), Value());
            co_return out;
        }
        const ValueMap& reply = parsed->as_object();
        const Value* data = reply.find("data");
        out.insert_or_assign(std::string_view("data"), data ? *data : Value());
        if (const Value* errors = reply.find("errors")) {
            // Errors end the run only when there is no data beside them. {"data": null, "errors":
            // [...]} fails with the errors as JSON text, while {"data": {"a": 1}, "errors": [...]}
            // succeeds and gives both outputs.
            if (data == nullptr || data->is_null()) {
                std::string written;
                value_to_json_text(*errors, written);
                co_return base::unexpected(NodeError::execution_failed("GraphQL errors: " + written));
            }
            out.insert_or_assign(std::string_view("errors"), *errors);
        }
        // Like `errors`, this output is absent, not null, when the reply lacks the member.
        if (const Value* extensions = reply.find("extensions")) {
            out.insert_or_assign(std::string_view("extensions"), *extensions);
        }
        co_return out;
    }

private:
    GraphQLSettings s_;
    std::shared_ptr<net::HttpClient> client_;
};

// Turns a configuration into a ready node. Settings are checked here, so a bad one fails creation
// and not the first run.
class GraphQLFactory final : public core::nodes::MetadataFactory {
public:
    GraphQLFactory()
        : MetadataFactory(core::nodes::make_metadata(kTypeName,
                                                     "Executes GraphQL queries and mutations against an endpoint",
                                                     "http", inputs(false), outputs(false), {"http", "graphql", "api"})) {}

    core::CreateResult create(ValueMap config) const override {
        GraphQLSettings s;
        auto endpoint = get_optional_string(config, "endpoint");
        // The endpoint is the one setting without which no node is made; its text is not examined
        // here.
        if (!endpoint) return base::unexpected(NodeError::missing_input("endpoint"));
        s.endpoint = std::move(*endpoint);
        // Stands when the configuration gives no integer: 30,000 ms, or 30 seconds.
        std::uint64_t timeout_ms = 30'000;
        if (auto v = get_optional_integer(config, "timeout_ms")) timeout_ms = static_cast<std::uint64_t>(*v);
        s.credentials = get_optional_string(config, "auth_credentials");
        if (auto type = get_optional_string(config, "auth_type")) {
            // The header name is passed along even when absent, leaving parse_http_auth to decide
            // whether the type needs it. Without auth_type, the header name is not read and `auth`
            // stays empty.
            auto auth = parse_http_auth(*type, get_optional_string(config, "auth_header_name"));
            if (!auth) return base::unexpected(std::move(auth.error()));
            s.auth = std::move(*auth);
        }
        // One client is built per node and reused by all its runs, with the timeout fixed at this
        // point.
        auto client = build_http_client(timeout_ms, true, true);
        if (!client) return base::unexpected(std::move(client.error()));
        return core::NodePtr(std::make_unique<GraphQLNode>(std::move(s), std::move(*client)));
    }
};

}  // namespace

// The factory class is local to this file, so callers reach it through this function and see only
// the NodeFactory interface.
std::unique_ptr<core::NodeFactory> make_graphql_factory() { return std::make_unique<GraphQLFactory>(); }

}  // namespace vantiro::nodes
