#pragma once
// The stdio client transport: starts a local MCP server as a child process
// (only through the command validator) and speaks JSON-RPC over its standard
// input and output, one message per line by default. The child's standard
// error goes to the null device; it gets the parent's environment and
// working directory.
//
// Releasing the transport ends the child: its standard input is closed, it
// has 2 s to exit, then gets SIGTERM, 2 s more, then SIGKILL, and is reaped
// (on a helper thread, so releasing never blocks).
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "base/async/runtime.hpp"
#include "mcp/transport/command_validator.hpp"
#include "mcp/transport/framing.hpp"
#include "mcp/transport/transport.hpp"

namespace vantiro::mcp {

struct StdioOptions {
    StdioFraming framing = StdioFraming::Lines;
    CommandValidator validator{};
};

class StdioClientTransport final : public McpTransport {
public:
    struct State;
    // Validates the command, then starts it with `args`, each one argument.
    static McpResult<std::shared_ptr<StdioClientTransport>> spawn(std::shared_ptr<async::Runtime> runtime,
                                                                  const std::string& command,
                                                                  const std::vector<std::string>& args,
                                                                  StdioOptions options = {});
    ~StdioClientTransport() override;

    boost::asio::awaitable<McpResult<std::string>> request(JsonRpcId id, std::string message,
                                                           std::chrono::nanoseconds timeout) override;
    std::optional<McpResult<std::string>> request_here(const JsonRpcId& id, const std::string& message,
                                                       std::chrono::nanoseconds timeout) override;
    boost::asio::awaitable<McpResult<base::Unit>> notify(std::string message) override;
    std::string_view kind() const override { return "stdio"; }
    std::vector<std::string> take_server_messages() override;
    pid_t pid() const;

private:
    explicit StdioClientTransport(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace vantiro::mcp
