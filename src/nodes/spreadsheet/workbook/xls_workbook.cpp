// Legacy binary workbooks (xls, xla), read through FreeXL. FreeXL hands out
// date cells as text; they are turned back into the serial day numbers the
// file stores, in the workbook's own date system.
#include <cstdio>

#include <fmt/format.h>
#include <freexl.h>

#include "base/time/date_time.hpp"
#include "nodes/spreadsheet/workbook/readers.hpp"
#include "nodes/spreadsheet/workbook/sheet_builder.hpp"

namespace vantiro::nodes::spreadsheet {
namespace {

std::string freexl_error_text(int code) {
    switch (code) {
        case FREEXL_FILE_NOT_FOUND: return "file not found";
        case FREEXL_INSUFFICIENT_MEMORY: return "out of memory";
        case FREEXL_INVALID_CFBF_HEADER:
        case FREEXL_CFBF_INVALID_SIGNATURE: return "not a compound document (invalid header)";
        case FREEXL_CFBF_READ_ERROR:
        case FREEXL_CFBF_SEEK_ERROR: return "read error";
        case FREEXL_BIFF_WORKBOOK_NOT_FOUND: return "no workbook stream in the compound document";
        case FREEXL_BIFF_INVALID_BOF: return "invalid workbook record";
        case FREEXL_BIFF_INVALID_SST:
        case FREEXL_BIFF_ILLEGAL_SST_INDEX: return "invalid shared string table";
        case FREEXL_INVALID_CHARACTER:
        case FREEXL_UNSUPPORTED_CHARSET: return "unsupported character set";
        case FREEXL_CRAFTED_FILE: return "damaged or crafted file";
        default: return fmt::format("damaged file (FreeXL error {})", code);
    }
}

// "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" or "HH:MM:SS" as a serial day number.
bool serial_of(std::string_view text, bool epoch_1904, double& out) {
    // Day 0 of each date system, in days from 1970-01-01.
    constexpr std::int64_t kEpoch1900 = -25569;  // 1899-12-30
    constexpr std::int64_t kEpoch1904 = -24107;  // 1904-01-01
    int h = 0, mi = 0, s = 0;
    if (text.size() == 8 && std::sscanf(std::string(text).c_str(), "%d:%d:%d", &h, &mi, &s) == 3) {
        out = (h * 3600.0 + mi * 60.0 + s) / 86400.0;
        return true;
    }
    std::string stamp(text);
    if (stamp.size() == 10) stamp += " 00:00:00";
    if (stamp.size() != 19) return false;
    stamp[10] = 'T';
    auto parsed = base::DateTime::parse_rfc3339(stamp + "Z");
    if (!parsed) return false;
    const std::int64_t days = (parsed->secs >= 0 ? parsed->secs : parsed->secs - 86399) / 86400;
    const std::int64_t seconds = parsed->secs - days * 86400;
    double serial = static_cast<double>(days - (epoch_1904 ? kEpoch1904 : kEpoch1900));
    // The 1900 system counts a 29 February 1900 that never was.
    if (!epoch_1904 && serial < 61) serial -= 1;
    out = serial + static_cast<double>(seconds) / 86400.0;
    return true;
}

class XlsWorkbook final : public Workbook {
public:
    XlsWorkbook(const void* handle, WorkbookLimits limits) : handle_(handle), limits_(limits) {}
    ~XlsWorkbook() override { freexl_close(handle_); }
    XlsWorkbook(const XlsWorkbook&) = delete;
    XlsWorkbook& operator=(const XlsWorkbook&) = delete;

