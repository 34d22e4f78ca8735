#pragma once
// Running one child program for the code nodes, bounded in every direction.
//
// This is containment, not a sandbox: the child runs as the engine's user and
// can read whatever that user can. What it does guarantee:
// - the child starts with a minimal environment (PATH, HOME and TMPDIR set to
//   the temporary directory, a UTF-8 locale, plus the caller's extra
//   variables), so none of the engine's credentials reach it;
// - it leads its own process group, and the whole group is killed when the
//   time limit passes, when the child itself ends (nothing it forked stays
//   behind), or when the awaiting execution is dropped;
// - CPU time, data size and written file size are capped (setrlimit);
// - each captured stream is capped; more output kills the group;
// - its standard input is written while its output is read, so large input
//   and large output never wait on each other.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/cancellation_token.hpp"

namespace vantiro::nodes::code {

struct ChildLimits {
    std::uint64_t data_bytes = 2ULL << 30;       // RLIMIT_DATA
    std::uint64_t file_bytes = 64ULL << 20;      // RLIMIT_FSIZE
    std::size_t output_bytes = 16U << 20;        // per captured stream
};

struct ChildSpec {
    std::string program;  // found on the engine's PATH when it has no '/'
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> extra_env;
    std::optional<std::string> working_dir;
    std::optional<std::string> stdin_data;  // none: the null device
    bool capture_stderr = true;             // false: the null device
    std::chrono::milliseconds time_limit{30000};
    ChildLimits limits{};
};

struct ChildOutcome {
    enum class Kind : std::uint8_t { Exited, TimedOut, SpawnFailed, WaitFailed, OutputTooLarge, Cancelled };
    Kind kind = Kind::Exited;
    int exit_code = 0;       // Exited: the code, or 128 + the signal number when killed by one
    std::string out;         // raw bytes of standard output
    std::string err;         // raw bytes of standard error
    std::string error_text;  // SpawnFailed / WaitFailed: the system's text; OutputTooLarge: the stream
};

// Starts the child and waits for it on the blocking pool. The child's process
// group is killed when `cancel` fires (the outcome is then Cancelled) and when
// the caller's coroutine is destroyed.
boost::asio::awaitable<ChildOutcome> run_child(ChildSpec spec, async::CancellationToken cancel);

// The whole-millisecond time limit from a signed count of `unit`s, saturated
// so that huge counts never overflow.
std::chrono::milliseconds saturated_limit(std::int64_t count, std::int64_t ms_per_unit);

}  // namespace vantiro::nodes::code
