// Binary Office Open XML workbooks (xlsb): the package of an xlsx, its parts
// written as binary records (a type and a length, each a little-endian
// base-128 number, then the payload).
#include <bit>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/text/utf8.hpp"
#include "nodes/spreadsheet/workbook/opc_package.hpp"
#include "nodes/spreadsheet/workbook/readers.hpp"
#include "nodes/spreadsheet/workbook/sheet_builder.hpp"

namespace vantiro::nodes::spreadsheet {
namespace {

// Record types read here.
enum : std::uint32_t {
    kRowHdr = 0,
    // The numbers from here to kShortIsst form one unbroken block. The sheet loop relies on that:
    // it tests a record for being a cell with a range check and finds the full form of a short one
    // by subtraction.
    kCellBlank = 1,
    kCellRk = 2,
    kCellError = 3,
    kCellBool = 4,
    kCellReal = 5,
    kCellSt = 6,
    kCellIsst = 7,
    kFmlaString = 8,
    kFmlaNum = 9,
    kFmlaBool = 10,
    kFmlaError = 11,
    // The short forms carry no column: each is the column after the
    // previous cell of its row.
    kShortBlank = 12,
    kShortRk = 13,
    kShortError = 14,
    kShortBool = 15,
    kShortReal = 16,
    kShortSt = 17,
    kShortIsst = 18,
    kSstItem = 19,
    kFmt = 44,
    kXf = 47,
    kEndSheetData = 146,
    kBundleSh = 156,
    // These two bracket the cell formats. A kXf record outside them is not a format that a cell's
    // style index counts.
    kBeginCellXfs = 617,
    kEndCellXfs = 618,
};

// The full record each short form stands for, from kShortBlank on.
constexpr std::uint32_t kShortForms[] = {kCellBlank, kCellRk, kCellError, kCellBool, kCellReal, kCellSt, kCellIsst};

// The body is a view into the part's bytes, not a copy, so a record must not outlive the buffer
// its reader was built on.
struct Record {
    std::uint32_t type = 0;
    std::string_view body;
};

// Walks the records of one part; a record running past the end is an error.
class RecordReader {
public:
    explicit RecordReader(std::string_view data) : data_(data) {}
    // Nothing at the end; an error text for a damaged stream.
    std::optional<Record> next(std::string& error) {
        // The end of the data and damage both return nothing, so a caller's loop stops the same
        // way for either. Only the error text tells them apart, and it has to be checked after the
        // loop.
        if (pos_ >= data_.size()) return std::nullopt;
        std::uint32_t type = 0;
        std::uint32_t size = 0;
        // The size is compared with what is left rather than added to the position. Since pos_
        // never passes the end, the subtraction cannot wrap.
        if (!varint(type, 2) || !varint(size, 4) || size > data_.size() - pos_) {
            error = "truncated record";
            return std::nullopt;
        }
        Record r{type, data_.substr(pos_, size)};
        pos_ += size;
        return r;
    }

private:
    // Seven bits come from each byte, lowest group first, and a clear high bit ends the number.
    // The bytes E9 04 give 0x69 + (4 << 7) = 105 + 512 = 617, which is kBeginCellXfs. False means
    // the data ran out.
    bool varint(std::uint32_t& out, int max_bytes) {
        out = 0;
        for (int i = 0; i < max_bytes; ++i) {
            if (pos_ >= data_.size()) return false;
            const auto b = static_cast<std::uint8_t>(data_[pos_++]);
            out |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
            if ((b & 0x80) == 0) return true;
        }
        // The byte limit also ends a number: the high bit of the last permitted byte is dropped
        // and no further byte is taken. A size therefore has at most 28 bits.
        return true;
    }
    std::string_view data_;
    std::size_t pos_ = 0;
};

// Little-endian fields of a record body, read with bounds checks.
class Fields {
public:
    explicit Fields(std::string_view body) : body_(body) {}
    bool u8(std::uint8_t& v) { return take(&v, 1); }
    bool u16(std::uint16_t& v) { return take(&v, 2); }
    bool u32(std::uint32_t& v) { return take(&v, 4); }
    bool f64(double& v) { return take(&v, 8); }
    // XLWideString: a count of UTF-16 code units, then the units.
    bool wide_string(std::string& out, bool nullable = false) {
        std::uint32_t count = 0;
        if (!u32(count)) return false;
        out.clear();
        // The all-ones count marks an absent string, which reads as empty. Without `nullable` the
        // same count fails the length check below, as no record body is that long.
        if (nullable && count == 0xFFFFFFFFu) return true;
        // Dividing the remaining bytes by two, instead of doubling the count, keeps a huge count
        // from overflowing. Past this check the loop can index the units freely.
        if (count > (body_.size() - pos_) / 2) return false;
        const auto* p = reinterpret_cast<const std::uint8_t*>(body_.data() + pos_);
        pos_ += std::size_t{count} * 2;
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint32_t cp = p[2 * i] | (static_cast<std::uint32_t>(p[2 * i + 1]) << 8);
            // A high surrogate is joined with the next unit only if that is a low one. D83D DE00
            // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and the extra increment skips the
            // second unit. Otherwise the unit goes on alone and the next one is decoded by itself.
            if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < count) {
                const std::uint32_t lo = p[2 * i + 2] | (static_cast<std::uint32_t>(p[2 * i + 3]) << 8);
                if (lo >= 0xDC00 && lo <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    ++i;
                }
            }
            base::append_utf8(out, cp);  // a lone surrogate becomes U+FFFD
        }
        return true;
    }

private:
    // On a short body neither the output nor the position changes, so a field keeps the value its
    // caller gave it. The copy needs no alignment, but it takes the bytes in file order and so
    // relies on a little-endian host.
    bool take(void* out, std::size_t n) {
        if (body_.size() - pos_ < n) return false;
        std::memcpy(out, body_.data() + pos_, n);
        pos_ += n;
        return true;
    }
    std::string_view body_;
    std::size_t pos_ = 0;
};

