#pragma once
// The spreadsheet family of the node library: ExcelReaderNode, which reads
// one sheet of an xlsx, xlsm, xlam, xls, xla, xlsb or ods workbook into row
// objects.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/node_api/node_registry.hpp"
#include "nodes/common/node_helpers.hpp"

namespace vantiro::nodes {

std::unique_ptr<core::NodeFactory> make_excel_reader_factory();
void register_excel_reader(core::NodeRegistry& registry);

struct SpreadsheetRequest {
    std::string path;                  // as given, for messages and the extension
    std::filesystem::path resolved;    // the path that passed the file-access guard
    bool has_header = true;
    std::optional<std::string> sheet_name;
    std::optional<std::int64_t> sheet_index;
    std::optional<std::string> range;
    std::uint64_t max_file_size_bytes = 104857600;
};

// The whole read, blocking: size check, open, sheet choice, range, header,
// rows. The output map holds data, headers, row_count and sheet_names.
NodeOutcome<ValueMap> read_spreadsheet(const SpreadsheetRequest& request);

}  // namespace vantiro::nodes
