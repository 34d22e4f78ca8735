#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nodes/spreadsheet/cell_helpers.hpp"

namespace vantiro::nodes::spreadsheet {
namespace {

std::string ref_text(std::string_view text) {
    auto r = parse_cell_ref(text);
    return r ? fmt::format("({}, {})", r->row, r->column) : r.error().to_string();
}

std::string range_text(std::string_view text) {
    auto r = parse_cell_range(text);
    return r ? fmt::format("({}, {})-({}, {})", r->start.row, r->start.column, r->end.row, r->end.column)
             : r.error().to_string();
}

constexpr const char* kBadRef = "invalid input 'range': expected valid cell reference (e.g. A1), got ";
constexpr const char* kBadRow = "invalid input 'range': expected valid row number, got ";
constexpr const char* kBadRange = "invalid input 'range': expected format like A1:D10, got ";

TEST(CellHelpers, CellReferences) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"A1", "(0, 0)"},
        {" b3\t", "(2, 1)"},
        {"aa10", "(9, 26)"},
        {"AZ1", "(0, 51)"},
        {"XFD1048576", "(1048575, 16383)"},
        {"A01", "(0, 0)"},
        {"1A", "(0, 0)"},
        {"A1B", "(0, 27)"},
        {"\u3000C2\u3000", "(1, 2)"},  // ideographic space is white space
        {"A0", std::string(kBadRow) + "0"},
        {"A00", std::string(kBadRow) + "00"},
        {"A18446744073709551616", std::string(kBadRow) + "18446744073709551616"},
        {"A18446744073709551615", "(18446744073709551614, 0)"},
        {"$A$1", std::string(kBadRef) + "$A$1"},
        {"A 1", std::string(kBadRef) + "A 1"},
        {"Ä1", std::string(kBadRef) + "Ä1"},
        {"", kBadRef},
        {"AB", std::string(kBadRef) + "AB"},
        {"12", std::string(kBadRef) + "12"},
        // Fourteen letters run past 64 bits: no column to name.
        {"ZZZZZZZZZZZZZZ1", std::string(kBadRef) + "ZZZZZZZZZZZZZZ1"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(ref_text(text), expected) << text;
}

TEST(CellHelpers, CellRanges) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"A1:D10", "(0, 0)-(9, 3)"},
        {" a1 : c2 ", "(0, 0)-(1, 2)"},
        {"D10:A1", "(9, 3)-(0, 0)"},
        {"A1:", kBadRef},
        {"A1:B$2", std::string(kBadRef) + "B$2"},
        {"A0:B2", std::string(kBadRow) + "0"},
        {"A1", std::string(kBadRange) + "A1"},
        {"A1:B2:C3", std::string(kBadRange) + "A1:B2:C3"},
        {"", kBadRange},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(range_text(text), expected) << text;
}

SheetCells grid(std::size_t rows, std::size_t width) {
    SheetCells s{rows, width, {}};
    for (std::size_t i = 0; i < rows * width; ++i) s.cells.push_back(Cell::of_int(static_cast<std::int64_t>(i)));
    return s;
}

std::string selection(const SheetCells& sheet, std::string_view range) {
    std::string out;
    for (const CellRow& row : select_range_rows(sheet, *parse_cell_range(range))) {
        out += '[';
        for (std::size_t i = 0; i < row.size; ++i) out += fmt::format("{}{}", i ? "," : "", row.cells[i].integer);
        out += ']';
    }
    return out;
}

TEST(CellHelpers, RangeSelection) {
    const SheetCells sheet = grid(5, 3);  // 0 1 2 / 3 4 5 / ... / 12 13 14
    EXPECT_EQ(selection(sheet, "B2:C3"), "[4,5][7,8]");
    EXPECT_EQ(selection(sheet, "A3:B1"), "");
    EXPECT_EQ(selection(sheet, "C1:A5"), "[][][][][]");
    EXPECT_EQ(selection(sheet, "B4:Z99"), "[10,11][13,14]");
    EXPECT_EQ(selection(sheet, "D1:E2"), "[][]");
    EXPECT_EQ(selection(sheet, "A6:A9"), "");
}

TEST(CellHelpers, HeaderNamesAndRowObjects) {
    const std::vector<Cell> header = {Cell::of_text("Name"), Cell{}, Cell::of_float(3.0), Cell::of_text(""),
                                      Cell::of_error(CellError::Div0), Cell::of_int(-5), Cell::of_bool(true),
                                      Cell::of_date(44986.5), Cell::of_float(1.5), Cell::of_text("P1D", CellKind::DurationIso)};
    EXPECT_EQ(fmt::format("{}", fmt::join(sheet_header_names({header.data(), header.size()}), "|")),
              "Name|col_1|3|col_3|Div0|-5|true|44986.5|1.5|P1D");
    EXPECT_EQ(fmt::format("{}", fmt::join(generated_column_names(3), "|")), "col_0|col_1|col_2");
    EXPECT_EQ(float_text(0.1 + 0.2), "0.30000000000000004");
    EXPECT_EQ(float_text(1e21), "1000000000000000000000");
    EXPECT_EQ(float_text(-2.5e-7), "-0.00000025");

    const std::vector<Cell> short_row = {Cell::of_float(5.0), Cell::of_error(CellError::Div0)};
    const std::vector<Cell> long_row = {Cell::of_date(44986), Cell::of_text("2023-03-01T00:00:00", CellKind::DateTimeIso),
                                        Cell::of_bool(false), Cell{}};
    const std::vector<CellRow> rows = {{short_row.data(), 2}, {long_row.data(), 4}};
    EXPECT_EQ(Value(sheet_rows_to_objects(rows, generated_column_names(4))).to_text(),
              R"([{"col_0": 5.0, "col_1": "#ERROR: Div0", "col_2": null, "col_3": null}, )"
              R"({"col_0": "44986", "col_1": "2023-03-01T00:00:00", "col_2": false, "col_3": null}])");
    // A repeated name keeps the rightmost column; cells past the names drop.
    const std::vector<Cell> ids = {Cell::of_int(1), Cell::of_int(2), Cell::of_int(3)};
    EXPECT_EQ(Value(sheet_rows_to_objects({{ids.data(), 3}}, {"id", "id"})).to_text(), R"([{"id": 2}])");
}

}  // namespace
}  // namespace vantiro::nodes::spreadsheet
