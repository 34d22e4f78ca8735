#pragma once
// One cell of a sheet as the workbook readers deliver it, and the rectangle
// of cells that a sheet's used area forms.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantiro::nodes::spreadsheet {

enum class CellKind : std::uint8_t {
    Empty,
    Int,          // a number the file stores as an integer
    Float,        // any other number
    Text,
    Bool,
    DateTime,     // a number cell formatted as a date or time: its serial day number
    DateTimeIso,  // an ISO 8601 date-time text
    DurationIso,  // an ISO 8601 duration text
    Error,
};

enum class CellError : std::uint8_t { Div0, NA, Name, Null, Num, Ref, Value, GettingData };

// "Div0", "NA", ...: the name used in headers and in "#ERROR: {}".
std::string_view cell_error_name(CellError error) noexcept;

// The error of a spreadsheet error literal ("#DIV/0!", "#N/A", ...); false
// for any other text.
bool cell_error_from_literal(std::string_view literal, CellError& out) noexcept;

struct Cell {
    CellKind kind = CellKind::Empty;
    CellError error = CellError::Value;  // for Error
    bool boolean = false;                // for Bool
    std::int64_t integer = 0;            // for Int
    double number = 0.0;                 // for Float and DateTime
    std::string text;                    // for Text, DateTimeIso and DurationIso

    static Cell of_int(std::int64_t v) {
        Cell c;
        c.kind = CellKind::Int;
        c.integer = v;
        return c;
    }
    static Cell of_float(double v) {
        Cell c;
        c.kind = CellKind::Float;
        c.number = v;
        return c;
    }
    static Cell of_date(double serial) {
        Cell c;
        c.kind = CellKind::DateTime;
        c.number = serial;
        return c;
    }
    static Cell of_bool(bool v) {
        Cell c;
        c.kind = CellKind::Bool;
        c.boolean = v;
        return c;
    }
    static Cell of_text(std::string v, CellKind kind = CellKind::Text) {
        Cell c;
        c.kind = kind;
        c.text = std::move(v);
        return c;
    }
    static Cell of_error(CellError e) {
        Cell c;
        c.kind = CellKind::Error;
        c.error = e;
        return c;
    }
};

// The used area of a sheet: `rows` rows of `width` cells each, row-major.
struct SheetCells {
    std::size_t rows = 0;
    std::size_t width = 0;
    std::vector<Cell> cells;

    const Cell* row(std::size_t r) const noexcept { return cells.data() + r * width; }
};

// A row of cells as a view: what the helpers below take.
struct CellRow {
    const Cell* cells = nullptr;
    std::size_t size = 0;
};

}  // namespace vantiro::nodes::spreadsheet
