// The MCP HTTP transport inside the test namespace: the URL check passes a
// host name, and the address guard then refuses the name when it resolves
// into loopback.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/async/block_on.hpp"
#include "mcp/executor_client.hpp"
#include "support/tiny_http_server.hpp"

namespace vantiro::mcp {
namespace {

TEST(McpInNamespace, NameResolvingToLoopbackIsRefusedByTheGuard) {
    if (std::getenv("VANTIRO_NETNS") == nullptr) GTEST_SKIP() << "runs only inside run_in_netns.sh";
    async::RuntimeOptions o;
    o.worker_threads = 2;
    auto rt = *async::Runtime::create(o);
    vantiro::testing::TinyHttpServer server(
        [](const std::string&) {
            return vantiro::testing::ok_response(R"({"jsonrpc":"2.0","id":1,"result":{"content":[]}})");
        },
        "0.0.0.0");
    const std::string port = std::to_string(server.port());
    auto call = [&](const std::string& host) {
        return async::block_on(*rt, run_mcp_tool_call(rt, "http://" + host + ":" + port + "/mcp", "t", make_object({}),
                                                      std::chrono::seconds(5)));
    };
    auto pub = call("public.test");
    ASSERT_TRUE(pub) << pub.error().to_string();
    EXPECT_EQ(json_text(*pub), R"({"content":[]})");
    auto loop = call("loop.test");
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().to_string(),
              "MCP connection error: failed to connect to http://loop.test:" + port +
                  "/mcp: DNS resolution for 'loop.test' returned only private/blocked IP addresses (SSRF blocked)");
}

}  // namespace
}  // namespace vantiro::mcp
