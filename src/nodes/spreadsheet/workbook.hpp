#pragma once
// The spreadsheet reader: opens a workbook file in one of four formats,
// lists its sheets in workbook order and reads one sheet's used area.
//
// Readers never trust the file: zip members inflate within a bound, their
// XML is read without document types or external entities, and a used area
// larger than `max_cells` is refused rather than built.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "nodes/spreadsheet/cell.hpp"

namespace vantiro::nodes::spreadsheet {

enum class WorkbookFormat : std::uint8_t { Xls, Xlsx, Xlsb, Ods };

struct WorkbookError {
    enum class Kind : std::uint8_t { Failed, TooLarge };
    Kind kind = Kind::Failed;
    std::string text;      // Failed: the reader's description, "Xlsx error: ..."
    std::string resource;  // TooLarge: what ran over ("workbook_member", "sheet_cells")
    std::string limit;     // TooLarge: the bound, as text

    static WorkbookError failed(std::string text) { return {Kind::Failed, std::move(text), {}, {}}; }
    static WorkbookError too_large(std::string resource, std::string limit) {
        return {Kind::TooLarge, {}, std::move(resource), std::move(limit)};
    }
};

template <class T>
using WorkbookResult = base::Result<T, WorkbookError>;

struct WorkbookLimits {
    // A zip member inflates to at most max(min_member_bytes,
    // member_ratio x its compressed size), never beyond max_member_bytes.
    std::uint64_t min_member_bytes = std::uint64_t{64} << 20;
    std::uint64_t member_ratio = 256;
    std::uint64_t max_member_bytes = std::uint64_t{4} << 30;
    // Cells of a used area (its rows times its width), empty ones included.
    std::uint64_t max_cells = 20'000'000;
};

class Workbook {
public:
    virtual ~Workbook() = default;
    virtual const std::vector<std::string>& sheet_names() const = 0;
    // The used area of sheet `index` (< sheet_names().size()).
    virtual WorkbookResult<SheetCells> read_sheet(std::size_t index) = 0;
};

// Opens in the given format; errors carry the format's prefix ("Xls error: ",
// "Xlsx error: ", "Xlsb error: ", "Ods error: ").
WorkbookResult<std::unique_ptr<Workbook>> open_workbook(const std::filesystem::path& path, WorkbookFormat format,
                                                        const WorkbookLimits& limits = {});

// Tries the legacy binary, Office Open XML, binary Office Open XML and
// OpenDocument formats in this order; "Cannot detect file format" when none
// opens. A bound that a format ran over ends the trial with that refusal.
WorkbookResult<std::unique_ptr<Workbook>> open_workbook_any(const std::filesystem::path& path,
                                                            const WorkbookLimits& limits = {});

}  // namespace vantiro::nodes::spreadsheet
