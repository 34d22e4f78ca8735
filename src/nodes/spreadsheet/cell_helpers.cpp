/*
 * Turns the cells of a sheet into the column names and row objects that a reader returns. A range
 * text is parsed into zero-based positions, which are clipped to the sheet and give row views;
 * without a range, every row is viewed. Names come from a header row or are generated, and the
 * views are then combined with them into objects. The views point into the sheet's own cell
 * storage, so the sheet must outlive them and keep its cells unchanged until the objects are
 * built.
 */
#include "nodes/spreadsheet/cell_helpers.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/text/utf8.hpp"

namespace vantiro::nodes::spreadsheet {
namespace {

// The input name that every parse error here reports, whichever half of the range is at fault.
constexpr std::string_view kRange = "range";

NodeError bad_reference(std::string_view trimmed) {
    return NodeError::invalid_input(std::string(kRange), "valid cell reference (e.g. A1)", std::string(trimmed));
}

}  // namespace

NodeOutcome<CellPos> parse_cell_ref(std::string_view text) {
    const std::string_view trimmed = base::trim_white_space(text);
    std::string letters;
    std::string digits;
    for (char ch : trimmed) {
        if (ch >= 'a' && ch <= 'z') {
            letters.push_back(static_cast<char>(ch - 'a' + 'A'));
        } else if (ch >= 'A' && ch <= 'Z') {
            letters.push_back(ch);
        } else if (ch >= '0' && ch <= '9') {
            digits.push_back(ch);
        } else {
            return base::unexpected(bad_reference(trimmed));
        }
    }
    if (letters.empty() || digits.empty()) return base::unexpected(bad_reference(trimmed));

    std::uint64_t row = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), row);
    // `from_chars` reports a number beyond 64 bits through `ec`.
    if (ec != std::errc() || end != digits.data() + digits.size() || row == 0) {
        // Row numbers count from 1: a row 0 names no cell.
        return base::unexpected(NodeError::invalid_input(std::string(kRange), "valid row number", digits));
    }
    // Letters are read as base 26 with digits 1 to 26 and no zero: "AA" gives 1 * 26 + 1 = 27,
    // which becomes the zero-based column 26.
    std::uint64_t column = 0;
    for (char ch : letters) {
        const std::uint64_t digit = static_cast<std::uint64_t>(ch - 'A' + 1);
        // Checked before multiplying, since unsigned overflow would wrap silently and name a wrong
        // column.
        if (column > (UINT64_MAX - digit) / 26) return base::unexpected(bad_reference(trimmed));
        column = column * 26 + digit;
    }
    // Neither subtraction can wrap: row 0 was refused above, and at least one letter makes the
    // column 1 or more.
    return CellPos{row - 1, column - 1};
}

NodeOutcome<CellRange> parse_cell_range(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
        return base::unexpected(NodeError::invalid_input(std::string(kRange), "format like A1:D10", std::string(text)));
    }
    // The start is parsed first, so when both halves are bad the error names the start.
    auto start = parse_cell_ref(text.substr(0, colon));
    if (!start) return base::unexpected(std::move(start.error()));
    auto end = parse_cell_ref(text.substr(colon + 1));
    if (!end) return base::unexpected(std::move(end.error()));
    return CellRange{*start, *end};
}

std::vector<CellRow> select_range_rows(const SheetCells& sheet, const CellRange& range) {
    std::vector<CellRow> out;
    // This also catches a sheet without rows, for which `sheet.rows - 1` below would wrap.
    if (range.start.row > range.end.row || range.start.row >= sheet.rows) return out;
    // The end is cut to the sheet. With 5 rows of 4 cells, B2:D10 has its last row cut from 9 to 4
    // and covers columns 1 up to 4, giving four views of three cells.
    const std::uint64_t last = std::min<std::uint64_t>(range.end.row, sheet.rows - 1);
    const std::uint64_t from = std::min<std::uint64_t>(range.start.column, sheet.width);
    // The end is compared before 1 is added, so the addition cannot overflow.
    const std::uint64_t to = range.end.column >= sheet.width ? sheet.width : range.end.column + 1;
    out.reserve(static_cast<std::size_t>(last - range.start.row + 1));
    for (std::uint64_t r = range.start.row; r <= last; ++r) {
        const Cell* row = sheet.row(static_cast<std::size_t>(r));
        if (from < to) {
            out.push_back({row + from, static_cast<std::size_t>(to - from)});
        } else {
            // Columns that are reversed or lie outside the sheet empty the rows but do not remove
            // them, so the number of rows still follows the range.
            out.push_back({row, 0});
        }
    }
    return out;
}

