/*
 * Decodes stored error codes through a fixed table and RK numbers through bit work, without
 * keeping any state.
 */
#include "nodes/spreadsheet/workbook/cell_codes.hpp"

#include <bit>

namespace vantiro::nodes::spreadsheet {

bool error_from_code(std::uint8_t code, CellError& out) {
    switch (code) {
        case 0x00: out = CellError::Null; return true;
        case 0x07: out = CellError::Div0; return true;
        case 0x0F: out = CellError::Value; return true;
        case 0x17: out = CellError::Ref; return true;
        case 0x1D: out = CellError::Name; return true;
        case 0x24: out = CellError::Num; return true;
        case 0x2A: out = CellError::NA; return true;
        case 0x2B: out = CellError::GettingData; return true;
        // An unknown code leaves `out` untouched.
        default: return false;
    }
}

Cell rk_cell(std::uint32_t rk) {
    const bool x100 = (rk & 1) != 0;
    if ((rk & 2) != 0) {
        // The signed shift drops the two flag bits and keeps the sign. For example, 49383 is 12345
        // * 4 + 3, so both flags are set and the cell becomes 123.45.
        const std::int32_t v = static_cast<std::int32_t>(rk) >> 2;
        return x100 ? Cell::of_float(static_cast<double>(v) / 100.0) : Cell::of_int(v);
    }
    // The flag bits are cleared and the low 32 bits are zero: 0x3FF00000 gives 1.0, and 0x3FF00001
    // gives 0.01.
    const double d = std::bit_cast<double>(static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32);
    return Cell::of_float(x100 ? d / 100.0 : d);
}

}  // namespace vantiro::nodes::spreadsheet
