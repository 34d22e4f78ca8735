// ExcelReaderNode: one sheet of a workbook as row objects keyed by column
// names, with the column names, the row count and every sheet's name.
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include <fmt/format.h>

#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/spreadsheet/cell_helpers.hpp"
#include "nodes/spreadsheet/spreadsheet_nodes.hpp"
#include "nodes/spreadsheet/workbook.hpp"

namespace vantiro::nodes {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;
using namespace spreadsheet;

constexpr std::string_view kTypeName = "ExcelReaderNode";
// The keys the factory reads from the configuration.
constexpr std::string_view kConfigurationKeys[] = {"has_header", "sheet_name", "sheet_index", "range", "max_file_size_bytes"};
// 100 * 1024 * 1024 bytes, used when the configuration gives no positive limit.
constexpr std::uint64_t kDefaultMaxSize = 104857600;

// Used by the node for its ports and by the factory for its metadata, so the two cannot drift
// apart.
std::vector<core::ParamDef> inputs() {
    return {port("file_path", ParamType::of(ParamKind::String), true, {}, "Path to the spreadsheet file"),
            port("sheet_name", ParamType::of(ParamKind::String), false, {}, "Sheet to read (defaults to first sheet)"),
            port("sheet_index", ParamType::of(ParamKind::Integer), false, {}, "Zero-based sheet index"),
            port("has_header", ParamType::of(ParamKind::Bool), false, {}, "Treat first row as headers (default: true)"),
            port("range", ParamType::of(ParamKind::String), false, {}, "Cell range to read (e.g. A1:D10)")};
}
std::vector<core::ParamDef> outputs() {
    return {port("data", ParamType::array_of(ParamKind::Object), false, {}, "Array of row objects"),
            port("headers", ParamType::array_of(ParamKind::String), false, {}, "Column header names"),
            port("row_count", ParamType::of(ParamKind::Integer), false, {}, "Number of data rows"),
            port("sheet_names", ParamType::array_of(ParamKind::String), false, {}, "All sheet names in the workbook")};
}

// The format a file name's extension names; nothing for the others, which
// are tried in turn. Compared exactly: "XLSX" is not recognised.
std::optional<WorkbookFormat> format_of(const std::string& path) {
    // Only the last path component is examined, so a dot in a directory name is not taken for an
    // extension.
    const std::string name = std::filesystem::path(path).filename().string();
    const std::size_t dot = name.rfind('.');
    // A dot in first place marks a hidden file, not an extension: ".xlsx" gives nothing. With
    // several dots the last one counts, so "report.v2.xlsx" is Xlsx.
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    const std::string_view ext = std::string_view(name).substr(dot + 1);
    if (ext == "xls" || ext == "xla") return WorkbookFormat::Xls;
    if (ext == "xlsx" || ext == "xlsm" || ext == "xlam") return WorkbookFormat::Xlsx;
    if (ext == "xlsb") return WorkbookFormat::Xlsb;
    if (ext == "ods") return WorkbookFormat::Ods;
    return std::nullopt;
}

// A workbook over a limit becomes a resource error carrying the limit, and `message` is dropped;
// other failures keep `message` together with the reader's own text.
NodeError workbook_error(std::string message, WorkbookError error) {
    if (error.kind == WorkbookError::Kind::TooLarge) return NodeError::resource_limit(error.resource, error.limit);
    return io_failure(std::move(message), std::move(error.text));
}

ValueMap output(ValueArray data, const std::vector<std::string>& headers, const std::vector<std::string>& sheets) {
    // Counted before `data` is moved into the map, after which its size could no longer be relied
    // on.
    const auto count = static_cast<std::int64_t>(data.size());
    ValueMap out;
    out.insert_or_assign(std::string_view("data"), Value(std::move(data)));
    out.insert_or_assign(std::string_view("headers"), Value(texts_to_values(headers)));
    out.insert_or_assign(std::string_view("row_count"), Value(count));
    out.insert_or_assign(std::string_view("sheet_names"), Value(texts_to_values(sheets)));
    return out;
}

// Holds the settings made by the factory and lets the inputs of each run override them.
class ExcelReaderNode final : public core::nodes::PortedNode {
public:
    ExcelReaderNode(SpreadsheetRequest defaults) : PortedNode(inputs(), outputs(), kConfigurationKeys), defaults_(std::move(defaults)) {}
    std::string_view type_name() const override { return kTypeName; }

    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        const Value* path = in.find("file_path");
        if (path == nullptr || !path->is_string()) co_return base::unexpected(NodeError::missing_input("file_path"));
        // A copy, because `execute` is const and the overrides of one run must not reach the next.
        SpreadsheetRequest request = defaults_;
        request.path = std::string(path->as_string());
        // A value of another type is ignored and the configured one stays.
        if (const Value* v = in.find("has_header"); v != nullptr && v->is_bool()) request.has_header = v->as_bool();
        // An absent input leaves the configured value in place. A sheet name therefore remains set
        // even when the input gives only an index, and `read_spreadsheet` prefers the name.
        if (auto v = get_optional_string(in, "sheet_name")) request.sheet_name = std::move(v);
        if (auto v = get_optional_integer(in, "sheet_index")) request.sheet_index = v;
        if (auto v = get_optional_string(in, "range")) request.range = std::move(v);

