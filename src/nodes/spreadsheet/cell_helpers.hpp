#pragma once
// The shape of a spreadsheet reader's results: A1-style cell references and
// ranges, column names and the conversion of rows into row objects.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nodes/common/node_helpers.hpp"
#include "nodes/spreadsheet/cell.hpp"

namespace vantiro::nodes::spreadsheet {

// Zero-based coordinates; (0, 0) is the cell A1.
struct CellPos {
    std::uint64_t row = 0;
    std::uint64_t column = 0;
    friend bool operator==(const CellPos&, const CellPos&) = default;
};

struct CellRange {
    CellPos start;
    CellPos end;
};

// "B3" -> (2, 1). Trimmed of white space; letters upper-cased; letters and
// digits collected apart (1A reads as A1). Another character, no letter or
// no digit is InvalidInput "valid cell reference (e.g. A1)"; a row of 0 or
// beyond 64 bits is InvalidInput "valid row number" with the digits. A column
// beyond 64 bits (14 letters or more) is refused as a reference.
NodeOutcome<CellPos> parse_cell_ref(std::string_view text);

// "A1:D10" -> start and end as written (their order is not checked); not
// exactly one ':' is InvalidInput "format like A1:D10" with the whole text.
NodeOutcome<CellRange> parse_cell_range(std::string_view text);

// The rows of `sheet` from the start row to the end row and the columns from
// the start column to the end column, all inclusive and counted from the
// sheet's first used row and column; a start after its end selects nothing.
std::vector<CellRow> select_range_rows(const SheetCells& sheet, const CellRange& range);

// Every row of the sheet.
std::vector<CellRow> all_rows(const SheetCells& sheet);

// The name a header cell gives its column; "col_{index}" for an empty cell
// or an empty text.
std::string header_name(const Cell& cell, std::size_t index);
std::vector<std::string> sheet_header_names(CellRow header);
// "col_0" .. "col_{n-1}".
std::vector<std::string> generated_column_names(std::size_t n);

// The value of a cell in a data row.
Value cell_to_value(const Cell& cell);

// One Object per row, a member per column name (Null where the row is
// short); a repeated name keeps its rightmost column's value.
ValueArray sheet_rows_to_objects(const std::vector<CellRow>& rows, const std::vector<std::string>& names);

ValueArray texts_to_values(const std::vector<std::string>& texts);

// The shortest decimal text that reads back to `value`, in fixed notation
// (3.0 gives "3", 1.5 gives "1.5").
std::string float_text(double value);

}  // namespace vantiro::nodes::spreadsheet
