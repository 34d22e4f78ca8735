#pragma once
// Which commands may be started as local MCP servers. Fail closed: by default
// only the curated MCP launchers (python, python3, uv, uvx, node, npx, deno,
// bun, docker; a trailing .exe, .cmd, .bat, .com or .ps1 is ignored), given as
// a bare name or as an absolute path inside a vetted system directory.
// Traversal ("..") and relative paths are refused always; unlisted commands
// only pass a validator built with `allow_arbitrary()`, and each such pass is
// logged as a warning.
#include <string>
#include <string_view>
#include <vector>

#include "mcp/error.hpp"

namespace vantiro::mcp {

class CommandValidator {
public:
    CommandValidator();
    static CommandValidator allow_arbitrary();

    // Nothing, or McpError::Transport with the refusal.
    McpResult<base::Unit> validate(std::string_view command) const;

    const std::vector<std::string>& allowlist() const { return allowlist_; }
    // The directories an absolute launcher path must resolve into.
    static const std::vector<std::string>& vetted_directories();

private:
    std::vector<std::string> allowlist_;
    bool allow_arbitrary_ = false;
};

}  // namespace vantiro::mcp
