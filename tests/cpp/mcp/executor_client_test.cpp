// The executor node's MCP client: endpoint forms, the stdio allow-list, the
// URL check, the ids it sends, and that no child outlives its call.
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/async/block_on.hpp"
#include "base/http/address_guard.hpp"
#include "mcp/executor_client.hpp"
#include "mcp/transport/http_transport.hpp"
#include "peer.hpp"
#include "support/child_processes.hpp"

namespace vantiro::mcp {
namespace {

using testing::runtime;

// An in-memory directory that tests fill through records. std::less<> lets find take the
// string_view without building a string. lookup hands out a copy, or nullopt for an unknown id.
class Directory : public McpServiceDirectory {
public:
    std::map<std::string, McpServiceRecord, std::less<>> records;
    std::optional<McpServiceRecord> lookup(std::string_view id) const override {
        auto it = records.find(id);
        if (it == records.end()) return std::nullopt;
        return it->second;
    }
};

using vantiro::testing::child_count;

// Endpoints name the server script relative to the working directory.
class InPeersDir : public ::testing::Test {
protected:
    // The working directory belongs to the whole process and is inherited by spawned children,
    // which is how relative script names resolve. TearDown has to put it back for the tests that
    // follow.
    void SetUp() override {
        VANTIRO_NEED_SDK();
        // The returned buffer is allocated with malloc and owned by the fixture until TearDown
        // frees it.
        old_ = get_current_dir_name();
        ASSERT_EQ(chdir(testing::peers_dir().c_str()), 0);
    }
    void TearDown() override {
        // TearDown runs even when SetUp stopped early; old_ is then still null and there is
        // nothing to restore.
        if (old_) {
            (void)!chdir(old_);
            free(old_);
        }
    }
    template <class T>
    T run(boost::asio::awaitable<T> op) {
        return async::block_on(*runtime(), std::move(op));
    }
    char* old_ = nullptr;
};

TEST(ExecutorEndpoints, Forms) {
    using V = std::vector<std::string>;
    EXPECT_EQ(stdio_endpoint_parts("stdio://python/server.py"), (V{"python", "server.py"}));
    EXPECT_EQ(stdio_endpoint_parts("stdio:python/server.py"), (V{"python", "server.py"}));
    EXPECT_EQ(stdio_endpoint_parts("stdio:///usr/bin/server"), (V{"usr", "bin", "server"}));
    EXPECT_EQ(stdio_endpoint_parts("stdio://a//b/"), (V{"a", "b"}));
    EXPECT_EQ(stdio_endpoint_parts("stdio://python/server.py --port 3"), (V{"python", "server.py --port 3"}));
    // An endpoint with the right scheme but nothing behind it gives an empty list, which differs
    // from no value at all.
    EXPECT_EQ(stdio_endpoint_parts("stdio://"), V{});
    // The scheme is matched with its case, so this gives no value.
    EXPECT_FALSE(stdio_endpoint_parts("STDIO://x"));
}

TEST(ExecutorEndpoints, RefusalsBeforeAnythingStarts) {
    struct Case {
        std::string endpoint;
        std::string message;
    };
    ExecutorClientOptions allow_all_forms;
    allow_all_forms.stdio_allow_list = {"stdio://", "stdio:///"};
    for (const Case& c : std::vector<Case>{
             {"stdio://", "MCP connection error: invalid stdio endpoint: stdio://"},
             {"stdio:///", "MCP connection error: invalid stdio endpoint: stdio:///"},
             {"STDIO://x", "MCP connection error: unsupported MCP service endpoint scheme: STDIO://x"},
             {"tcp:x", "MCP connection error: unsupported MCP service endpoint scheme: tcp:x"},
             {"stdio://node/evil.js",
              "MCP transport error: stdio endpoint 'stdio://node/evil.js' is not in the executor's allow-list of MCP "
              "stdio endpoints and was rejected"},
             {"http://127.0.0.1:1/mcp", "MCP transport error: URL points to private network"},
             {"http://localhost/mcp", "MCP transport error: URL points to private network"},
             {"http://10.0.0.5/mcp", "MCP transport error: URL points to private network"},
         }) {
        auto r = async::block_on(*runtime(), run_mcp_tool_call(runtime(), c.endpoint, "t", make_object({}),
                                                               std::chrono::seconds(5), allow_all_forms));
        ASSERT_FALSE(r) << c.endpoint;
        EXPECT_EQ(r.error().to_string(), c.message);
    }
    Directory dir;
    // The false marks the service as unhealthy. Its endpoint is never reached, as the expected
    // error names only the service id.
    dir.records["sick"] = {"stdio://node/x", false};
    auto missing = async::block_on(*runtime(), call_registered_tool(runtime(), dir, "none", "t", make_object({}), 5));
    EXPECT_EQ(missing.error(), "service not found: none");
    auto sick = async::block_on(*runtime(), call_registered_tool(runtime(), dir, "sick", "t", make_object({}), 5));
    EXPECT_EQ(sick.error(), "service unhealthy: sick");
}

TEST(ExecutorEndpoints, PolicyListedAddressesPassTheUrlCheck) {
    base::http::AddressPolicy policy;
    policy.allowed.push_back(*base::http::parse_host_ip("127.0.0.1"));
    policy.allowed_hosts.push_back("localhost");
    struct Case {
        std::string url;
        bool passes;
    };
    for (const Case& c : std::vector<Case>{{"http://127.0.0.1:1/mcp", true},
                                           {"http://localhost:1/mcp", true},
                                           {"http://127.0.0.2:1/mcp", false},
                                           {"http://10.0.0.5/mcp", false}}) {
        auto checked = check_mcp_url(c.url, policy);
        EXPECT_EQ(checked.has_value(), c.passes) << c.url;
        if (!checked) {
            EXPECT_EQ(checked.error().to_string(), "MCP transport error: URL points to private network");
        }
        // Without a policy all four are refused, so the passes above are due to the policy alone.
        EXPECT_FALSE(check_mcp_url(c.url)) << c.url;
    }
}

TEST_F(InPeersDir, StdioCallSendsIdsOneAndTwo) {
    Directory dir;
    dir.records["rec"] = {"stdio://node/mcp_record_server.mjs", true};
    ExecutorClientOptions opts;
    // The allow-list is still at its default here, so even a registered, healthy service is
    // refused. The error is prefixed with the service id and endpoint.
    auto refused = run(call_registered_tool(runtime(), dir, "rec", "t", make_object({}), 5, opts));
    ASSERT_FALSE(refused);
    // rfind with position 0 can only match at the start, which makes this a prefix test that
    // leaves the rest of the message open.
    EXPECT_EQ(refused.error().rfind("tool call on rec@stdio://node/mcp_record_server.mjs: MCP transport error: ", 0), 0u);

    opts.stdio_allow_list = {"stdio://node/mcp_record_server.mjs"};
    auto r = run(call_registered_tool(runtime(), dir, "rec", "t", make_object({}), 5, opts));
    ASSERT_TRUE(r) << r.error();
    // A successful call returns a pair: the tool result and the id of the service that gave it.
    EXPECT_EQ(r->second, "rec");
    // The server answers with the messages it received. The notification carries no id and is
    // recorded as null, so it uses up no number and the tool call gets 2, right after the
    // handshake's 1.
    EXPECT_EQ(r->first.find("content")->as_array().at(0).find("text")->as_string(),
              R"([{"id":1,"method":"initialize"},{"id":null,"method":"notifications/initialized"},{"id":2,"method":"tools/call"}])");
}

TEST_F(InPeersDir, SdkToolErrorsAndNoChildLeftAfterManyCalls) {
    ExecutorClientOptions opts;
    // Split at the slashes, this is the command node, the script, and "stdio" as the script's
    // argument.
    opts.stdio_allow_list = {"stdio://node/mcp_server.mjs/stdio"};
    const std::string endpoint = opts.stdio_allow_list[0];
    auto unknown = run(run_mcp_tool_call(runtime(), endpoint, "nope", make_object({}), std::chrono::seconds(10), opts));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, McpError::Kind::ToolNotFound);
    // The tool would sleep 3 s but the limit is 1 s, so this call is abandoned with its child
    // still busy. That child, too, must be gone by the final count.
    auto slow = run(run_mcp_tool_call(runtime(), endpoint, "slow", *parse_json(R"({"ms":3000})"),
                                      std::chrono::seconds(1), opts));
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().to_string(), "MCP operation timed out after 1000ms");

    // The bare recording server starts fastest: a hundred calls, a hundred children.
    opts.stdio_allow_list = {"stdio://node/mcp_record_server.mjs"};
    // The calls run one after another, each waiting for its result, so children left behind would
    // add up and show in the count.
    for (int i = 0; i < 100; ++i) {
        auto r = run(run_mcp_tool_call(runtime(), opts.stdio_allow_list[0], "add", make_object({}),
                                       std::chrono::seconds(10), opts));
        ASSERT_TRUE(r) << r.error().to_string();
    }
    auto t0 = std::chrono::steady_clock::now();
    // A child may still be shutting down after its call has returned, so the count is polled for
    // up to 15 s before it is checked.
    while (child_count() > 0 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(15)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(child_count(), 0);
}

}  // namespace
}  // namespace vantiro::mcp
