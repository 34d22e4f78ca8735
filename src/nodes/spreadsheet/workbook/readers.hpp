#pragma once
// The four workbook readers behind open_workbook. Their errors carry no
// format prefix; open_workbook adds it.
#include <filesystem>
#include <memory>

#include "nodes/spreadsheet/workbook.hpp"
#include "nodes/spreadsheet/workbook/zip_archive.hpp"

namespace vantiro::nodes::spreadsheet {

WorkbookResult<std::unique_ptr<Workbook>> open_xlsx(const std::filesystem::path& path, const WorkbookLimits& limits);
WorkbookResult<std::unique_ptr<Workbook>> open_xlsb(const std::filesystem::path& path, const WorkbookLimits& limits);
WorkbookResult<std::unique_ptr<Workbook>> open_ods(const std::filesystem::path& path, const WorkbookLimits& limits);
WorkbookResult<std::unique_ptr<Workbook>> open_xls(const std::filesystem::path& path, const WorkbookLimits& limits);

// Opens the zip package at `path` and loads a `Book` (constructed from the
// archive and the limits, with `load()` reading its sheet list) from it.
template <class Book>
WorkbookResult<std::unique_ptr<Workbook>> open_packaged(const std::filesystem::path& path, const WorkbookLimits& limits) {
    auto archive = ZipArchive::open(path, limits);
    if (!archive) return base::unexpected(WorkbookError::failed(std::move(archive.error())));
    auto book = std::make_unique<Book>(std::move(*archive), limits);
    if (auto loaded = book->load(); !loaded) return base::unexpected(std::move(loaded.error()));
    return std::unique_ptr<Workbook>(std::move(book));
}

}  // namespace vantiro::nodes::spreadsheet