// An unknown code leaves `out` as it was, so the result has to be checked before the error is
// used.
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
        default: return false;
    }
}

// An RK number: 30 bits of an integer or of a double's high bits, maybe
// scaled by 1/100.
Cell rk_cell(std::uint32_t rk) {
    // The two low bits are flags: bit 0 asks for division by 100, bit 1 marks an integer. 0x1EE is
    // 123 with the integer flag and gives Int 123; 0x1EF also has bit 0 set and gives Float 1.23.
    const bool x100 = (rk & 1) != 0;
    if ((rk & 2) != 0) {
        // The shift is made on the signed type so that negative numbers keep their sign:
        // 0xFFFFFFFE gives -1.
        const std::int32_t v = static_cast<std::int32_t>(rk) >> 2;
        return x100 ? Cell::of_float(static_cast<double>(v) / 100.0) : Cell::of_int(v);
    }
    // The upper 30 bits become the top of a double whose remaining bits are zero. 0x3FF00000
    // becomes 0x3FF0000000000000, which is 1.0.
    const double d = std::bit_cast<double>(static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32);
    return Cell::of_float(x100 ? d / 100.0 : d);
}

// Names the part in front of the problem, as in "xl/workbook.bin: truncated record". The format
// prefix is left to open_workbook.
WorkbookError damaged(std::string_view part, std::string_view what) {
    return WorkbookError::failed(fmt::format("{}: {}", part, what));
}

class XlsbWorkbook final : public Workbook {
public:
    XlsbWorkbook(ZipArchive archive, WorkbookLimits limits) : archive_(std::move(archive)), limits_(limits) {}

    // Finds the package's parts and builds the sheet list. It has to succeed before sheet_names or
    // read_sheet is of use; open_packaged calls it before handing the workbook out.
    WorkbookResult<base::Unit> load() {
        auto parts = opc::locate_workbook_parts(archive_, "xl/workbook.bin");
        if (!parts) return base::unexpected(std::move(parts.error()));
        parts_ = std::move(*parts);
        const std::string& workbook_part = parts_.workbook;
        // A package whose workbook part is XML stops here, before its text could be taken for
        // binary records.
        if (!workbook_part.ends_with(".bin")) {
            return base::unexpected(WorkbookError::failed(fmt::format("'{}' is no binary workbook part", workbook_part)));
        }
        auto bytes = archive_.read(workbook_part);
        if (!bytes) return base::unexpected(std::move(bytes.error()));
        RecordReader records(*bytes);
        std::string error;
        while (auto rec = records.next(error)) {
            if (rec->type != kBundleSh) continue;
            Fields f(rec->body);
            std::uint32_t state = 0, tab = 0;
            std::string rel_id, name;
            if (!f.u32(state) || !f.u32(tab) || !f.wide_string(rel_id, true) || !f.wide_string(name)) {
                return base::unexpected(damaged(workbook_part, "damaged sheet record"));
            }
            // Both lists grow together, and only after the whole record has decoded, so one index
            // serves for a sheet's name and its part.
            sheet_parts_.push_back(parts_.worksheet(rel_id));
            names_.push_back(std::move(name));
        }
        if (!error.empty()) return base::unexpected(damaged(workbook_part, error));
        return base::Unit{};
    }

