#pragma once
// Blocking file operations of the file nodes (run on the blocking pool):
// a read bounded by a size limit, exclusive creation and the atomic
// replacement through a temporary file.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace vantiro::nodes::file_io {

struct IoError {
    std::string text;  // the system's description
};

enum class ReadRefusal : std::uint8_t { None, TooLarge };

struct ReadOutcome {
    std::vector<std::uint8_t> bytes;
    ReadRefusal refusal = ReadRefusal::None;
};

// Reads a regular file; reads at most `limit` + 1 bytes, so a file that grew
// past the limit (or never ends) is reported TooLarge instead of read whole.
base::Result<ReadOutcome, IoError> read_bounded(const std::filesystem::path& path, std::uint64_t limit);

// Creates the file, failing when anything exists at the path (no link is
// followed), and writes all bytes.
base::Result<base::Unit, IoError> write_exclusive(const std::filesystem::path& path,
                                                   std::span<const std::uint8_t> bytes);
// Creates or truncates, and writes all bytes.
base::Result<base::Unit, IoError> write_truncate(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> bytes);

// Writes `temp` exclusively (no link followed), syncs it, renames it over
// `target` (or, with `no_replace`, only when nothing is at `target`). The
// temporary file is removed on every failure. `step` tells which step failed:
// "temp" or "rename" or "exists".
struct AtomicFailure {
    std::string step;
    std::string text;
};
base::Result<base::Unit, AtomicFailure> write_atomic(const std::filesystem::path& target,
                                                      const std::filesystem::path& temp,
                                                      std::span<const std::uint8_t> bytes, bool no_replace);

enum class AppendStep : std::uint8_t { Open, Write, Flush };
struct AppendFailure {
    AppendStep step;
    std::string text;
};
base::Result<base::Unit, AppendFailure> append(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace vantiro::nodes::file_io
