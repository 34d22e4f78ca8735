#pragma once
// What the Python and JavaScript nodes share: reading `code`, `output_vars`
// and `inputs`, and running a wrapper script in a child interpreter.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nodes/code/child_process.hpp"
#include "nodes/common/node_helpers.hpp"

namespace vantiro::nodes::code {

struct ScriptInputs {
    std::string code;
    std::vector<std::string> output_vars;
    std::string inputs_json;  // a JSON object, without added white space
};

NodeOutcome<ScriptInputs> read_script_inputs(const ValueMap& inputs);

// A time limit from an Integer count of `unit`s; zero or negative is refused
// naming `port` (a limit of zero would kill every run at once, and a
// negative one has no meaning).
NodeOutcome<std::chrono::milliseconds> positive_limit(std::int64_t count, std::int64_t ms_per_unit,
                                                      std::string_view port);

struct Interpreter {
    std::string_view program;      // "python3"
    std::string_view file_prefix;  // "vantiro_py_"
    std::string_view extension;    // ".py"
    std::string_view language;     // "Python", in the script-writing message
};

// Writes the script to a fresh temporary file, runs it with the interpreter
// feeding `stdin_json`, and deletes the file on every outcome. An exit comes
// back as the outcome; a time-out, a start or wait failure and too much
// output come back as the node's error (`timeout` for a time-out).
boost::asio::awaitable<NodeOutcome<ChildOutcome>> run_script(Interpreter interpreter, std::string script,
                                                             std::string stdin_json,
                                                             std::chrono::milliseconds time_limit,
                                                             NodeError timeout, async::CancellationToken cancel);

// An outcome that is not an exit as the node error the three child nodes
// share: "failed to spawn {what}: {e}", "{what} process error: {e}" and the
// output bound.
NodeError child_failure(const ChildOutcome& outcome, std::string_view spawn_what, std::string_view wait_what);

// The JSON value between the first `start` sentinel of `out` and the first
// `end` after it; nothing when either is missing; "failed to parse {language}
// output JSON: {error}. Raw stdout: {out}" when the block does not read.
NodeOutcome<std::optional<Value>> read_sentinel_block(std::string_view out, std::string_view start,
                                                      std::string_view end, std::string_view language);

// Whole milliseconds since `start`.
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start);

}  // namespace vantiro::nodes::code
