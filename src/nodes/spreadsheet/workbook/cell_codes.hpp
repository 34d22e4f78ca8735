#pragma once
// Cell encodings shared by the two binary record formats (xls and xlsb):
// error codes and RK numbers.
#include <cstdint>

#include "nodes/spreadsheet/cell.hpp"

namespace vantiro::nodes::spreadsheet {

// The error of a stored error code (0x07 is #DIV/0!, ...); false for an
// unknown code.
bool error_from_code(std::uint8_t code, CellError& out);

// An RK number: 30 bits of an integer or of a double's high bits, maybe
// scaled by 1/100.
Cell rk_cell(std::uint32_t rk);

}  // namespace vantiro::nodes::spreadsheet
