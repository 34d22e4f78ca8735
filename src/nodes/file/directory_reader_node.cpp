// DirectoryReaderNode: lists a directory (recursively, to a depth) with
// extension and glob filters; the walk runs on the blocking pool.
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/file/directory_scan.hpp"
#include "nodes/file/file_nodes.hpp"

namespace vantiro::nodes {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

constexpr std::string_view kTypeName = "DirectoryReaderNode";
// The keys the factory reads from the configuration.
constexpr std::string_view kConfigurationKeys[] = {"recursive", "max_depth", "extensions", "glob_patterns"};

std::vector<core::ParamDef> inputs() {
    return {port("path", ParamType::of(ParamKind::String), true, {}, "Path to the directory to scan")};
}
std::vector<core::ParamDef> outputs() {
    return {port("entries", ParamType::array_of(ParamKind::Object), false, {}, "Array of entry objects with metadata"),
            port("count", ParamType::of(ParamKind::Integer), false, {}, "Number of entries"),
            port("total_size_bytes", ParamType::of(ParamKind::Integer), false, {}, "Total size of all files in bytes")};
}

// Collects the string elements of the list under `key`. A missing key or a value that is not an
// array gives an empty vector, which scan_directory reads as no filter. Elements of other kinds
// are skipped: ["rs", 5, "py"] gives "rs" and "py".
std::vector<std::string> string_elements(const ValueMap& config, std::string_view key) {
    std::vector<std::string> out;
    const Value* v = config.find(key);
    if (v == nullptr || !v->is_array()) return out;
    for (const Value& e : v->as_array()) {
        if (e.is_string()) out.emplace_back(e.as_string());
    }
    return out;
}

class DirectoryReaderNode final : public core::nodes::PortedNode {
public:
    explicit DirectoryReaderNode(DirectoryScanSettings settings)
        : PortedNode(inputs(), outputs(), kConfigurationKeys), settings_(std::move(settings)) {}
    std::string_view type_name() const override { return kTypeName; }

    // Checks the path here and hands only the walk to blocking_job, then resumes with its outcome
    // to add up the totals. A check that fails leaves through co_return as an error value, before
    // any output is built.
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        auto path = get_required_string(in, "path");
        if (!path) co_return base::unexpected(std::move(path.error()));
        auto checked = guarded_path(*path, "path");
        if (!checked) co_return base::unexpected(std::move(checked.error()));
        // stat follows links, so a link to a directory is accepted as the root. Inside the tree
        // the walk uses lstat, where the same link would be listed but not entered.
        struct stat st{};
        if (::stat(checked->c_str(), &st) != 0) {
            co_return base::unexpected(
                io_failure(fmt::format("cannot access directory '{}'", *path), std::strerror(errno)));
        }
        if (!S_ISDIR(st.st_mode)) co_return base::unexpected(NodeError::invalid_input("path", "directory", "file"));

        // The job owns its data: the checked root is moved in, the path as given and the settings
        // are copied. scan_directory takes them by reference, so they must live as long as it
        // runs. `checked` must not be read after this.
        auto scan = [root = std::move(*checked), shown = *path, settings = settings_]() {
            return scan_directory(root, shown, settings);
        };
        auto entries = co_await blocking_job("directory scan", std::move(scan));
        if (!entries) co_return base::unexpected(std::move(entries.error()));
        // Directories carry size_bytes 0 and add nothing: a subfolder with files of 100 and 250
        // bytes gives total 350 and count 3.
        std::int64_t total = 0;
        for (const Value& e : *entries) {
            const Value* size = e.is_object() ? e.as_object().find("size_bytes") : nullptr;
            if (size != nullptr && size->is_int()) total += size->as_int();
        }
        // Taken before the array is moved into the output; afterwards its size could no longer be
        // relied on.
        const auto count = static_cast<std::int64_t>(entries->size());
        ValueMap out;
        out.insert_or_assign(std::string_view("count"), Value(count));
        out.insert_or_assign(std::string_view("entries"), Value(std::move(*entries)));
        out.insert_or_assign(std::string_view("total_size_bytes"), Value(total));
        co_return out;
    }

private:
    DirectoryScanSettings settings_;
};

class DirectoryReaderFactory final : public core::nodes::MetadataFactory {
public:
    // The ports come from the same inputs() and outputs() that the node passes to PortedNode, so a
    // port changed there changes in both places.
    DirectoryReaderFactory()
        : MetadataFactory(core::nodes::make_metadata(
              kTypeName, "Recursive directory scanning with extension filtering and glob patterns", "file",
              core::nodes::without_descriptions(inputs()), core::nodes::without_descriptions(outputs()),
              {"file", "directory", "io", "scan"})) {}
    // A key that is absent or holds another kind leaves the default: recursive stays true and
    // max_depth stays 0, which means no limit.
    core::CreateResult create(ValueMap config) const override {
        DirectoryScanSettings settings;
        if (const Value* v = config.find("recursive"); v != nullptr && v->is_bool()) settings.recursive = v->as_bool();
        if (const Value* v = config.find("max_depth"); v != nullptr && v->is_int()) settings.max_depth = v->as_int();
        settings.extensions = string_elements(config, "extensions");
        settings.glob_patterns = string_elements(config, "glob_patterns");
        return core::NodePtr(std::make_unique<DirectoryReaderNode>(std::move(settings)));
    }
};

}  // namespace

std::unique_ptr<core::NodeFactory> make_directory_reader_factory() {
    return std::make_unique<DirectoryReaderFactory>();
}
void register_directory_reader(core::NodeRegistry& registry) {
    (void)registry.register_factory(make_directory_reader_factory());
}

}  // namespace vantiro::nodes
