// The MCP executor node against services built with the official MCP SDK
// (tests/peers/node/mcp_service_peer.mjs) over stdio and HTTP on loopback:
// tool calls, failover, time-outs, the stdio allow-list and the outbound
// guard, and that no child outlives its attempt.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/hash/hash.hpp"
#include "nodes/enterprise/enterprise_nodes.hpp"
#include "support/child_processes.hpp"
#include "support/child_server.hpp"
#include "support/node_runner.hpp"

namespace vantiro::nodes::enterprise {
namespace {

using core::Value;
using core::ValueMap;
using vantiro::testing::child_count;
using vantiro::testing::inputs_of;
using vantiro::testing::make_node;
using vantiro::testing::run_node;

// Starts real MCP services, registers them through a discovery node and calls them through a
// separate executor node, which finds them by service id. Services come in two forms: HTTP servers
// held as objects for the length of a block, and stdio endpoints that name a program to run. The
// fixture changes the working directory and the environment of the whole process and puts both
// back afterwards. The path here is the directory with the service script and its installed
// packages.
const std::string kPeers = VANTIRO_NODE_PEERS;

// Looks only for the package's manifest on disk, so the fixture can skip, and not fail, where the
// packages were never installed.
bool sdk_installed() {
    return std::filesystem::exists(kPeers + "/node_modules/@modelcontextprotocol/sdk/package.json");
}

// One SDK service over Streamable HTTP on 127.0.0.1, for one test.
class HttpService {
public:
    HttpService(const char* name, const char* behaviour)
        : server_("node", std::vector<std::string>{kPeers + "/mcp_service_peer.mjs", "http", name, behaviour}) {}
    // Empty when the server has no port, so a failed start is noticed by the test before a broken
    // address gets registered.
    std::string url() const { return server_.port() > 0 ? server_.url("/mcp") : std::string(); }

private:
    vantiro::testing::ChildServer server_;
};

// Host and path segments spell out the command: for alpha and ok, the program node, the script,
// then the arguments stdio, alpha and ok. The allow-list holds these same strings, so both must
// come from here.
std::string stdio_endpoint(std::string_view name, std::string_view behaviour) {
    return fmt::format("stdio://node/mcp_service_peer.mjs/stdio/{}/{}", name, behaviour);
}

class McpExecutorNode : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping leaves SetUp at once, but TearDown still runs. At that point old_dir_ and
        // registered_ are empty and discovery_ is null.
        if (!sdk_installed()) GTEST_SKIP() << "MCP SDK peer not installed (scripts/deps.sh runs npm ci in tests/peers/node)";
        // Stdio endpoints name the service script relative to the working directory.
        old_dir_ = std::filesystem::current_path();
        // Changes the directory for the whole process, which is why the previous one is saved
        // first.
        std::filesystem::current_path(kPeers);
        discovery_ = make_node(*make_mcp_service_discovery_factory());
    }
    // Undoes what outlives the fixture object. Registrations are visible to other nodes, as the
    // executor's lookups show, so they are removed by id. After a skip the list is empty and the
    // null discovery node is never touched.
    void TearDown() override {
        for (const auto& id : registered_) {
            (void)run_node(*discovery_, inputs_of(fmt::format(R"({{"operation":"deregister","service_id":"{}"}})", id)));
        }
        if (!old_dir_.empty()) std::filesystem::current_path(old_dir_);
        unsetenv("VANTIRO_OUTBOUND_ALLOW");
    }

    // Registers one service with a single capability, which decides who can stand in for whom on
    // failover, and remembers the id for TearDown.
    std::string add(std::string_view name, const std::string& endpoint, std::string_view capability) {
        auto r = run_node(*discovery_, inputs_of(fmt::format(
                                           R"({{"operation":"register","service_name":"{}","service_endpoint":"{}",)"
                                           R"("capabilities":["{}"]}})",
                                           name, endpoint, capability)));
        EXPECT_TRUE(r);
        registered_.emplace_back(r->find("service_id")->as_string());
        return registered_.back();
    }

    static core::NodePtr executor(std::string_view config) {
        return make_node(*make_mcp_executor_factory(), inputs_of(config));
    }

    // The text in extra is placed just before the closing brace, so it must start with a comma or
    // be empty. The tag t comes back in the answer after the service's name.
    static core::NodeResult call(const core::Node& node, const std::string& id, std::string_view extra = "") {
        return run_node(node, inputs_of(fmt::format(R"({{"service_id":"{}","tool_name":"whoami","tool_args":{{"tag":"t"}}{}}})",
                                                    id, extra)));
    }

    // Yields the first content item's text, or the error text if the call failed, so a failed
    // comparison shows the reason.
    static std::string answer_text(const core::NodeResult& r) {
        if (!r) return r.error().to_string();
        return std::string(r->find("result")->as_object().find("content")->as_array().at(0).as_object().find("text")->as_string());
    }

    std::filesystem::path old_dir_;
    core::NodePtr discovery_;
    std::vector<std::string> registered_;
};

