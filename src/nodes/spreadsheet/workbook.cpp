/*
 * Picks the reader for a workbook format and makes its failures carry that format's name.
 * open_workbook dispatches to one reader, prefixes an opening failure itself and otherwise wraps
 * the reader in a PrefixedWorkbook, which does the same for later sheet reads. open_workbook_any
 * runs open_workbook over the formats in turn and returns the first workbook that opens.
 */
#include "nodes/spreadsheet/workbook.hpp"

#include <fmt/format.h>

#include "nodes/spreadsheet/workbook/readers.hpp"

namespace vantiro::nodes::spreadsheet {
namespace {

std::string_view prefix(WorkbookFormat format) {
    switch (format) {
        case WorkbookFormat::Xls: return "Xls";
        case WorkbookFormat::Xlsx: return "Xlsx";
        case WorkbookFormat::Xlsb: return "Xlsb";
        case WorkbookFormat::Ods: return "Ods";
    }
    // Reached only by a value outside the enumerators, since the switch covers all of them.
    return "Xlsx";
}

// The format's errors carry its name; refusals of a bound pass unchanged.
class PrefixedWorkbook final : public Workbook {
public:
    PrefixedWorkbook(std::unique_ptr<Workbook> inner, WorkbookFormat format) : inner_(std::move(inner)), format_(format) {}
    const std::vector<std::string>& sheet_names() const override { return inner_->sheet_names(); }
    WorkbookResult<SheetCells> read_sheet(std::size_t index) override {
        auto cells = inner_->read_sheet(index);
        if (!cells && cells.error().kind == WorkbookError::Kind::Failed) {
            cells.error().text = fmt::format("{} error: {}", prefix(format_), cells.error().text);
        }
        return cells;
    }

private:
    std::unique_ptr<Workbook> inner_;
    WorkbookFormat format_;
};

}  // namespace

WorkbookResult<std::unique_ptr<Workbook>> open_workbook(const std::filesystem::path& path, WorkbookFormat format,
                                                        const WorkbookLimits& limits) {
    // Starts as a failure, so a format value that matches no case ends in the error branch below.
    WorkbookResult<std::unique_ptr<Workbook>> book = base::unexpected(WorkbookError::failed(""));
    switch (format) {
        case WorkbookFormat::Xls: book = open_xls(path, limits); break;
        case WorkbookFormat::Xlsx: book = open_xlsx(path, limits); break;
        case WorkbookFormat::Xlsb: book = open_xlsb(path, limits); break;
        case WorkbookFormat::Ods: book = open_ods(path, limits); break;
    }
    if (!book) {
        if (book.error().kind == WorkbookError::Kind::Failed) {
            book.error().text = fmt::format("{} error: {}", prefix(format), book.error().text);
        }
        return book;
    }
    return std::unique_ptr<Workbook>(std::make_unique<PrefixedWorkbook>(std::move(*book), format));
}

WorkbookResult<std::unique_ptr<Workbook>> open_workbook_any(const std::filesystem::path& path,
                                                            const WorkbookLimits& limits) {
    for (WorkbookFormat format : {WorkbookFormat::Xls, WorkbookFormat::Xlsx, WorkbookFormat::Xlsb, WorkbookFormat::Ods}) {
        auto book = open_workbook(path, format, limits);
        // A Failed result moves on to the next format and its message is dropped, so a damaged
        // workbook that no reader opens reports only the general text below.
        if (book || book.error().kind == WorkbookError::Kind::TooLarge) return book;
    }
    return base::unexpected(WorkbookError::failed("Cannot detect file format"));
}

}  // namespace vantiro::nodes::spreadsheet
