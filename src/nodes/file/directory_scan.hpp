#pragma once
// The directory walk of DirectoryReaderNode and the name order of its
// listing.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "nodes/common/node_helpers.hpp"

namespace vantiro::nodes {

struct DirectoryScanSettings {
    bool recursive = true;
    // 0 is no limit; a negative value counts as a very large one.
    std::int64_t max_depth = 0;
    // Compared lower-cased with the lower-cased extension of files.
    std::vector<std::string> extensions;
    // File-name globs ("*", "?", "[...]"); a pattern that does not compile is
    // dropped with a warning event.
    std::vector<std::string> glob_patterns;
};

// The extension of a file name: the text after its last dot; none (empty)
// for a name without a dot, one whose only dot leads, and "..".
std::string_view file_name_extension(std::string_view name);

// Walks `root` depth-first without following links (the root itself is
// followed), filters files and links by extension and glob (directories are
// always listed), and returns one entry Object per item (path, name,
// extension, size_bytes, is_dir, modified) sorted by name. `shown` is the
// path written in front of each entry's relative path. Blocks.
NodeOutcome<ValueArray> scan_directory(const std::filesystem::path& root, const std::string& shown,
                                       const DirectoryScanSettings& settings);

// Stable sort by the String member `name` in byte order; an element without
// one sorts as the empty text.
void sort_entries_by_name(ValueArray& entries);

}  // namespace vantiro::nodes
