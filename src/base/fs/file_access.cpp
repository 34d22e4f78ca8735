/*
 * Decides whether a path may be opened by bringing both the path and the allowed roots to the same
 * resolved form and then comparing them component by component. check_file_access builds the root
 * list afresh from allowed_file_roots and stops at the first root that contains the path. The
 * extra roots are the state shared between calls, and both the code that replaces them and the
 * code that reads them hold the one mutex.
 */
#include "base/fs/file_access.hpp"

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace vantiro::base::fs {
namespace {

namespace stdfs = std::filesystem;

std::mutex& extra_mutex() {
    static std::mutex m;
    return m;
}
std::vector<stdfs::path>& extra_roots() {
    static std::vector<stdfs::path> roots;
    return roots;
}

// Absolute, with "..", "." and links of the existing prefix resolved; the
// part that does not exist yet is normalised lexically.
bool resolve(const stdfs::path& p, stdfs::path& out) {
    std::error_code ec;
    stdfs::path abs = stdfs::absolute(p, ec);
    if (ec) return false;
    out = stdfs::weakly_canonical(abs, ec);
    if (ec) return false;
    out = out.lexically_normal();
    return true;
}

// Compares whole components, so the root /data admits /data and /data/x but not /database. Both
// arguments must already be resolved, since ".." and links get no treatment here.
bool inside(const stdfs::path& path, const stdfs::path& root) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator of the root
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

}  // namespace

std::vector<stdfs::path> allowed_file_roots() {
    std::vector<stdfs::path> roots;
    stdfs::path resolved;
    std::error_code ec;
    // ec is tested after current_path has set it, so an unreadable working directory adds no root.
    if (resolve(stdfs::current_path(ec), resolved) && !ec) roots.push_back(resolved);
    if (const char* env = std::getenv(std::string(kFileRootsVariable).c_str()); env != nullptr) {
        std::string_view list(env);
        while (!list.empty()) {
            const auto cut = list.find(':');
            const std::string_view item = list.substr(0, cut);
            // Empty items are skipped, so "/a::/b" yields just /a and /b.
            if (!item.empty() && resolve(stdfs::path(item), resolved)) roots.push_back(resolved);
            if (cut == std::string_view::npos) break;
            list.remove_prefix(cut + 1);
        }
    }
    std::lock_guard lock(extra_mutex());
    for (const auto& root : extra_roots()) {
        if (resolve(root, resolved)) roots.push_back(resolved);
    }
    return roots;
}

void set_extra_file_roots(std::vector<stdfs::path> roots) {
    std::lock_guard lock(extra_mutex());
    extra_roots() = std::move(roots);
}

base::Result<stdfs::path, std::string> check_file_access(std::string_view path) {
    stdfs::path resolved;
    // A NUL is refused because C file calls would stop at it and open a shorter path than the one
    // checked.
    if (path.empty() || path.find('\0') != std::string_view::npos || !resolve(stdfs::path(path), resolved)) {
        return base::unexpected(fmt::format("'{}' is not a usable path", path));
    }
    for (const auto& root : allowed_file_roots()) {
        if (inside(resolved, root)) return resolved;
    }
    return base::unexpected(fmt::format("'{}' lies outside the allowed file roots (working directory and {})",
                                        path, kFileRootsVariable));
}

}  // namespace vantiro::base::fs
