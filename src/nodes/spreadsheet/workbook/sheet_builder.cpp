/*
 * Gathers cells in any order and lays them out as one dense row-major grid. add() stores each
 * non-empty cell and widens the running bounds, from which finish() sizes the grid and moves the
 * cells into place.
 */
#include "nodes/spreadsheet/workbook/sheet_builder.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vantiro::nodes::spreadsheet {

WorkbookError too_many_cells(std::uint64_t max_cells) {
    return WorkbookError::too_large("sheet_cells", fmt::format("{} cells", max_cells));
}

bool SheetBuilder::add(std::uint64_t row, std::uint64_t column, Cell cell) {
    // Returning before the bounds are touched keeps blank cells from widening the used area.
    if (cell.kind == CellKind::Empty) return true;
    if (placed_.size() >= max_cells_) return false;
    first_row_ = std::min(first_row_, row);
    last_row_ = std::max(last_row_, row);
    first_col_ = std::min(first_col_, column);
    last_col_ = std::max(last_col_, column);
    placed_.push_back({row, column, std::move(cell)});
    return true;
}

WorkbookResult<SheetCells> SheetBuilder::finish() {
    SheetCells out;
    if (placed_.size() > max_cells_) return base::unexpected(too_many_cells(max_cells_));
    if (placed_.empty()) return out;
    const std::uint64_t rows = last_row_ - first_row_ + 1;
    const std::uint64_t width = last_col_ - first_col_ + 1;
    // A sheet with two cells far apart spans a huge rectangle: refuse it
    // before allocating.
    if (rows > max_cells_ || width > max_cells_ / rows) return base::unexpected(too_many_cells(max_cells_));
    out.rows = static_cast<std::size_t>(rows);
    out.width = static_cast<std::size_t>(width);
    out.cells.resize(out.rows * out.width);
    for (Placed& p : placed_) {
        // Positions are relative to the first used row and column: with first row 4, first column
        // 2 and width 5, the cell at (6, 3) lands at 2 * 5 + 1 = 11.
        out.cells[(p.row - first_row_) * width + (p.column - first_col_)] = std::move(p.cell);
    }
    placed_.clear();
    placed_.shrink_to_fit();
    return out;
}

}  // namespace vantiro::nodes::spreadsheet
