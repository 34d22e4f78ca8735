// CSVProcessorNode: reads CSV into row objects, writes row objects as CSV,
// and renames row keys.
#include <array>
#include <string>


#include "core/error_source.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/file/csv.hpp"
#include "nodes/file/file_io.hpp"
#include "nodes/file/file_nodes.hpp"

namespace vantiro::nodes {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

// Connects the CSV parser and writer to files and to node inputs, choosing a path by the action.
// read takes text from a file or from the input, parses it, renames keys and returns rows; write
// turns rows into text and either stores or returns it; transform only renames. File access,
// parsing and formatting run as blocking jobs that own their data, and the coroutine awaits each
// before using its result. Delimiter, header flag and mapping are fixed by the factory when the
// node is made.
constexpr std::string_view kTypeName = "CSVProcessorNode";
// The keys the factory reads from the configuration.
constexpr std::string_view kConfigurationKeys[] = {"delimiter", "has_headers", "field_mapping"};

// Only action is required at the port level. The other ports depend on the action, so each branch
// checks its own.
std::vector<core::ParamDef> inputs() {
    return {port("action", ParamType::of(ParamKind::String), true, {}, "Action: read, write, or transform"),
            port("source_path", ParamType::of(ParamKind::String), false, {}, "Path to CSV file (for read)"),
            port("content", ParamType::of(ParamKind::String), false, {}, "Raw CSV string (for read)"),
            port("data", ParamType::array_of(ParamKind::Object), false, {}, "Array of objects (for write/transform)"),
            port("dest_path", ParamType::of(ParamKind::String), false, {}, "Destination path (for write)")};
}
// No action fills all of these: read and transform give rows, row_count and columns, while write
// gives row_count and columns plus either written_path or content.
std::vector<core::ParamDef> outputs() {
    return {port("rows", ParamType::array_of(ParamKind::Object), false, {}, "Parsed rows as array of objects"),
            port("row_count", ParamType::of(ParamKind::Integer), false, {}, "Number of rows"),
            port("columns", ParamType::array_of(ParamKind::String), false, {}, "Column names"),
            port("written_path", ParamType::of(ParamKind::String), false, {}, "Written file path (for write action)"),
            port("content", ParamType::of(ParamKind::String), false, {}, "CSV string output")};
}


class CsvProcessorNode final : public core::nodes::PortedNode {
public:
    CsvProcessorNode(char delimiter, bool has_headers, FieldMapping mapping)
        : PortedNode(inputs(), outputs(), kConfigurationKeys), delimiter_(delimiter), has_headers_(has_headers), mapping_(std::move(mapping)) {}
    std::string_view type_name() const override { return kTypeName; }

    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        const Value* action = in.find("action");
        if (action == nullptr || !action->is_string()) co_return base::unexpected(NodeError::missing_input("action"));
        // The lowered name is a copy, which matters because the inputs are moved away below and
        // action would then point into a moved-from map. "READ" and "Read" both select read.
        const std::string name = unicode_lower(action->as_string());
        if (name == "read") co_return co_await read(std::move(in));
        if (name == "write") co_return co_await write(std::move(in));
        if (name == "transform") co_return transform(in);
        co_return base::unexpected(NodeError::invalid_input("action", "read, write, or transform", name));
    }

private:
    core::NodeTask read(ValueMap in) const {
        // The text comes from the input or, read whole, from the file; the
        // file's bytes are parsed where they lie.
        std::string text;
        std::vector<std::uint8_t> bytes;
        // source_path wins when both sources are given; content is then ignored.
        if (auto source = get_optional_string(in, "source_path")) {
            // The path is checked before any job starts, so a refused path is never opened.
            auto checked = guarded_path(*source, "source_path");
            if (!checked) co_return base::unexpected(std::move(checked.error()));
            // The job owns the checked path to open and the path as the caller wrote it, which is
            // the one shown in the error message.
            auto bytes_job = [p = std::move(*checked), s = *source]() -> NodeOutcome<std::vector<std::uint8_t>> {
                auto r = file_io::read_bounded(p, UINT64_MAX - 1);
                if (!r) return base::unexpected(io_failure(fmt::format("failed to read CSV file '{}'", s), r.error().text));
                return std::move(r->bytes);
            };
            auto read = co_await blocking_job("CSV file read", std::move(bytes_job));
            if (!read) co_return base::unexpected(std::move(read.error()));
            bytes = std::move(*read);
        } else if (auto content = get_optional_string(in, "content")) {
            text = std::move(*content);
        } else {
            co_return base::unexpected(NodeError::missing_input("source_path or content"));
        }
        // Copied into locals so that the job captures plain values and does not reach back into
        // the node.
        const char delim = delimiter_;
        const bool headers = has_headers_;
        auto rows_job = [text = std::move(text), bytes = std::move(bytes), delim, headers]() {
            // The view is made inside the job because text and bytes have just been moved into it;
            // a view taken earlier could point at the old storage. An empty file falls to the text
            // branch, where text is empty too, so both mean empty input.
            const std::string_view input =
                bytes.empty() ? std::string_view(text)
                              : std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            return parse_csv_rows(input, delim, headers);
        };
        auto rows = co_await blocking_job("CSV read", std::move(rows_job));
        if (!rows) co_return base::unexpected(std::move(rows.error()));
        Value data = std::move(*rows);
        // Renaming comes after parsing, so the mapping works on header names or, without headers,
        // on column_0, column_1 and so on. With {"column_0": "id"}, the first field of each record
        // appears under id.
        if (!mapping_.empty()) {
            auto mapped = apply_field_mapping(data, mapping_);
            if (!mapped) co_return base::unexpected(std::move(mapped.error()));
            data = std::move(*mapped);
        }
        // The column list is taken from the first row's keys, after renaming. A text with a header
        // but no records therefore gives row_count 0 and no columns.
        co_return build_rows_output(std::move(data));
    }

