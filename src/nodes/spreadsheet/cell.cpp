/*
 * Translates spreadsheet errors in both directions, from the enumerator to its name and from the
 * literal in a cell to the enumerator. The two functions share no table, so a new error needs an
 * entry in each.
 */
#include "nodes/spreadsheet/cell.hpp"

#include <array>
#include <utility>

namespace vantiro::nodes::spreadsheet {

std::string_view cell_error_name(CellError error) noexcept {
    switch (error) {
        case CellError::Div0: return "Div0";
        case CellError::NA: return "NA";
        case CellError::Name: return "Name";
        case CellError::Null: return "Null";
        case CellError::Num: return "Num";
        case CellError::Ref: return "Ref";
        case CellError::Value: return "Value";
        case CellError::GettingData: return "GettingData";
    }
    // Reached only by a value outside the enumerators, which a cast can produce.
    return "Value";
}

// The comparison is exact, including case; without a match `out` keeps its former value.
bool cell_error_from_literal(std::string_view literal, CellError& out) noexcept {
    static constexpr std::array<std::pair<std::string_view, CellError>, 8> kLiterals = {{
        {"#DIV/0!", CellError::Div0},
        {"#N/A", CellError::NA},
        {"#NAME?", CellError::Name},
        {"#NULL!", CellError::Null},
        {"#NUM!", CellError::Num},
        {"#REF!", CellError::Ref},
        {"#VALUE!", CellError::Value},
        {"#GETTING_DATA", CellError::GettingData},
    }};
    for (const auto& [text, error] : kLiterals) {
        if (text == literal) {
            out = error;
            return true;
        }
    }
    return false;
}

}  // namespace vantiro::nodes::spreadsheet