// Runs the services in an inner block, so the HTTP servers are destroyed before the children are
// counted at the end.
TEST_F(McpExecutorNode, CallsFailoverTimeOutsAndRefusals) {
    const std::string cap = base::Uuid::v4().to_string();
    const std::string slow_cap = base::Uuid::v4().to_string();
    {
        HttpService gamma("gamma", "ok");
        HttpService delta("delta", "hang");
        ASSERT_FALSE(gamma.url().empty());
        ASSERT_FALSE(delta.url().empty());
        const std::string alpha_ep = stdio_endpoint("alpha", "ok");
        const std::string beta_ep = stdio_endpoint("beta", "fail");
        const std::string eta_ep = stdio_endpoint("eta", "stubborn");
        // The capabilities form the failover groups: alpha stands alone, beta and gamma share one,
        // delta and eta share another. Moving a service to another group changes which error or
        // answer the later calls give.
        const std::string alpha = add("alpha", alpha_ep, "solo");
        const std::string beta = add("beta", beta_ep, cap);
        const std::string gamma_id = add("gamma", gamma.url(), cap);
        const std::string delta_id = add("delta", delta.url(), slow_cap);
        const std::string eta = add("eta", eta_ep, slow_cap);

        // Without the outbound allow-list a loopback service is refused.
        const auto guarded = executor("{}");
        // These refusals depend on the environment variable still being unset, so they have to
        // come before the setenv call.
        EXPECT_EQ(call(*guarded, gamma_id).error().to_string(),
                  fmt::format("node execution failed: tool execution failed on {0}: tool call on {0}@{1}: MCP transport "
                              "error: URL points to private network",
                              gamma_id, gamma.url()));
        // Without a stdio allow-list no program is started.
        EXPECT_EQ(call(*guarded, alpha).error().to_string(),
                  fmt::format("node execution failed: tool execution failed on {0}: tool call on {0}@{1}: MCP transport "
                              "error: stdio endpoint '{1}' is not in the executor's allow-list of MCP stdio endpoints "
                              "and was rejected",
                              alpha, alpha_ep));

        setenv("VANTIRO_OUTBOUND_ALLOW", "127.0.0.1", 1);
        // Each stdio endpoint is listed in full. The 10 seconds are the default that single calls
        // override below.
        const auto node = executor(fmt::format(R"({{"timeout_seconds": 10, "stdio_allow_list": ["{}", "{}", "{}"]}})",
                                               alpha_ep, beta_ep, eta_ep));
        // One call over each transport.
        auto over_stdio = call(*node, alpha);
        EXPECT_EQ(answer_text(over_stdio), "alpha:t");
        // The check above doesn't stop the test on a failure, so the result is tested before it is
        // read.
        if (over_stdio) {
            EXPECT_EQ(over_stdio->find("service_used")->as_string(), alpha);
            EXPECT_FALSE(over_stdio->find("retried")->as_bool());
        }
        EXPECT_EQ(answer_text(call(*node, gamma_id)), "gamma:t");
        // A limit too long to count is no limit, not an instant time-out.
        EXPECT_EQ(answer_text(call(*node, gamma_id, R"(,"timeout_seconds":9223372036854775807)")), "gamma:t");

        // The failing service alone fails; with failover its capability peer answers.
        const std::string beta_error =
            fmt::format("tool call on {}@{}: MCP tool execution error: MCP error -32603: beta is failing",
                        beta, beta_ep);
        // Although gamma shares beta's capability, it is not tried: failover happens only when the
        // call asks for it with retry_on_failure, as the next call does.
        EXPECT_EQ(call(*node, beta).error().to_string(),
                  fmt::format("node execution failed: tool execution failed on {}: {}", beta, beta_error));
        auto failed_over = call(*node, beta, R"(,"retry_on_failure":true)");
        EXPECT_EQ(answer_text(failed_over), "gamma:t");
        if (failed_over) {
            EXPECT_EQ(failed_over->find("service_used")->as_string(), gamma_id);
            EXPECT_TRUE(failed_over->find("retried")->as_bool());
        }

        // Hanging services time out, over HTTP and over stdio; failover from
        // one to the other reports the first attempt's error.
        const auto start = std::chrono::steady_clock::now();
        // The 1 in the inputs takes precedence over the configured 10, hence 1000ms in the text.
        EXPECT_EQ(call(*node, delta_id, R"(,"timeout_seconds":1)").error().to_string(),
                  fmt::format("node execution failed: tool execution failed on {0}: tool call on {0}@{1}: MCP operation "
                              "timed out after 1000ms",
                              delta_id, delta.url()));
        // The only peer of eta is delta, which hangs too. The count of 1 leaves out the first
        // service.
        EXPECT_EQ(call(*node, eta, R"(,"timeout_seconds":1,"retry_on_failure":true)").error().to_string(),
                  fmt::format("node execution failed: tool execution failed on {0} and all 1 failover services: tool "
                              "call on {0}@{1}: MCP operation timed out after 1000ms",
                              eta, eta_ep));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));

        struct Case {
            std::string inputs;
            std::string error;
        };
        // A numeric service_id is treated as missing. For an unknown id there is no capability to
        // match, so even with failover requested, 0 other services are tried.
        for (const Case& c : std::vector<Case>{
                 {R"({"service_id": 5, "tool_name": "whoami"})", "missing required input: service_id"},
                 {fmt::format(R"({{"service_id": "{}"}})", alpha), "missing required input: tool_name"},
                 {R"({"service_id": "nobody", "tool_name": "whoami", "retry_on_failure": true})",
                  "node execution failed: tool execution failed on nobody and all 0 failover services: service not "
                  "found: nobody"},
             }) {
            EXPECT_EQ(vantiro::testing::error_text(run_node(*node, inputs_of(c.inputs))), c.error) << c.inputs;
        }
    }
    // Every stdio child was ended and reaped (the stubborn one killed), and
    // the HTTP services are gone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // Children may take a moment to disappear, so the count is polled every 100 ms for at most 15
    // seconds, and the check after the loop gives the verdict.
    while (child_count() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(child_count(), 0);
}

}  // namespace
}  // namespace vantiro::nodes::enterprise
