#pragma once
// The file-access guard of every node that opens a path taken from workflow
// data: such a path must lie inside one of the allowed roots.
//
// The allowed roots are the process's working directory and every folder
// listed in the environment variable VANTIRO_FILE_ROOTS (separated by ':'),
// read at each check; set_extra_file_roots adds roots from code (tests, an
// embedding application). A path is checked after it is made absolute and
// its "..", "." and symbolic links are resolved (as far as it exists), so a
// link that points out of a root is refused like the target itself.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vantiro::base::fs {

inline constexpr std::string_view kFileRootsVariable = "VANTIRO_FILE_ROOTS";

// The resolved absolute path when `path` lies inside an allowed root; else
// the refusal text, which names the path as given.
base::Result<std::filesystem::path, std::string> check_file_access(std::string_view path);

// The roots in force now, resolved (the working directory first).
std::vector<std::filesystem::path> allowed_file_roots();

// Roots added from code on top of the working directory and the variable;
// replaces the previous list.
void set_extra_file_roots(std::vector<std::filesystem::path> roots);

}  // namespace vantiro::base::fs