    const std::vector<std::string>& sheet_names() const override { return names_; }

    WorkbookResult<SheetCells> read_sheet(std::size_t index) override {
        // A sheet without a worksheet part, such as a chart sheet, is still listed by name and
        // reads as an empty area, not as an error.
        if (index >= sheet_parts_.size() || sheet_parts_[index].empty()) return SheetCells{};
        std::vector<std::string> strings;
        // Shared strings and styles are loaded before the cells because cells refer to both by
        // index. They are held for this call only, so reading another sheet loads them again.
        if (auto done = read_strings(strings); !done) return base::unexpected(std::move(done.error()));
        std::vector<bool> date_xfs;
        if (auto done = read_styles(date_xfs); !done) return base::unexpected(std::move(done.error()));

        const std::string& part = sheet_parts_[index];
        auto bytes = archive_.read(part);
        if (!bytes) return base::unexpected(std::move(bytes.error()));
        SheetBuilder builder(limits_.max_cells);
        RecordReader records(*bytes);
        std::string error;
        std::uint64_t row = 0;
        std::uint32_t next_column = 0;
        while (auto rec = records.next(error)) {
            // Whatever follows the sheet data is not walked, so damage there does not fail the
            // read.
            if (rec->type == kEndSheetData) break;
            if (rec->type == kRowHdr) {
                Fields f(rec->body);
                std::uint32_t rw = 0;
                if (!f.u32(rw)) return base::unexpected(damaged(part, "damaged row record"));
                // The row number applies to the cells that follow until the next row header. The
                // column count restarts with it, so a short cell right after a header lands in
                // column 0.
                row = rw;
                next_column = 0;
                continue;
            }
            if (rec->type < kCellBlank || rec->type > kShortIsst) continue;
            Fields f(rec->body);
            std::uint32_t column = 0, style = 0;
            bool short_form = rec->type >= kShortBlank;
            if (short_form) {
                column = next_column;
            } else if (!f.u32(column)) {
                return base::unexpected(damaged(part, "damaged cell record"));
            }
            if (!f.u32(style)) return base::unexpected(damaged(part, "damaged cell record"));
            // This is set before blanks are skipped, because a blank still takes up a column.
            // After a full blank in column 2, a short cell belongs in column 3.
            next_column = column + 1;
            // The style index is the low 24 bits; the top byte is not part of it.
            style &= 0x00FFFFFFu;
            // Reduces both forms to one set of cases. kShortReal is 16, and 16 - 12 = 4 picks
            // kCellReal.
            const std::uint32_t kind = short_form ? kShortForms[rec->type - kShortBlank] : rec->type;
            if (kind == kCellBlank) continue;
            Cell cell;
            bool ok = true;
            switch (kind) {
                case kCellRk: {
                    std::uint32_t rk = 0;
                    ok = f.u32(rk);
                    cell = rk_cell(rk);
                    break;
                }
                case kCellReal:
                // A formula record holds its stored result where a plain cell holds its value, so
                // both read alike. The formula behind the result is not read or evaluated.
                case kFmlaNum: {
                    double d = 0;
                    ok = f.f64(d);
                    cell = Cell::of_float(d);
                    break;
                }
                case kCellBool:
                case kFmlaBool: {
                    std::uint8_t b = 0;
                    ok = f.u8(b);
                    cell = Cell::of_bool(b != 0);
                    break;
                }
                case kCellError:
                case kFmlaError: {
                    std::uint8_t code = 0;
                    CellError e{};
                    // An error code that is not known counts as damage and fails the whole sheet,
                    // as a cut-off value does.
                    ok = f.u8(code) && error_from_code(code, e);
                    cell = Cell::of_error(e);
                    break;
                }
                case kCellSt:
                case kFmlaString: {
                    std::string text;
                    ok = f.wide_string(text);
                    cell = Cell::of_text(std::move(text));
                    break;
                }
                case kCellIsst: {
                    std::uint32_t i = 0;
                    // The bounds check covers a missing strings part too: the table is then empty,
                    // and a cell that refers to it is reported as damaged.
                    ok = f.u32(i) && i < strings.size();
                    if (ok) cell = Cell::of_text(strings[i]);
                    break;
                }
                default: break;
            }
            if (!ok) return base::unexpected(damaged(part, fmt::format("damaged cell in row {}", row + 1)));
            // A style index beyond the table means no date format. Dates are stored as plain
            // numbers, so only the style turns Int 45000 into the serial day 45000.0; text,
            // booleans and errors keep their kind.
            const bool date = style < date_xfs.size() && date_xfs[style];
            if (date && cell.kind == CellKind::Float) cell = Cell::of_date(cell.number);
            if (date && cell.kind == CellKind::Int) cell = Cell::of_date(static_cast<double>(cell.integer));
            if (!builder.add(row, column, std::move(cell))) return base::unexpected(too_many_cells(limits_.max_cells));
        }
        // Reached after a normal end as well as after a damaged record. Without this check a
        // truncated sheet would pass as a shorter one.
        if (!error.empty()) return base::unexpected(damaged(part, error));
        return builder.finish();
    }

private:
    // Appends the texts in file order, since a cell refers to a string by its position. A package
    // without the part gives an empty table and no error.
    WorkbookResult<base::Unit> read_strings(std::vector<std::string>& out) const {
        if (parts_.strings.empty() || !archive_.contains(parts_.strings)) return base::Unit{};
        auto bytes = archive_.read(parts_.strings);
        if (!bytes) return base::unexpected(std::move(bytes.error()));
        RecordReader records(*bytes);
        std::string error;
        while (auto rec = records.next(error)) {
            if (rec->type != kSstItem) continue;
            Fields f(rec->body);
            std::uint8_t flags = 0;
            std::string text;
            if (!f.u8(flags) || !f.wide_string(text)) return base::unexpected(damaged(parts_.strings, "damaged string"));
            out.push_back(std::move(text));
        }
        if (!error.empty()) return base::unexpected(damaged(parts_.strings, error));
        return base::Unit{};
    }