    core::NodeTask write(ValueMap in) const {
        const Value* data = in.find("data");
        if (data == nullptr) co_return base::unexpected(NodeError::missing_input("data"));
        if (!data->is_array()) {
            co_return base::unexpected(NodeError::invalid_input("data", "array of objects", std::string(data->kind_name())));
        }
        std::vector<std::string> columns;
        const ValueArray& rows = data->as_array();
        if (!rows.empty() && rows.front().is_object()) {
            // The first row alone decides the columns. For [{"a": 1}, {"a": 2, "b": 3}] the only
            // column is a and the text is "a\n1\n2\n"; b is left out.
            for (const auto& [k, v] : rows.front().as_object()) columns.emplace_back(k.view());
        }
        const char delim = delimiter_;
        const bool headers = has_headers_;
        // rows = rows makes a copy for the job, as rows itself is a reference into the inputs and
        // its size is read again after the wait. columns is copied for the same reason.
        auto text_job = [rows = rows, columns, delim, headers]() {
            return write_csv_rows(rows, columns, delim, headers);
        };
        auto text = co_await blocking_job("CSV write", std::move(text_job));
        if (!text) co_return base::unexpected(std::move(text.error()));
        ValueMap out;
        out.insert_or_assign(std::string_view("row_count"), Value(static_cast<std::int64_t>(rows.size())));
        ValueArray column_values;
        for (const auto& c : columns) column_values.push_back(Value(std::string_view(c)));
        out.insert_or_assign(std::string_view("columns"), Value(std::move(column_values)));
        // dest_path decides where the text goes: to the file when it is given, otherwise into the
        // content output.
        if (auto dest = get_optional_string(in, "dest_path")) {
            auto checked = guarded_path(*dest, "dest_path");
            if (!checked) co_return base::unexpected(std::move(checked.error()));
            // The text is moved into the job, so it is no longer available after this point; that
            // is why the file branch returns the path and not the content.
            auto written_job = [p = std::move(*checked), d = *dest, t = std::move(*text)]() -> NodeOutcome<base::Unit> {
                    std::error_code ec;
                    // A path without a directory part has nothing to create and is skipped. ec
                    // then stays clear, so the check below lets it through.
                    if (!p.parent_path().empty()) std::filesystem::create_directories(p.parent_path(), ec);
                    if (ec) return base::unexpected(io_failure("failed to create directories", ec.message()));
                    auto r = file_io::write_truncate(
                        p, std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
                    if (!r) return base::unexpected(io_failure(fmt::format("failed to write CSV file '{}'", d), r.error().text));
                    return base::Unit{};
                };
            auto written = co_await blocking_job("CSV file write", std::move(written_job));
            // written_path is set only after this check, so its presence means the write reported
            // success.
            if (!written) co_return base::unexpected(std::move(written.error()));
            out.insert_or_assign(std::string_view("written_path"), Value(std::string_view(*dest)));
        } else {
            out.insert_or_assign(std::string_view("content"), Value(std::string_view(*text)));
        }
        co_return out;
    }

    // An ordinary function, not a coroutine: renaming runs directly in execute, without a blocking
    // job. The inputs are const here, so with no mapping the rows are copied into the output.
    core::NodeResult transform(const ValueMap& in) const {
        const Value* data = in.find("data");
        if (data == nullptr) return base::unexpected(NodeError::missing_input("data"));
        if (mapping_.empty()) return build_rows_output(*data);
        auto mapped = apply_field_mapping(*data, mapping_);
        if (!mapped) return base::unexpected(std::move(mapped.error()));
        return build_rows_output(std::move(*mapped));
    }

    char delimiter_;
    bool has_headers_;
    // Pairs of old and new key, tried in order with the first match winning. Used by read and
    // transform; write leaves keys as they are.
    FieldMapping mapping_;
};

class CsvProcessorFactory final : public core::nodes::MetadataFactory {
public:
    CsvProcessorFactory()
        : MetadataFactory(core::nodes::make_metadata(
              kTypeName, "CSV processing: read, write, and transform with field mapping", "file",
              core::nodes::without_descriptions(inputs()), core::nodes::without_descriptions(outputs()),
              {"file", "csv", "io"})) {}
    // Settings that are missing or of the wrong type fall back to a default instead of failing, so
    // this function itself reports no configuration error.
    core::CreateResult create(ValueMap config) const override {
        char delimiter = ',';
        // Only the first byte counts, so ";;" means ';'. An empty string keeps the comma, and the
        // emptiness test must come before the index.
        if (auto d = get_optional_string(config, "delimiter"); d && !d->empty()) delimiter = (*d)[0];
        bool has_headers = true;
        // Only a real boolean changes the default: the string "false" leaves headers on.
        if (const Value* h = config.find("has_headers"); h != nullptr && h->is_bool()) has_headers = h->as_bool();
        FieldMapping mapping;
        // Without usable entries the mapping stays empty, which read and transform take as "rename
        // nothing".
        if (auto entries = string_env_entries(config.find("field_mapping"))) mapping = std::move(*entries);
        return core::NodePtr(std::make_unique<CsvProcessorNode>(delimiter, has_headers, std::move(mapping)));
    }
};

}  // namespace

// Gives other source files access to the factory, whose class is local to this one.
std::unique_ptr<core::NodeFactory> make_csv_processor_factory() { return std::make_unique<CsvProcessorFactory>(); }
void register_csv_processor(core::NodeRegistry& registry) { (void)registry.register_factory(make_csv_processor_factory()); }

}  // namespace vantiro::nodes
