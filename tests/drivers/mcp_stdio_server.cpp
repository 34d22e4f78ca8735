// The engine's MCP stdio server around a fixed handler, for tests that drive
// it as a child process (the SDK client, raw lines) and for the benchmark.
//
//   mcp_stdio_server [--permissions] [--enforcer] [--verified SUBJECT]
//                    [--self-asserted] [--content-length] [--metrics]
//
// --permissions   a permission manager granting scope "tools:echo" the echo
//                 tool and "tools:all" every tool
// --enforcer      a governance enforcer: echo and add governed (add at most
//                 2 calls a minute), "approve" held for approval, default deny
// --verified S    every request carries the verified caller S with the scope
//                 "tools:all" and tenant "t1"
// --self-asserted requests may state their own agent id and scopes
// --content-length  Content-Length framing instead of one message per line
// --metrics       installs the metrics registry and prints its exposition to
//                 standard error when the loop ends
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <boost/asio/this_coro.hpp>

#include "base/metrics/registry.hpp"
#include "mcp/json_form.hpp"
#include "mcp/server/stdio_server.hpp"

namespace {

using namespace vantiro;
using namespace vantiro::mcp;
namespace asio = boost::asio;

class FixedHandler : public McpHandler {
public:
    asio::awaitable<McpServerIdentity> server_info() override { co_return McpServerIdentity{"vantiro-test-server", "0.1.0"}; }
    McpRegistryCounts registry_counts() override { return {3, 1, 1}; }
    asio::awaitable<McpResult<std::vector<McpToolInfo>>> list_tools() override {
        auto schema = [](std::initializer_list<std::pair<std::string, JsonValue>> props) {
            return make_object({{"type", json_string("object")}, {"properties", make_object(props)}});
        };
        auto number = make_object({{"type", json_string("number")}});
        co_return std::vector<McpToolInfo>{
            {"echo", "Answers with its arguments", schema({{"text", make_object({{"type", json_string("string")}})}})},
            {"add", "Adds a and b", schema({{"a", number}, {"b", number}})},
            {"fail", "Always fails", schema({})},
        };
    }
    asio::awaitable<McpResult<JsonValue>> call_tool(std::string name, JsonValue arguments) override {
        if (name == "echo") {
            const JsonValue* text = arguments.kind() == JsonValue::Kind::Object ? arguments.find("text") : nullptr;
            if (text != nullptr && text->kind() == JsonValue::Kind::String) co_return *text;
            co_return arguments;
        }
        if (name == "add") {
            double sum = 0;
            for (const char* k : {"a", "b"}) {
                const JsonValue* v = arguments.kind() == JsonValue::Kind::Object ? arguments.find(k) : nullptr;
                if (v != nullptr && v->kind() == JsonValue::Kind::Number) sum += v->as_number().as_f64();
            }
            co_return JsonValue::number(base::json::Number::from_f64(sum));
        }
        if (name == "fail") co_return base::unexpected(McpError::tool_execution("fail always fails"));
        if (name == "approve") co_return json_string("approved");
        co_return base::unexpected(McpError::tool_not_found(name));
    }
    asio::awaitable<McpResult<std::vector<McpResourceInfo>>> list_resources() override {
        co_return std::vector<McpResourceInfo>{{"mem://greeting", "greeting", "A greeting", "text/plain"}};
    }
    asio::awaitable<McpResult<JsonValue>> read_resource(std::string uri) override {
        if (uri == "mem://greeting") co_return json_string("hello");
        co_return base::unexpected(McpError::json_rpc(-32002, fmt::format("Resource not found: {}", uri)));
    }
    asio::awaitable<McpResult<std::vector<McpPromptInfo>>> list_prompts() override {
        co_return std::vector<McpPromptInfo>{{"greet", "Greets someone", {{"who", "Whom to greet", true}}}};
    }
    asio::awaitable<McpResult<JsonValue>> get_prompt(std::string name, JsonValue arguments) override {
        if (name != "greet") co_return base::unexpected(McpError::protocol(fmt::format("unknown prompt: {}", name)));
        const JsonValue* who = arguments.kind() == JsonValue::Kind::Object ? arguments.find("who") : nullptr;
        co_return json_string(fmt::format("Hello, {}!", who != nullptr && who->kind() == JsonValue::Kind::String ? who->as_string() : "world"));
    }
};

McpGovernanceConfig governance_config() {
    McpGovernanceConfig config;
    McpToolPolicy echo;
    echo.tool_name = "echo";
    echo.max_cost = 10.0;
    McpToolPolicy add;
    add.tool_name = "add";
    add.rate_limit = 2;
    McpToolPolicy approve;
    approve.tool_name = "approve";
    approve.requires_approval = true;
    for (auto* p : {&echo, &add, &approve}) config.tool_policies.emplace(p->tool_name, *p);
    return config;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    McpServerOptions options;
    StdioServerConfig config;
    bool metrics = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--permissions") {
            PermissionManager pm;
            pm.register_tool("tools:echo", "echo");
            pm.register_many("tools:all", {"echo", "add", "fail", "approve"});
            options.permissions = pm;
        } else if (arg == "--enforcer") {
            options.governance = *McpGovernanceEnforcer::create(governance_config());
        } else if (arg == "--verified" && i + 1 < argc) {
            config.caller = CallerIdentity{argv[++i], {"tools:all"}, "test-issuer", "t1", std::nullopt};
        } else if (arg == "--self-asserted") {
            options.allow_self_asserted_caller = true;
        } else if (arg == "--content-length") {
            config.framing = StdioFraming::ContentLength;
        } else if (arg == "--metrics") {
            metrics = true;
        } else {
            std::fprintf(stderr, "unknown argument: %s\n", argv[i]);
            return 2;
        }
    }
    if (metrics) metrics::observability_init_global();
    auto handler = std::make_shared<FixedHandler>();
    config.server = McpServerCore::create(handler, std::move(options));
    auto served = run_stdio_server(std::move(config));
    if (metrics) std::fputs(metrics::global_registry()->render_prometheus().c_str(), stderr);
    if (!served) {
        std::fprintf(stderr, "%s\n", served.error().to_string().c_str());
        return 1;
    }
    return 0;
}
