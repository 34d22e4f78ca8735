// FileWriterNode: one value serialised by a file format and written,
// replacing the file atomically by default, appending, or refusing an
// existing file.
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/stat.h>


#include "base/hash/hash.hpp"
#include "base/text/encoding.hpp"
#include "core/error_source.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/file/file_format.hpp"
#include "nodes/file/file_io.hpp"
#include "nodes/file/file_nodes.hpp"

namespace vantiro::nodes {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

constexpr std::string_view kTypeName = "FileWriterNode";
// The keys the factory reads from the configuration.
constexpr std::string_view kConfigurationKeys[] = {"format", "mode", "create_dirs", "atomic"};

enum class WriteMode : std::uint8_t { Overwrite, Append, FailIfExists };

// Compares after lower-casing, so "APPEND" gives Append. A name that matches nothing, such as
// "replace", gives Overwrite.
WriteMode parse_write_mode(std::string_view name) {
    const std::string n = unicode_lower(name);
    if (n == "append") return WriteMode::Append;
    if (n == "fail" || n == "errorifexists" || n == "error_if_exists") return WriteMode::FailIfExists;
    return WriteMode::Overwrite;
}

std::vector<core::ParamDef> inputs() {
    return {port("path", ParamType::of(ParamKind::String), true, {}, "Path to the file to write"),
            port("content", ParamType::of(ParamKind::Any), true, {}, "Content to write"),
            port("format", ParamType::of(ParamKind::String), false, {}, "Format override (json/toml/text/binary)")};
}
std::vector<core::ParamDef> outputs() {
    return {port("path", ParamType::of(ParamKind::String), false, {}, "The path that was written to"),
            port("size_bytes", ParamType::of(ParamKind::Integer), false, {}, "Number of bytes written"),
            port("format", ParamType::of(ParamKind::String), false, {}, "Format that was used")};
}

// Everything the blocking job needs, held by value, so that write_file can run without the node or
// the coroutine's locals.
struct Plan {
    std::string path;                 // as given, for messages
    std::filesystem::path resolved;   // checked by the guard
    WriteMode mode;
    bool create_dirs;
    bool atomic;
    std::vector<std::uint8_t> bytes;
};

// Runs on the blocking pool. The order matters: the existence check, then the parent directories,
// then exactly one of append, atomic write or direct write. Append returns before `atomic` is
// looked at, so that flag has no effect on it.
NodeOutcome<base::Unit> write_file(const Plan& p) {
    if (p.mode == WriteMode::FailIfExists) {
        struct stat st{};
        // An early answer that spares making directories or a temporary file. It doesn't settle
        // the matter: a file may appear afterwards, and a dangling link makes stat fail, so the
        // exclusive writes below check again as they create the name. Other stat errors are passed
        // over here and left for the write to report.
        if (::stat(p.resolved.c_str(), &st) == 0) {
            return base::unexpected(NodeError::execution_failed(fmt::format("file already exists: {}", p.path)));
        }
    }
    if (p.create_dirs) {
        const auto parent = p.resolved.parent_path();
        std::error_code ec;
        // A bare file name has an empty parent and nothing to create. Directories that already
        // exist are not an error.
        if (!parent.empty()) std::filesystem::create_directories(parent, ec);
        if (ec) return base::unexpected(io_failure(fmt::format("failed to create directories for '{}'", p.path), ec.message()));
    }
    if (p.mode == WriteMode::Append) {
        auto r = file_io::append(p.resolved, p.bytes);
        if (!r) {
            // The chosen message is a run-time value, which fmt's compile-time format check can't
            // take, hence fmt::runtime below. Each text must keep exactly one placeholder, for the
            // path.
            const char* what = r.error().step == file_io::AppendStep::Open ? "failed to open file '{}' for append"
                               : r.error().step == file_io::AppendStep::Write ? "failed to append to file '{}'"
                                                                               : "failed to flush file '{}'";
            return base::unexpected(io_failure(fmt::format(fmt::runtime(what), p.path), r.error().text));
        }
        return base::Unit{};
    }
    // Carries FailIfExists into both ways of writing: no_replace for the atomic one,
    // write_exclusive for the direct one.
    const bool exclusive = p.mode == WriteMode::FailIfExists;
    if (p.atomic) {
        // A fresh id for each write keeps parallel writes to one target from meeting on the same
        // temporary name.
        const std::string id = base::Uuid::v4().to_string();
        // Used in messages only, so that they show the path as the caller gave it and not the
        // resolved one.
        const std::string temp_given = fmt::format("{}.tmp.{}", p.path, id);
        // The temporary file sits beside the target because rename can't cross file systems. For a
        // target out.txt it is out.txt.tmp. followed by the id.
        const std::filesystem::path temp = p.resolved.string() + ".tmp." + id;
        auto r = file_io::write_atomic(p.resolved, temp, p.bytes, exclusive);
        if (!r) {
            // The file appeared after the check at the top; the caller gets the same error as if
            // that check had found it.
            if (r.error().step == "exists") {
                return base::unexpected(NodeError::execution_failed(fmt::format("file already exists: {}", p.path)));
            }
            if (r.error().step == "temp") {
                return base::unexpected(io_failure(fmt::format("failed to write temp file '{}'", temp_given), r.error().text));
            }
            return base::unexpected(io_failure(fmt::format("failed to rename temp file to '{}'", p.path), r.error().text));
        }
        return base::Unit{};
    }
    auto r = exclusive ? file_io::write_exclusive(p.resolved, p.bytes) : file_io::write_truncate(p.resolved, p.bytes);
    if (!r) {
        // IoError carries only a text, so an existing file is recognised by comparing with the
        // system's text for EEXIST. Changing how file_io words its errors would break this match.
        if (exclusive && r.error().text == std::strerror(EEXIST)) {
            return base::unexpected(NodeError::execution_failed(fmt::format("file already exists: {}", p.path)));
        }
        return base::unexpected(io_failure(fmt::format("failed to write file '{}'", p.path), r.error().text));
    }
    return base::Unit{};
}

// Settles the format, has the path checked and turns the content into bytes, all before the one
// blocking job that touches the target.
class FileWriterNode final : public core::nodes::PortedNode {
public:
    FileWriterNode(FileFormat format, WriteMode mode, bool create_dirs, bool atomic)
        : PortedNode(inputs(), outputs(), kConfigurationKeys), format_(format), mode_(mode), create_dirs_(create_dirs), atomic_(atomic) {}
    std::string_view type_name() const override { return kTypeName; }

    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        const Value* path_value = in.find("path");
        if (path_value == nullptr || !path_value->is_string()) co_return base::unexpected(NodeError::missing_input("path"));
        const Value* content = in.find("content");
        // Only absent content is refused here; a value of whatever kind goes on to value_to_bytes,
        // which decides whether the format can hold it.
        if (content == nullptr) co_return base::unexpected(NodeError::missing_input("content"));
        Plan plan{std::string(path_value->as_string()), {}, mode_, create_dirs_, atomic_, {}};
        FileFormat format = FileFormat::Auto;
        // The first source that isn't Auto wins: input, configuration, extension. With input
        // "bogus", configured Json and path a.txt, the input gives Auto and the result is Json.
        if (auto f = get_optional_string(in, "format")) format = parse_file_format(*f);
        if (format == FileFormat::Auto) format = format_;
        if (format == FileFormat::Auto) format = detect_format_from_extension(plan.path);

