#pragma once
// The stdio server loop: serves one MCP client over a pair of file
// descriptors (the process's standard input and output). It reads one framed
// message at a time, hands it to the server core, writes the reply, and
// returns at the end of input or when an error makes the stream unusable.
// Messages are handled strictly one at a time; standard output is written
// under an asynchronous lock, one whole frame at a time, so replies and
// server-initiated requests never interleave.
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "mcp/server/server_core.hpp"
#include "mcp/transport/framing.hpp"

namespace vantiro::mcp {

struct StdioServerConfig {
    // Verified posture: this identity is attached to every request; none
    // for an unauthenticated connection.
    std::optional<CallerIdentity> caller;
    std::shared_ptr<McpServerCore> server;
    // Longest accepted line (line framing).
    std::size_t max_message_bytes = kMaxMessageBytes;
    StdioFraming framing = StdioFraming::Lines;
};

// Runs the loop over `in_fd` and `out_fd` on the caller's runtime.
boost::asio::awaitable<McpResult<base::Unit>> serve_stdio(StdioServerConfig config, int in_fd = 0, int out_fd = 1);

// The engine entry of a blocking caller: runs the loop over the process's
// standard streams on a runtime of its own until it returns.
McpResult<base::Unit> run_stdio_server(StdioServerConfig config);

}  // namespace vantiro::mcp