        // The path must pass this check before the file is touched. `request.path` keeps the text
        // as given, for messages and for the extension, while `resolved` is what gets opened.
        auto checked = guarded_path(request.path, "file_path");
        if (!checked) co_return base::unexpected(std::move(checked.error()));
        request.resolved = std::move(*checked);

        // The job owns its request by move, so it holds no reference to this coroutine's
        // variables. The file work is handed to `blocking_job` and not done in the coroutine
        // itself.
        auto job = [request = std::move(request)]() { return read_spreadsheet(request); };
        co_return co_await blocking_job("Excel read", std::move(job));
    }

private:
    SpreadsheetRequest defaults_;
};

class ExcelReaderFactory final : public core::nodes::MetadataFactory {
public:
    ExcelReaderFactory()
        : MetadataFactory(core::nodes::make_metadata(
              kTypeName, "Reads Excel spreadsheet files (.xlsx, .xls, .ods, .xlsb)", "file",
              core::nodes::without_descriptions(inputs()), core::nodes::without_descriptions(outputs()),
              {"file", "excel", "spreadsheet", "io"})) {}
    // Reads the same optional settings as `execute`, to serve as defaults, plus the size limit,
    // which can only be set here. Nothing is checked against a file yet; a bad range or sheet name
    // shows when the node runs.
    core::CreateResult create(ValueMap config) const override {
        SpreadsheetRequest defaults;
        if (const Value* v = config.find("has_header"); v != nullptr && v->is_bool()) defaults.has_header = v->as_bool();
        defaults.sheet_name = get_optional_string(config, "sheet_name");
        defaults.sheet_index = get_optional_integer(config, "sheet_index");
        defaults.range = get_optional_string(config, "range");
        defaults.max_file_size_bytes = kDefaultMaxSize;
        // Absent, zero and negative limits all keep the default; a negative one would otherwise
        // turn into a huge unsigned limit.
        const std::int64_t limit = get_optional_integer(config, "max_file_size_bytes").value_or(0);
        if (limit > 0) defaults.max_file_size_bytes = static_cast<std::uint64_t>(limit);
        return core::NodePtr(std::make_unique<ExcelReaderNode>(std::move(defaults)));
    }
};

}  // namespace

