/*
 * Lets tests run the Node server script as a child process and reach it by address. A test first
 * uses the skip macro, which ends it when the SDK package is absent, and then creates an HttpPeer
 * and connects to its base address. The child process is a member of that object, so both share
 * one lifetime.
 */
#pragma once
// The MCP SDK peer server of tests/peers/node, over stdio or HTTP.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/async/runtime.hpp"
#include "support/child_server.hpp"

namespace vantiro::mcp::testing {

inline std::string peers_dir() { return VANTIRO_NODE_PEERS; }
inline std::string server_script() { return peers_dir() + "/mcp_server.mjs"; }
inline bool sdk_installed() {
    return std::filesystem::exists(peers_dir() + "/node_modules/@modelcontextprotocol/sdk/package.json");
}
// GTEST_SKIP returns from the enclosing function, so this belongs directly in a test body, ahead
// of any use of the peer. The caller adds the semicolon.
#define VANTIRO_NEED_SDK()                                                                     \
    if (!::vantiro::mcp::testing::sdk_installed())                                             \
    GTEST_SKIP() << "MCP SDK peer not installed (scripts/deps.sh runs npm ci in tests/peers/node)"

inline std::shared_ptr<async::Runtime> runtime() {
    static auto rt = *async::Runtime::create();
    return rt;
}

// The SDK server over Streamable HTTP on 127.0.0.1, for one test.
class HttpPeer {
public:
    // The base address is built from the child's port, so server_ must stay declared before base_.
    // If the port is not positive the address is left empty, which a test can check.
    explicit HttpPeer(bool json)
        : server_("node", std::vector<std::string>{server_script(), "http", json ? "--json" : "--sse"}),
          base_(server_.port() > 0 ? "http://127.0.0.1:" + std::to_string(server_.port()) : std::string()) {}
    const std::string& base() const { return base_; }

private:
    vantiro::testing::ChildServer server_;
    std::string base_;
};

}  // namespace vantiro::mcp::testing
