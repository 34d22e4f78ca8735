/*
 * Decides whether a command string may be started, by checking its text first and the file system
 * last. validate refuses empty, traversing and relative forms for every validator, then reduces
 * the command to a file name and looks it up in the allowlist. A strict validator also resolves an
 * absolute path and compares its directory with the vetted ones, while one from allow_arbitrary
 * skips both refusals and logs unlisted names. The checks keep no state between calls.
 */
#include "mcp/transport/command_validator.hpp"

#include <array>
#include <cctype>
#include <climits>
#include <cstdlib>

#include "base/diag/event.hpp"

namespace vantiro::mcp {

namespace {

// Entries must be lower case, because ends_with_nocase lowers only the command's side of the
// comparison.
constexpr std::array<std::string_view, 5> kExtensions{".exe", ".cmd", ".bat", ".com", ".ps1"};

bool ends_with_nocase(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        // tolower is undefined for negative values other than EOF, so a char above 0x7F has to go
        // through unsigned char first.
        unsigned char a = static_cast<unsigned char>(s[s.size() - suffix.size() + i]);
        if (std::tolower(a) != static_cast<unsigned char>(suffix[i])) return false;
    }
    return true;
}

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& s : items) {
        if (!out.empty()) out += ", ";
        out += s;
    }
    return out;
}

// Follows symbolic links and needs the path to exist. Any failure gives an empty string, which
// callers must treat as "not resolved" and never as a directory.
std::string resolved(const std::string& path) {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) == nullptr) return {};
    return buf;
}

}  // namespace

CommandValidator::CommandValidator()
    : allowlist_{"python", "python3", "uv", "uvx", "node", "npx", "deno", "bun", "docker"} {}

CommandValidator CommandValidator::allow_arbitrary() {
    CommandValidator v;
    v.allow_arbitrary_ = true;
    return v;
}

// The list is built on first use and shared from then on, so the returned reference stays valid
// for the rest of the program.
const std::vector<std::string>& CommandValidator::vetted_directories() {
    static const std::vector<std::string> dirs{"/usr/bin", "/usr/local/bin", "/bin", "/usr/sbin", "/sbin",
                                               "/usr/local/sbin", "/opt/homebrew/bin"};
    return dirs;
}

McpResult<base::Unit> CommandValidator::validate(std::string_view command) const {
    auto refuse = [](std::string text) { return base::unexpected(McpError::transport(std::move(text))); };
    if (command.empty()) return refuse("command must not be empty");
    // The test is on the plain text, so it also refuses a name such as "a..b" in which the dots
    // are not a path component.
    if (command.find("..") != std::string_view::npos) {
        return refuse("command contains path traversal sequence '..'");
    }
    auto relative = [&] {
        return refuse(fmt::format(
            "command '{}' is a relative/CWD-relative path and was rejected (fail-closed MCP local-server spawn "
            "safety); pass a bare command name (resolved via the system PATH) or an absolute path",
            command));
    };
    // Catches a drive letter with no slash after it, such as "C:" or "C:tool.exe", which has no
    // separator for the next test to find. "C:\tool.exe" is not matched here but is refused below,
    // since it does not start with '/'.
    const bool drive = std::isalpha(static_cast<unsigned char>(command[0])) && command.size() >= 2 &&
                       command[1] == ':' && (command.size() == 2 || (command[2] != '\\' && command[2] != '/'));
    if (drive) return relative();
    const bool has_separator = command.find_first_of("/\\") != std::string_view::npos;
    // With a separator present, only a leading '/' counts as absolute, so "./python" and
    // "bin/python" both stop here. A bare "python" has no separator and goes on.
    if (has_separator && command.front() != '/') return relative();

    std::size_t cut = command.find_last_of("/\\");
    std::string_view file = cut == std::string_view::npos ? command : command.substr(cut + 1);
    std::string_view stem = file;
    for (std::string_view ext : kExtensions) {
        // At most one extension is removed, and the name must be longer than it so that ".exe"
        // does not become an empty stem. "python.EXE" gives "python", while "node.cmd.exe" gives
        // "node.cmd", which is not listed.
        if (file.size() > ext.size() && ends_with_nocase(file, ext)) {
            stem = file.substr(0, file.size() - ext.size());
            break;
        }
    }
    bool listed = false;
    for (const auto& entry : allowlist_) {
        // The comparison is case-sensitive, so "Python" is not "python". The full file name is
        // tried as well as the stem, so an entry that itself ends in an extension would also
        // match.
        if (entry == file || entry == stem) listed = true;
    }
    if (!allow_arbitrary_) {
        if (!listed) {
            return refuse(fmt::format(
                "command '{}' is not in the allowlist and was rejected (fail-closed MCP local-server spawn safety); "
                "allowed commands: {}. To permit unlisted commands, construct the validator with "
                "CommandValidator::allow_arbitrary()",
                file, join(allowlist_)));
        }
        // A bare name has no directory to check and is accepted on its name alone.
        if (has_separator) {
            // The resolved file must sit directly in a vetted directory.
            std::string real = resolved(std::string(command));
            bool vetted = false;
            if (!real.empty()) {
                const std::size_t slash = real.rfind('/');
                // A file directly under the root has its only slash at 0, where substr would give
                // an empty string, so "/" is used. The directory must match exactly:
                // "/usr/bin/python3" gives "/usr/bin", while "/usr/bin/extra/python3" gives
                // "/usr/bin/extra" and is refused.
                std::string dir = slash == 0 || slash == std::string::npos ? std::string("/") : real.substr(0, slash);
                for (const auto& d : vetted_directories()) {
                    // Vetted directories can be links themselves. Where "/bin" links to
                    // "/usr/bin", the resolved command never shows "/bin", so the resolved form is
                    // compared too. A directory that does not exist resolves to nothing and is
                    // kept from matching by the empty test.
                    if (dir == d || (!resolved(d).empty() && dir == resolved(d))) vetted = true;
                }
            }
            // A path that could not be resolved also ends here, so a missing file is refused with
            // the same message.
            if (!vetted) {
                return refuse(fmt::format(
                    "command '{}' is an absolute path outside the vetted system directories and was rejected "
                    "(fail-closed MCP local-server spawn safety); vetted directories: {}. To permit it, construct "
                    "the validator with CommandValidator::allow_arbitrary()",
                    command, join(vetted_directories())));
            }
        }
        return base::Unit{};
    }
    // Reached only with allow_arbitrary_ set. The warning depends on the name alone, and a listed
    // name passes without one.
    if (!listed) {
        VANTIRO_EVENT(diag::Level::Warn, "vantiro_mcp::transport::command_validator",
                      "stdio transport: spawning a command outside the curated allowlist because "
                      "CommandValidator::allow_arbitrary() was explicitly opted into",
                      diag::str("command", file));
    }
    return base::Unit{};
}

}  // namespace vantiro::mcp
