/*
 * Turns a code node's inputs into one run of a child interpreter and reads the result back. A
 * caller first uses read_script_inputs and positive_limit, which refuse bad values before anything
 * is started, then awaits run_script with a finished wrapper script. That call owns the temporary
 * file for as long as the child runs and maps outcomes other than an exit to node errors. After an
 * exit, read_sentinel_block picks the JSON result out of the captured text. No state is kept
 * between runs.
 */
#include "nodes/code/script_run.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include "base/hash/hash.hpp"
#include "base/json/codec.hpp"
#include "base/text/utf8.hpp"
#include "core/error_source.hpp"
#include "core/value_json.hpp"
#include "nodes/code/code_nodes.hpp"

namespace vantiro::nodes::code {

// Checks code, then output_vars, then inputs, and returns the first failure. Non-string names are
// dropped: ["a", 3] yields just "a", while [3] leaves nothing and is refused.
NodeOutcome<ScriptInputs> read_script_inputs(const ValueMap& in) {
    ScriptInputs out;
    auto code = get_required_string(in, "code");
    if (!code) return base::unexpected(std::move(code.error()));
    out.code = std::move(*code);
    const Value* vars = in.find("output_vars");
    if (vars == nullptr) return base::unexpected(NodeError::missing_input("output_vars"));
    if (!vars->is_array()) {
        return base::unexpected(NodeError::invalid_input("output_vars", "array of strings", value_debug_text(*vars)));
    }
    for (const Value& v : vars->as_array()) {
        if (v.is_string()) out.output_vars.emplace_back(v.as_string());
    }
    if (out.output_vars.empty()) {
        return base::unexpected(
            NodeError::invalid_input("output_vars", "non-empty array of strings", "empty or non-string array"));
    }
    const Value* given = in.find("inputs");
    if (given == nullptr) {
        out.inputs_json = "{}";
    } else {
        // Serialised before the type check because the error message quotes the same text.
        value_to_json_text(*given, out.inputs_json);
        if (!given->is_object()) {
            return base::unexpected(NodeError::invalid_input("inputs", "object", out.inputs_json));
        }
    }
    return out;
}

NodeOutcome<std::chrono::milliseconds> positive_limit(std::int64_t count, std::int64_t ms_per_unit,
                                                      std::string_view port) {
    if (count <= 0) {
        return base::unexpected(NodeError::invalid_input(std::string(port), "positive integer", std::to_string(count)));
    }
    return saturated_limit(count, ms_per_unit);
}

namespace {

// Removes the script file when the run ends or is dropped.
struct ScriptFile {
    std::filesystem::path path;
    // Stays false when the file could not be created, for instance because the path already
    // exists, so the destructor does not delete a file that belongs to someone else.
    bool written = false;
    ~ScriptFile() {
        if (written) {
            // The error_code overload reports failure without throwing, which matters in a
            // destructor.
            std::error_code ec;
            std::filesystem::remove(path, ec);
        }
    }
};

// Created exclusively and readable by the engine's user only.
int write_script(const std::filesystem::path& path, const std::string& script) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    std::size_t done = 0;
    // write may accept fewer bytes than asked. If 4096 of 10000 go through, the next call starts
    // at offset 4096 with 5904 left. An interrupted call is simply repeated.
    while (done < script.size()) {
        const ssize_t w = ::write(fd, script.data() + done, script.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            // Saved first, since close may overwrite errno.
            const int e = errno;
            ::close(fd);
            return e;
        }
        done += static_cast<std::size_t>(w);
    }
    // close can report a write error that surfaced late, so its result decides success too.
    return ::close(fd) == 0 ? 0 : errno;
}

}  // namespace

// Expects an outcome the caller has not already handled as an exit or a time-out; either of those
// would land in the default branch as a process error.
NodeError child_failure(const ChildOutcome& outcome, std::string_view spawn_what, std::string_view wait_what) {
    switch (outcome.kind) {
        case ChildOutcome::Kind::SpawnFailed:
            return io_failure(fmt::format("failed to spawn {}", spawn_what), outcome.error_text);
        case ChildOutcome::Kind::Cancelled: return NodeError::cancelled();
        case ChildOutcome::Kind::OutputTooLarge:
            return NodeError::resource_limit(outcome.error_text,
                                             fmt::format("{} bytes", ChildLimits{}.output_bytes));
        default:
            return io_failure(fmt::format("{} process error", wait_what), outcome.error_text);
    }
}

boost::asio::awaitable<NodeOutcome<ChildOutcome>> run_script(Interpreter interpreter, std::string script,
                                                             std::string stdin_json,
                                                             std::chrono::milliseconds time_limit,
                                                             NodeError timeout, async::CancellationToken cancel) {
    // Lives in the coroutine frame, so the script stays on disk across the await and goes when the
    // frame does, including when the run is dropped halfway.
    ScriptFile file;
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    if (ec) {
        co_return base::unexpected(
            io_failure(fmt::format("failed to write {} wrapper script", interpreter.language), ec.message()));
    }
    // A random UUID keeps parallel runs from choosing the same name.
    file.path = dir / fmt::format("{}{}{}", interpreter.file_prefix, base::Uuid::v4().to_string(),
                                  interpreter.extension);
    if (const int e = write_script(file.path, script); e != 0) {
        co_return base::unexpected(
            io_failure(fmt::format("failed to write {} wrapper script", interpreter.language), std::strerror(e)));
    }
    file.written = true;
    ChildSpec spec;
    spec.program = std::string(interpreter.program);
    spec.args = {file.path.string()};
    spec.stdin_data = std::move(stdin_json);
    spec.time_limit = time_limit;
    auto run = run_child(std::move(spec), std::move(cancel));
    ChildOutcome outcome = co_await std::move(run);
    switch (outcome.kind) {
        // A nonzero exit code still counts as an exit here; judging it is left to the caller.
        case ChildOutcome::Kind::Exited: co_return std::move(outcome);
        case ChildOutcome::Kind::TimedOut: co_return base::unexpected(std::move(timeout));
        default: {
            const std::string process = fmt::format("{} process", interpreter.program);
            co_return base::unexpected(child_failure(outcome, process, interpreter.program));
        }
    }
}

NodeOutcome<std::optional<Value>> read_sentinel_block(std::string_view out, std::string_view start,
                                                      std::string_view end, std::string_view language) {
    const auto s = out.find(start);
    // A missing start passes its npos on to e, so the single test below covers both markers. With
    // "ab<<1>>" and markers "<<" and ">>", s is 2, e is 5, and the slice is one character from
    // index 4.
    const auto e = s == std::string_view::npos ? s : out.find(end, s + start.size());
    if (e == std::string_view::npos) return std::optional<Value>();
    auto parsed = base::json::from_json<Value>(base::trim_white_space(out.substr(s + start.size(), e - s - start.size())));
    if (!parsed) {
        const std::string text = parsed.error().to_string();
        return base::unexpected(NodeError::execution_failed(
            fmt::format("failed to parse {} output JSON: {}. Raw stdout: {}", language, text, out),
            core::error_source_from_text(text)));
    }
    return std::optional<Value>(std::move(*parsed));
}

// Rounds down: 1999 microseconds give 1. A negative difference is reported as 0.
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
    const auto d = std::chrono::steady_clock::now() - start;
    return d.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace vantiro::nodes::code