// Expects `resolved` to be filled in. The cheap checks on the file come first, then the workbook
// is opened, one sheet is chosen and read, and its rows are cut to the range and turned into
// objects.
NodeOutcome<ValueMap> read_spreadsheet(const SpreadsheetRequest& request) {
    struct stat st {};
    if (::stat(request.resolved.c_str(), &st) != 0) {
        return base::unexpected(io_failure(fmt::format("cannot access file '{}'", request.path), std::strerror(errno)));
    }
    // Checked before opening, so an oversized file is refused without being read. A file of
    // exactly the limit is accepted.
    if (static_cast<std::uint64_t>(st.st_size) > request.max_file_size_bytes) {
        return base::unexpected(
            NodeError::resource_limit("file_size", fmt::format("{} bytes", request.max_file_size_bytes)));
    }
    const std::string open_message = fmt::format("failed to open workbook '{}'", request.path);
    // A FIFO or a device would block the reader or never end.
    if (!S_ISREG(st.st_mode)) return base::unexpected(io_failure(open_message, "not a regular file"));

    // Judged by the path as given, not the resolved one. A file whose extension does not match its
    // content is still opened as the extension says; only unrecognised extensions go to
    // `open_workbook_any`.
    const std::optional<WorkbookFormat> format = format_of(request.path);
    auto book = format ? open_workbook(request.resolved, *format) : open_workbook_any(request.resolved);
    if (!book) return base::unexpected(workbook_error(open_message, std::move(book.error())));
    // A reference used until the final return, so `book` has to stay alive until then.
    const std::vector<std::string>& sheets = (*book)->sheet_names();
    if (sheets.empty()) {
        return base::unexpected(NodeError::execution_failed(fmt::format("workbook '{}' contains no sheets", request.path)));
    }

    std::size_t index = 0;
    // The name is tried first, and the index is not even looked at when a name is set. With
    // neither, the first sheet is read. A name must match exactly, and the error lists those
    // available.
    if (request.sheet_name) {
        const auto it = std::find(sheets.begin(), sheets.end(), *request.sheet_name);
        if (it == sheets.end()) {
            return base::unexpected(NodeError::invalid_input("sheet_name", fmt::format("one of: {}", fmt::join(sheets, ", ")),
                                                             *request.sheet_name));
        }
        index = static_cast<std::size_t>(it - sheets.begin());
    } else if (request.sheet_index) {
        // A negative index becomes a huge unsigned number, -1 being 18446744073709551615, so the
        // one comparison below refuses both ends.
        const auto wanted = static_cast<std::uint64_t>(*request.sheet_index);
        if (wanted >= sheets.size()) {
            return base::unexpected(
                NodeError::invalid_input("sheet_index", fmt::format("index < {}", sheets.size()), fmt::format("{}", wanted)));
        }
        index = static_cast<std::size_t>(wanted);
    }

    auto cells = (*book)->read_sheet(index);
    if (!cells) {
        return base::unexpected(
            workbook_error(fmt::format("failed to read sheet '{}'", sheets[index]), std::move(cells.error())));
    }
    // These are views into `cells`, which must stay in place until the objects are built in the
    // last line.
    std::vector<CellRow> rows;
    if (request.range) {
        auto range = parse_cell_range(*request.range);
        if (!range) return base::unexpected(std::move(range.error()));
        rows = select_range_rows(*cells, *range);
    } else {
        rows = all_rows(*cells);
    }
    // An empty sheet, or a range below its used rows, is a success with no data and no headers,
    // but the sheet names are still given. It also ensures that `rows.front()` below exists.
    if (rows.empty()) return output({}, {}, sheets);

    std::vector<std::string> names;
    if (request.has_header) {
        // The header is the first selected row, not the first of the sheet: with A3:C9 fully
        // inside the sheet, row 3 gives the names and six data rows remain.
        names = sheet_header_names(rows.front());
        rows.erase(rows.begin());
    } else {
        std::size_t widest = 0;
        // The names cover the widest row, so no cell is left without a column.
        for (const CellRow& r : rows) widest = std::max(widest, r.size);
        names = generated_column_names(widest);
    }
    // The header row is already gone from `rows`, so the count covers data rows only. `names` goes
    // out with any repeats, whereas an object holds each name once.
    return output(sheet_rows_to_objects(rows, names), names, sheets);
}

std::unique_ptr<core::NodeFactory> make_excel_reader_factory() { return std::make_unique<ExcelReaderFactory>(); }
void register_excel_reader(core::NodeRegistry& registry) { (void)registry.register_factory(make_excel_reader_factory()); }

}  // namespace vantiro::nodes