    WorkbookResult<base::Unit> load() {
        unsigned int count = 0, mode = 0, password = 0;
        if (freexl_get_info(handle_, FREEXL_BIFF_PASSWORD, &password) == FREEXL_OK && password == FREEXL_BIFF_OBFUSCATED) {
            return base::unexpected(WorkbookError::failed("workbook is password protected"));
        }
        if (freexl_get_info(handle_, FREEXL_BIFF_DATEMODE, &mode) == FREEXL_OK) epoch_1904_ = mode == FREEXL_BIFF_DATEMODE_1904;
        if (int rc = freexl_get_info(handle_, FREEXL_BIFF_SHEET_COUNT, &count); rc != FREEXL_OK) {
            return base::unexpected(WorkbookError::failed(freexl_error_text(rc)));
        }
        for (unsigned int i = 0; i < count; ++i) {
            const char* name = nullptr;
            if (int rc = freexl_get_worksheet_name(handle_, static_cast<unsigned short>(i), &name); rc != FREEXL_OK) {
                return base::unexpected(WorkbookError::failed(freexl_error_text(rc)));
            }
            names_.emplace_back(name != nullptr ? name : "");
        }
        return base::Unit{};
    }

    const std::vector<std::string>& sheet_names() const override { return names_; }

    WorkbookResult<SheetCells> read_sheet(std::size_t index) override {
        if (int rc = freexl_select_active_worksheet(handle_, static_cast<unsigned short>(index)); rc != FREEXL_OK) {
            return base::unexpected(WorkbookError::failed(freexl_error_text(rc)));
        }
        unsigned int rows = 0;
        unsigned short columns = 0;
        if (int rc = freexl_worksheet_dimensions(handle_, &rows, &columns); rc != FREEXL_OK) {
            return base::unexpected(WorkbookError::failed(freexl_error_text(rc)));
        }
        SheetBuilder builder(limits_.max_cells);
        for (unsigned int r = 0; r < rows; ++r) {
            for (unsigned short c = 0; c < columns; ++c) {
                FreeXL_CellValue v{};
                if (int rc = freexl_get_cell_value(handle_, r, c, &v); rc != FREEXL_OK) {
                    return base::unexpected(WorkbookError::failed(freexl_error_text(rc)));
                }
                Cell cell;
                switch (v.type) {
                    case FREEXL_CELL_INT: cell = Cell::of_int(v.value.int_value); break;
                    case FREEXL_CELL_DOUBLE: cell = Cell::of_float(v.value.double_value); break;
                    case FREEXL_CELL_TEXT:
                    case FREEXL_CELL_SST_TEXT: cell = Cell::of_text(v.value.text_value != nullptr ? v.value.text_value : ""); break;
                    case FREEXL_CELL_DATE:
                    case FREEXL_CELL_DATETIME:
                    case FREEXL_CELL_TIME: {
                        double serial = 0;
                        const char* text = v.value.text_value != nullptr ? v.value.text_value : "";
                        cell = serial_of(text, epoch_1904_, serial) ? Cell::of_date(serial)
                                                                    : Cell::of_text(text, CellKind::DateTimeIso);
                        break;
                    }
                    default: break;
                }
                if (!builder.add(r, c, std::move(cell))) return base::unexpected(too_many_cells(limits_.max_cells));
            }
        }
        return builder.finish();
    }

private:
    const void* handle_;
    WorkbookLimits limits_;
    bool epoch_1904_ = false;
    std::vector<std::string> names_;
};

}  // namespace

WorkbookResult<std::unique_ptr<Workbook>> open_xls(const std::filesystem::path& path, const WorkbookLimits& limits) {
    const void* handle = nullptr;
    const int rc = freexl_open(path.c_str(), &handle);
    if (rc != FREEXL_OK) {
        if (handle != nullptr) freexl_close(handle);
        return base::unexpected(WorkbookError::failed(freexl_error_text(rc)));
    }
    auto book = std::make_unique<XlsWorkbook>(handle, limits);
    if (auto loaded = book->load(); !loaded) return base::unexpected(std::move(loaded.error()));
    return std::unique_ptr<Workbook>(std::move(book));
}

}  // namespace vantiro::nodes::spreadsheet
