#pragma once
// The package conventions shared by the Office Open XML workbooks (xlsx and
// xlsb): relationship parts, part names, number formats that mark dates.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nodes/spreadsheet/workbook/xml_stream.hpp"

namespace vantiro::nodes::spreadsheet::opc {

struct Relationship {
    std::string id;
    std::string type;    // the full type URI
    std::string target;  // resolved to a part name ("xl/worksheets/sheet1.xml")
};

// The relationships of `part` (from "<dir>/_rels/<name>.rels"); none when the
// package has no such part.
WorkbookResult<std::vector<Relationship>> read_relationships(const ZipArchive& archive, std::string_view part);

// The first relationship whose type ends with "/<suffix>".
const Relationship* find_by_type(const std::vector<Relationship>& rels, std::string_view suffix);
bool has_type(const Relationship& rel, std::string_view suffix);
const Relationship* find_by_id(const std::vector<Relationship>& rels, std::string_view id);

// Where a workbook package keeps its parts: the workbook part (found through
// the package relationships, else `default_part`), its relationships, and
// its shared strings and styles parts (empty when absent).
struct WorkbookParts {
    std::string workbook;
    std::vector<Relationship> rels;
    std::string strings;
    std::string styles;

    // The worksheet part of a sheet's relationship id; empty for chart and
    // dialog sheets, which have no cells.
    std::string worksheet(std::string_view rel_id) const;
};
WorkbookResult<WorkbookParts> locate_workbook_parts(const ZipArchive& archive, std::string_view default_part);

// The part a target names, seen from `source_part`.
std::string resolve_target(std::string_view source_part, std::string_view target);

// Whether a number format (built-in id, or its format code) shows dates or
// times.
bool is_date_format(std::uint32_t id, std::string_view code);

// "AB12" -> zero-based (row 11, column 27); false for anything else.
bool parse_a1(std::string_view ref, std::uint64_t& row, std::uint64_t& column);

}  // namespace vantiro::nodes::spreadsheet::opc
