#pragma once
// Collects the cells a reader finds, anywhere on a sheet, and turns them into
// the used area: the rectangle from the first to the last row and column
// holding content. Empty cells are not stored.
#include <cstdint>
#include <vector>

#include "nodes/spreadsheet/workbook.hpp"

namespace vantiro::nodes::spreadsheet {

class SheetBuilder {
public:
    explicit SheetBuilder(std::uint64_t max_cells) : max_cells_(max_cells) {}

    // False (and the builder refuses from then on) when the cells stored so
    // far already exceed the bound.
    bool add(std::uint64_t row, std::uint64_t column, Cell cell);

    WorkbookResult<SheetCells> finish();

private:
    struct Placed {
        std::uint64_t row;
        std::uint64_t column;
        Cell cell;
    };
    std::uint64_t max_cells_;
    std::vector<Placed> placed_;
    std::uint64_t first_row_ = UINT64_MAX, last_row_ = 0, first_col_ = UINT64_MAX, last_col_ = 0;
};

WorkbookError too_many_cells(std::uint64_t max_cells);

}  // namespace vantiro::nodes::spreadsheet
