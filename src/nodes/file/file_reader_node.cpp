// FileReaderNode: one file read whole (within a size limit) and converted by
// its format.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "core/error_source.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/file/csv.hpp"
#include "nodes/file/file_format.hpp"
#include "nodes/file/file_io.hpp"
#include "nodes/file/file_nodes.hpp"

namespace vantiro::nodes {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

constexpr std::string_view kTypeName = "FileReaderNode";
// The keys the factory reads from the configuration.
constexpr std::string_view kConfigurationKeys[] = {"max_size_bytes", "format"};
// 100 * 1024 * 1024 bytes; applies when the configuration has no integer max_size_bytes.
constexpr std::uint64_t kDefaultMaxSize = 104857600;

std::vector<core::ParamDef> inputs() {
    return {port("path", ParamType::of(ParamKind::String), true, {}, "Path to the file to read"),
            port("format", ParamType::of(ParamKind::String), false, {}, "Format override (json/toml/csv/text/binary)")};
}
std::vector<core::ParamDef> outputs() {
    return {port("content", ParamType::of(ParamKind::Any), false, {}, "Parsed file content"),
            port("format", ParamType::of(ParamKind::String), false, {}, "Detected or specified format name"),
            port("size_bytes", ParamType::of(ParamKind::Integer), false, {}, "File size in bytes")};
}

// What the blocking read hands back to the coroutine. A file over the limit travels as a normal
// result with `read.refusal` set, so that execute can report a resource limit instead of an I/O
// failure.
struct ReadJob {
    std::uint64_t size = 0;
    file_io::ReadOutcome read;
};

// Settles the format, has the path checked, reads on the blocking pool and then converts. The
// members are fixed at construction and execute is const, so one run leaves nothing behind for the
// next.
class FileReaderNode final : public core::nodes::PortedNode {
public:
    FileReaderNode(std::uint64_t max_size, FileFormat format)
        : PortedNode(inputs(), outputs(), kConfigurationKeys), max_size_(max_size), format_(format) {}
    std::string_view type_name() const override { return kTypeName; }

    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        const Value* path_value = in.find("path");
        // A path that is present but not a String is reported as missing too.
        if (path_value == nullptr || !path_value->is_string()) co_return base::unexpected(NodeError::missing_input("path"));
        const std::string path(path_value->as_string());
        FileFormat format = FileFormat::Auto;
        // The input wins over the configured format, and that over the extension. Auto means
        // "undecided" at each step, so an unknown name such as "foo" falls through just like an
        // absent one. After the last step the format is not Auto, which bytes_to_value would
        // refuse.
        if (auto f = get_optional_string(in, "format")) format = parse_file_format(*f);
        if (format == FileFormat::Auto) format = format_;
        if (format == FileFormat::Auto) format = detect_format_from_extension(path);

        // From here on the disk is reached through the checked path only; the path as given serves
        // for the messages.
        auto checked = guarded_path(path, "path");
        if (!checked) co_return base::unexpected(std::move(checked.error()));
        const std::filesystem::path resolved = std::move(*checked);
        const std::uint64_t limit = max_size_;

        // The captures are copies, including the limit taken out of the member, so the job needs
        // neither `this` nor the coroutine's locals.
        auto read_task = [resolved, path, limit]() -> NodeOutcome<ReadJob> {
            struct stat st{};
            if (::stat(resolved.c_str(), &st) != 0) {
                return base::unexpected(io_failure(fmt::format("cannot access file '{}'", path), std::strerror(errno)));
            }
            ReadJob out;
            out.size = static_cast<std::uint64_t>(st.st_size);
            // Turns a large file away without opening it: with limit 100, a size of 101 stops here
            // and 100 goes on. read_bounded applies the limit again because the file may grow
            // between the two calls.
            if (out.size > limit) {
                out.read.refusal = file_io::ReadRefusal::TooLarge;
                return out;
            }
            auto read = file_io::read_bounded(resolved, limit);
            if (!read) return base::unexpected(io_failure(fmt::format("failed to read file '{}'", path), read.error().text));
            out.read = std::move(*read);
            return out;
        };
        auto job = co_await blocking_job("file read", std::move(read_task));
        if (!job) co_return base::unexpected(std::move(job.error()));
        // Checked before the bytes are touched, since a refused read arrives with an empty buffer
        // that would otherwise be converted like an empty file.
        if (job->read.refusal == file_io::ReadRefusal::TooLarge) {
            co_return base::unexpected(NodeError::resource_limit("file_size", fmt::format("{} bytes", limit)));
        }
        std::vector<std::uint8_t> bytes = std::move(job->read.bytes);

        Value content;
        if (format == FileFormat::Csv) {
            // The job owns the bytes, so the string_view made inside it stays valid for the whole
            // parse. CSV needs this branch because bytes_to_value refuses it; the delimiter is
            // fixed to a comma and the first record supplies the keys.
            auto parsed_job = [bytes = std::move(bytes)]() {
                return parse_csv_rows(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), ',',
                                      true);
            };
            auto parsed = co_await blocking_job("CSV parsing", std::move(parsed_job));
            if (!parsed) co_return base::unexpected(std::move(parsed.error()));
            content = std::move(*parsed);
        } else {
            // Runs directly in the coroutine, not as a blocking job like the CSV parse.
            auto converted = bytes_to_value(bytes, format);
            if (!converted) co_return base::unexpected(std::move(converted.error()));
            content = std::move(*converted);
        }
        ValueMap out;
        out.insert_or_assign(std::string_view("content"), std::move(content));
        // Names the format that was settled on, so a caller who gave none learns which one was
        // used.
        out.insert_or_assign(std::string_view("format"), Value(file_format_name(format)));
        // This is the size stat reported before the read; by now `bytes` may have been moved into
        // the CSV job and can't be counted.
        out.insert_or_assign(std::string_view("size_bytes"), Value(static_cast<std::int64_t>(job->size)));
        co_return out;
    }

private:
    std::uint64_t max_size_;
    FileFormat format_;
};

// Builds its metadata from the same inputs() and outputs() as the node, so a port changed there
// changes in both places.
class FileReaderFactory final : public core::nodes::MetadataFactory {
public:
    FileReaderFactory()
        : MetadataFactory(core::nodes::make_metadata(
              kTypeName, "Reads files in various formats with automatic format detection", "file",
              core::nodes::without_descriptions(inputs()), core::nodes::without_descriptions(outputs()),
              {"file", "io", "reader"})) {}
    core::CreateResult create(ValueMap config) const override {
        std::uint64_t max_size = kDefaultMaxSize;
        // A value of another type, such as the String "500", is ignored and the default stays.
        if (const Value* v = config.find("max_size_bytes"); v != nullptr && v->is_int()) {
            max_size = static_cast<std::uint64_t>(v->as_int());
        }
        // Auto, from an absent or unknown name, leaves the choice to each run's input or file
        // extension.
        FileFormat format = FileFormat::Auto;
        if (auto f = get_optional_string(config, "format")) format = parse_file_format(*f);
        return core::NodePtr(std::make_unique<FileReaderNode>(max_size, format));
    }
};

}  // namespace

std::unique_ptr<core::NodeFactory> make_file_reader_factory() { return std::make_unique<FileReaderFactory>(); }
void register_file_reader(core::NodeRegistry& registry) { (void)registry.register_factory(make_file_reader_factory()); }

}  // namespace vantiro::nodes