        auto checked = guarded_path(plan.path, "path");
        if (!checked) co_return base::unexpected(std::move(checked.error()));
        plan.resolved = std::move(*checked);
        // Converting first means that content the format can't hold, or a Csv format, which
        // value_to_bytes refuses, fails before directories are made or an existing file is
        // truncated.
        auto bytes = value_to_bytes(*content, format);
        if (!bytes) co_return base::unexpected(std::move(bytes.error()));
        plan.bytes = std::move(*bytes);
        // Taken now because the plan, bytes included, is moved into the job below. When appending,
        // this counts the bytes of this write, not the size of the whole file.
        const auto size = static_cast<std::int64_t>(plan.bytes.size());

        auto written_job = [plan = std::move(plan)]() { return write_file(plan); };
        auto written = co_await blocking_job("file write", std::move(written_job));
        if (!written) co_return base::unexpected(std::move(written.error()));
        ValueMap out;
        // path_value points into `in`, a by-value parameter that lives in the coroutine frame, so
        // it is still valid after the await. The output repeats the path as given, not the
        // resolved one.
        out.insert_or_assign(std::string_view("path"), *path_value);
        out.insert_or_assign(std::string_view("size_bytes"), Value(size));
        out.insert_or_assign(std::string_view("format"), Value(file_format_name(format)));
        co_return out;
    }

private:
    FileFormat format_;
    WriteMode mode_;
    bool create_dirs_;
    bool atomic_;
};

// Only a real Bool counts: the String "false" is ignored and gives the fallback.
bool config_flag(const ValueMap& config, std::string_view key, bool fallback) {
    const Value* v = config.find(key);
    return v != nullptr && v->is_bool() ? v->as_bool() : fallback;
}

class FileWriterFactory final : public core::nodes::MetadataFactory {
public:
    FileWriterFactory()
        : MetadataFactory(core::nodes::make_metadata(
              kTypeName, "Writes content to files with format support and atomic operations", "file",
              core::nodes::without_descriptions(inputs()), core::nodes::without_descriptions(outputs()),
              {"file", "io", "writer"})) {}
    // An empty configuration gives a node that takes its format from the input or extension,
    // overwrites, creates missing directories and writes atomically.
    core::CreateResult create(ValueMap config) const override {
        FileFormat format = FileFormat::Auto;
        if (auto f = get_optional_string(config, "format")) format = parse_file_format(*f);
        WriteMode mode = WriteMode::Overwrite;
        if (auto m = get_optional_string(config, "mode")) mode = parse_write_mode(*m);
        return core::NodePtr(std::make_unique<FileWriterNode>(format, mode, config_flag(config, "create_dirs", true),
                                                              config_flag(config, "atomic", true)));
    }
};

}  // namespace

std::unique_ptr<core::NodeFactory> make_file_writer_factory() { return std::make_unique<FileWriterFactory>(); }
void register_file_writer(core::NodeRegistry& registry) { (void)registry.register_factory(make_file_writer_factory()); }

}  // namespace vantiro::nodes
