#pragma once
// The code family of the node library: Python and JavaScript run in child
// interpreters, allowed external commands, and syntax checks of source text.
//
// The child-process nodes are NOT a security boundary. The Python import
// restriction and the JavaScript removal of `require` stop accidents, not an
// attacker: a determined script gets around both. What holds is the
// containment of child_process.hpp (minimal environment, process-group kill,
// resource limits, bounded output). Run only code you would run yourself.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_api/node_registry.hpp"
#include "nodes/common/node_helpers.hpp"

namespace vantiro::nodes {

std::unique_ptr<core::NodeFactory> make_python_code_factory();
std::unique_ptr<core::NodeFactory> make_js_code_factory();
std::unique_ptr<core::NodeFactory> make_subprocess_factory();
std::unique_ptr<core::NodeFactory> make_code_validation_factory();

void register_python_code(core::NodeRegistry& registry);
void register_js_code(core::NodeRegistry& registry);
void register_subprocess(core::NodeRegistry& registry);
void register_code_validation(core::NodeRegistry& registry);

namespace code {

extern const std::vector<std::string_view> kBlockedPythonModules;
extern const std::vector<std::string_view> kDefaultAllowedImports;

// The complete wrapper scripts around user code (the code travels Base64
// encoded, never pasted in as source).
std::string build_python_wrapper(std::string_view code, const std::vector<std::string>& output_vars,
                                 const std::vector<std::string>& allowed_imports);
std::string build_js_wrapper(std::string_view code, const std::vector<std::string>& output_vars, bool console_capture);

// The run-time list may narrow the configured one, never widen it; an empty
// configured list takes the run-time list as it is.
std::vector<std::string> effective_allowed_commands(const std::vector<std::string>& configured,
                                                    const std::vector<std::string>* runtime);
// Passes a command equal to an entry, or whose file name is; else
// ExecutionFailed naming the command and the list.
NodeOutcome<base::Unit> check_allowed_command(std::string_view command, const std::vector<std::string>& allowed);

// The outcome of a syntax check.
struct CheckOutcome {
    core::ValueArray errors;
    core::ValueArray warnings;
};
CheckOutcome check_delimiters(std::string_view code);
CheckOutcome check_python_syntax(std::string_view code);
CheckOutcome check_json_syntax(std::string_view code);
CheckOutcome check_yaml_syntax(std::string_view code);
CheckOutcome check_toml_syntax(std::string_view code);

}  // namespace code
}  // namespace vantiro::nodes
