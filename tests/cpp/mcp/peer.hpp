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

namespace vantiro::mcp::testing {

inline std::string peers_dir() { return VANTIRO_NODE_PEERS; }
inline std::string server_script() { return peers_dir() + "/mcp_server.mjs"; }
inline bool sdk_installed() {
    return std::filesystem::exists(peers_dir() + "/node_modules/@modelcontextprotocol/sdk/package.json");
}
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
    explicit HttpPeer(bool json) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            const char* mode = json ? "--json" : "--sse";
            execlp("node", "node", server_script().c_str(), "http", mode, static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        FILE* f = fdopen(fds[0], "r");
        char line[128] = {};
        if (f && fgets(line, sizeof line, f)) {
            int port = 0;
            if (sscanf(line, "listening %d", &port) == 1) base_ = "http://127.0.0.1:" + std::to_string(port);
        }
        if (f) fclose(f);
    }
    ~HttpPeer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& base() const { return base_; }

private:
    pid_t pid_ = -1;
    std::string base_;
};

}  // namespace vantiro::mcp::testing