    // Fills one flag per cell format, true where it shows dates or times, at the position that
    // cells use as their style index.
    WorkbookResult<base::Unit> read_styles(std::vector<bool>& date_xfs) const {
        if (parts_.styles.empty() || !archive_.contains(parts_.styles)) return base::Unit{};
        auto bytes = archive_.read(parts_.styles);
        if (!bytes) return base::unexpected(std::move(bytes.error()));
        std::vector<std::uint16_t> custom_dates;
        bool in_cell_xfs = false;
        RecordReader records(*bytes);
        std::string error;
        while (auto rec = records.next(error)) {
            Fields f(rec->body);
            if (rec->type == kFmt) {
                std::uint16_t id = 0;
                std::string code;
                // Passing 0 instead of the file's own id leaves the decision to the format code. A
                // format record that does not decode is skipped, not reported.
                if (f.u16(id) && f.wide_string(code) && opc::is_date_format(0, code)) custom_dates.push_back(id);
            } else if (rec->type == kBeginCellXfs) {
                in_cell_xfs = true;
            } else if (rec->type == kEndCellXfs) {
                in_cell_xfs = false;
            } else if (rec->type == kXf && in_cell_xfs) {
                std::uint16_t parent = 0, fmt_id = 0;
                bool date = false;
                if (f.u16(parent) && f.u16(fmt_id)) {
                    date = opc::is_date_format(fmt_id, {});
                    // A format counts as a date through its built-in id or through a custom id
                    // collected above. This works for custom formats whose records come before the
                    // cell formats.
                    for (std::uint16_t c : custom_dates) date = date || c == fmt_id;
                }
                // An entry is added even when the record was too short to read, because leaving
                // one out would shift the style index of the formats after it.
                date_xfs.push_back(date);
            }
        }
        if (!error.empty()) return base::unexpected(damaged(parts_.styles, error));
        return base::Unit{};
    }

    ZipArchive archive_;
    WorkbookLimits limits_;
    opc::WorkbookParts parts_;
    // Parallel to sheet_parts_: entry i of both describes sheet i, in the order of the workbook's
    // sheet records. An empty part name marks a sheet without cells to read.
    std::vector<std::string> names_;
    std::vector<std::string> sheet_parts_;
};

}  // namespace

WorkbookResult<std::unique_ptr<Workbook>> open_xlsb(const std::filesystem::path& path, const WorkbookLimits& limits) {
    return open_packaged<XlsbWorkbook>(path, limits);
}

}  // namespace vantiro::nodes::spreadsheet