std::vector<CellRow> all_rows(const SheetCells& sheet) {
    std::vector<CellRow> out;
    out.reserve(sheet.rows);
    for (std::size_t r = 0; r < sheet.rows; ++r) out.push_back({sheet.row(r), sheet.width});
    return out;
}

// NaN and the infinities are spelled out first, so their text does not depend on the library.
// Fixed notation keeps exponents out: 1e21 becomes "1" followed by 21 zeros, not "1e+21".
std::string float_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Fixed notation of a double needs at most 309 integer digits or 324
    // fraction digits, plus the sign and the point.
    std::array<char, 340> buffer{};
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
    if (ec != std::errc()) return fmt::format("{}", value);
    return std::string(buffer.data(), end);
}

std::string header_name(const Cell& cell, std::size_t index) {
    std::string name;
    switch (cell.kind) {
        case CellKind::Int: name = fmt::format("{}", cell.integer); break;
        case CellKind::Float:
        case CellKind::DateTime: name = float_text(cell.number); break;
        case CellKind::Text:
        case CellKind::DateTimeIso:
        case CellKind::DurationIso: name = cell.text; break;
        case CellKind::Bool: name = cell.boolean ? "true" : "false"; break;
        case CellKind::Error: name = std::string(cell_error_name(cell.error)); break;
        case CellKind::Empty: break;
    }
    // Covers both an empty cell, which left the name empty above, and a text cell holding an empty
    // string.
    if (name.empty()) name = fmt::format("col_{}", index);
    return name;
}

// The index counts from the start of the view, not of the sheet: for the range C1:D5, an empty C1
// is named "col_0".
std::vector<std::string> sheet_header_names(CellRow header) {
    std::vector<std::string> names;
    names.reserve(header.size);
    for (std::size_t i = 0; i < header.size; ++i) names.push_back(header_name(header.cells[i], i));
    return names;
}

std::vector<std::string> generated_column_names(std::size_t n) {
    std::vector<std::string> names;
    names.reserve(n);
    for (std::size_t i = 0; i < n; ++i) names.push_back(fmt::format("col_{}", i));
    return names;
}

// A date becomes the text of its serial number, such as "45000.5", while a plain float stays a
// number. An error becomes "#ERROR: Div0", though as a header the same cell gives just "Div0".
Value cell_to_value(const Cell& cell) {
    switch (cell.kind) {
        case CellKind::Int: return Value(cell.integer);
        case CellKind::Float: return Value(cell.number);
        case CellKind::Text:
        case CellKind::DateTimeIso:
        case CellKind::DurationIso: return Value(cell.text);
        case CellKind::Bool: return Value(cell.boolean);
        case CellKind::DateTime: return Value(float_text(cell.number));
        case CellKind::Error: return Value(fmt::format("#ERROR: {}", cell_error_name(cell.error)));
        case CellKind::Empty: break;
    }
    return Value();
}

ValueArray sheet_rows_to_objects(const std::vector<CellRow>& rows, const std::vector<std::string>& names) {
    // The members of every row object in key order, each bound to the
    // rightmost column bearing that name: rows are then built by appending.
    struct Member {
        core::SharedText key;
        std::size_t column;
    };
    // The views refer to the strings in `names`, which stays unchanged during the call.
    std::vector<std::pair<std::string_view, std::size_t>> order;
    order.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) order.emplace_back(names[i], i);
    // For the names b, a, b the sorted pairs are (a,1), (b,0), (b,2). Equal names are now
    // neighbours in column order, so the loop below keeps a with column 1 and b with column 2.
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Member> members;
    members.reserve(order.size());
    for (const auto& [name, column] : order) {
        if (!members.empty() && members.back().key.view() == name) {
            members.back().column = column;  // stable: the later column comes later
        } else {
            members.push_back({core::SharedText(name), column});
        }
    }

    ValueArray out;
    out.reserve(rows.size());
    for (const CellRow& row : rows) {
        ValueMap object;
        object.reserve(members.size());
        for (const Member& m : members) {
            // A row shorter than the names still gets every key, so all the objects have the same
            // members.
            object.insert_or_assign(m.key, m.column < row.size ? cell_to_value(row.cells[m.column]) : Value());
        }
        out.emplace_back(std::move(object));
    }
    return out;
}

ValueArray texts_to_values(const std::vector<std::string>& texts) {
    ValueArray out;
    out.reserve(texts.size());
    for (const std::string& t : texts) out.emplace_back(t);
    return out;
}

}  // namespace vantiro::nodes::spreadsheet
