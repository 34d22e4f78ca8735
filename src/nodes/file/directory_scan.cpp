/*
 * Walks a directory tree and turns the items that pass the filters into entry objects.
 * scan_directory first prepares the settings, lower-casing extensions and dropping faulty globs,
 * then steps through the tree, and last sorts the entries by name. The file system decides the
 * order of the walk, so the sort is what puts the listing in order. A failed step of the walk ends
 * the scan with an error, and the entries gathered so far are discarded.
 */
#include "nodes/file/directory_scan.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fnmatch.h>
#include <optional>
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/diag/event.hpp"
#include "base/text/utf8.hpp"

namespace vantiro::nodes {
namespace {

constexpr std::string_view kTarget = "vantiro_nodes::file::directory_reader";

// The pattern's fault, if it has one: an unclosed bracket class or a
// trailing escape character.
std::optional<std::string> glob_fault(std::string_view pattern) {
    // An escaped character is skipped, so \[ opens no class. A ] straight after [, [! or [^ is a
    // member and does not close the class: in []a] it runs from offset 0 to 3, while [abc is
    // reported as unclosed at offset 0.
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\') {
            if (i + 1 == pattern.size()) return std::string("pattern ends in an escape character");
            ++i;
        } else if (pattern[i] == '[') {
            std::size_t j = i + 1;
            if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) ++j;
            if (j < pattern.size() && pattern[j] == ']') ++j;
            while (j < pattern.size() && pattern[j] != ']') ++j;
            if (j >= pattern.size()) return fmt::format("unclosed character class at offset {}", i);
            i = j;
        }
    }
    return std::nullopt;
}

std::string_view name_of_entry(const Value& entry) {
    if (!entry.is_object()) return {};
    const Value* name = entry.as_object().find("name");
    return name != nullptr && name->is_string() ? name->as_string() : std::string_view();
}

NodeError walk_error(const std::error_code& ec, const std::filesystem::path& at) {
    return io_failure("error scanning directory",
                      fmt::format("{}: {}", base::utf8_lossy(at.native()), ec.message()));
}

}  // namespace

std::string_view file_name_extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name == "..") return {};
    return name.substr(dot + 1);
}

// Stability matters for items of the same name in different folders: a/x.txt and b/x.txt keep the
// order of the walk.
void sort_entries_by_name(ValueArray& entries) {
    if (entries.size() < 2) return;
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Value& a, const Value& b) { return name_of_entry(a) < name_of_entry(b); });
}

NodeOutcome<ValueArray> scan_directory(const std::filesystem::path& root, const std::string& shown,
                                       const DirectoryScanSettings& settings) {
    namespace fs = std::filesystem;
    std::vector<std::string> extensions;
    for (const std::string& e : settings.extensions) extensions.push_back(base::to_lower_full(e));
    std::vector<std::string> patterns;
    for (const std::string& p : settings.glob_patterns) {
        if (auto fault = glob_fault(p)) {
            VANTIRO_EVENT_FMT(diag::Level::Warn, kTarget, "invalid glob pattern '{}': {}", (p, *fault));
            continue;
        }
        patterns.push_back(p);
    }
    // Depth counts from 1 for the root's own children. With limit 2 a folder at depth 2 is listed
    // but not entered. A max_depth of -1 becomes 18446744073709551615 in the cast.
    const std::uint64_t limit = !settings.recursive ? 1
                                : settings.max_depth != 0 ? static_cast<std::uint64_t>(settings.max_depth)
                                                           : UINT64_MAX;

    ValueArray entries;
    std::error_code ec;
    // With no options set, links are not followed, and a folder that denies access is an error
    // instead of being skipped.
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
    if (ec) return base::unexpected(walk_error(ec, root));
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) return base::unexpected(walk_error(ec, root));
        const fs::path& item = it->path();
        const std::uint64_t depth = static_cast<std::uint64_t>(it.depth()) + 1;
        struct stat st{};
        // lstat describes a link itself, so a link to a folder counts as a non-directory and goes
        // through the filters. errno is saved at once, as later calls may overwrite it.
        const bool have_stat = ::lstat(item.c_str(), &st) == 0;
        const int stat_errno = have_stat ? 0 : errno;
        const bool is_dir = have_stat && S_ISDIR(st.st_mode);
        if (is_dir && depth >= limit) it.disable_recursion_pending();

        const std::string file_name = item.filename().native();
        const bool name_ok = base::is_valid_utf8(file_name);
        const std::string_view name = name_ok ? std::string_view(file_name) : std::string_view();
        if (!is_dir && !extensions.empty()) {
            const std::string ext = base::to_lower_full(file_name_extension(name));
            // `ext` holds no dot, so a setting of "RS" matches main.rs and a setting of ".rs"
            // matches nothing.
            if (std::find(extensions.begin(), extensions.end(), ext) == extensions.end()) continue;
        }
        if (!is_dir && !patterns.empty()) {
            const std::string n(name);
            const bool any = std::any_of(patterns.begin(), patterns.end(),
                                         [&](const std::string& p) { return ::fnmatch(p.c_str(), n.c_str(), 0) == 0; });
            if (!any) continue;
        }
        // With root /data/in shown as "in", the item /data/in/a/b.txt gives "a/b.txt" here and
        // "in/a/b.txt" as its entry path.
        const fs::path relative = item.lexically_relative(root);
        const std::string entry_path = base::utf8_lossy((fs::path(shown) / relative).native());
        // Checked after the filters, so a file that vanished during the walk fails the scan only
        // if it would have been listed.
        if (!have_stat) {
            return base::unexpected(
                io_failure(fmt::format("failed to read metadata for '{}'", entry_path), std::strerror(stat_errno)));
        }
        const std::int64_t modified = st.st_mtim.tv_sec > 0 ? static_cast<std::int64_t>(st.st_mtim.tv_sec) : 0;
        ValueMap entry;
        entry.insert_or_assign(std::string_view("extension"), Value(file_name_extension(name)));
        entry.insert_or_assign(std::string_view("is_dir"), Value(is_dir));
        entry.insert_or_assign(std::string_view("modified"), Value(std::to_string(modified)));
        entry.insert_or_assign(std::string_view("name"), Value(name));
        entry.insert_or_assign(std::string_view("path"), Value(entry_path));
        entry.insert_or_assign(std::string_view("size_bytes"),
                               Value(is_dir ? std::int64_t{0} : static_cast<std::int64_t>(st.st_size)));
        entries.emplace_back(std::move(entry));
    }
    // A failing increment turns the iterator into the end iterator, so the loop stops before its
    // own check runs. Without this line a broken walk would pass for a complete listing.
    if (ec) return base::unexpected(walk_error(ec, root));
    sort_entries_by_name(entries);
    return entries;
}

}  // namespace vantiro::nodes
