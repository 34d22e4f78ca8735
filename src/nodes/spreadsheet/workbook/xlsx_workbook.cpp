// Office Open XML workbooks (xlsx, xlsm, xlam): a zip package of XML parts.
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "nodes/spreadsheet/workbook/opc_package.hpp"
#include "nodes/spreadsheet/workbook/readers.hpp"
#include "nodes/spreadsheet/workbook/sheet_builder.hpp"

namespace vantiro::nodes::spreadsheet {
namespace {

// Reads the whole text as one number, after dropping XML white space at both ends and one leading
// plus sign, which from_chars would refuse. " +12 " gives 12, while an empty or blank text gives
// false and leaves `out` as it was.
template <class T>
bool parse_number(std::string_view text, T& out) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // from_chars stops without an error at the first character it cannot use, so "12x" yields 12
    // with `end` short of the text's end. The second test rejects that, although `out` already
    // holds 12 by then.
    return ec == std::errc() && end == text.data() + text.size();
}

struct SheetEntry {
    std::string name;
    std::string rel_id;
};

// Collects the sheets in document order, and that order becomes the sheet index used by
// XlsxWorkbook. Both attributes are required, since the name is what callers see and the
// relationship id is what leads to the worksheet part.
class WorkbookPartReader final : public XmlHandler {
public:
    explicit WorkbookPartReader(std::vector<SheetEntry>& sheets) : sheets_(sheets) {}
    void start(std::string_view local, std::string_view /*uri*/, std::span<const XmlAttr> attrs) override {
        if (local != "sheet") return;
        const XmlAttr* name = find(attrs, "name");
        // The id is matched with its namespace, because `find` without one would take any
        // attribute called "id". Transitional files use this URI and Strict files the one on the
        // next line.
        const XmlAttr* id = find(attrs, "id", "http://schemas.openxmlformats.org/officeDocument/2006/relationships");
        if (id == nullptr) id = find(attrs, "id", "http://purl.oclc.org/ooxml/officeDocument/relationships");
        if (name == nullptr || id == nullptr) return fail(WorkbookError::failed("sheet without a name or relationship"));
        sheets_.push_back({std::string(name->value), std::string(id->value)});
    }
    void end(std::string_view, std::string_view) override {}

private:
    std::vector<SheetEntry>& sheets_;
};

// The shared strings: each <si> is the concatenation of its <t> texts,
// phonetic runs (<rPh>) left out.
class SharedStringsReader final : public XmlHandler {
public:
    explicit SharedStringsReader(std::vector<std::string>& out) : out_(out) {}
    void start(std::string_view local, std::string_view, std::span<const XmlAttr>) override {
        if (local == "si") {
            // Cells refer to a string by its position, so every <si> must add exactly one entry at
            // its end tag, even an empty one. Skipping one would shift all later indexes.
            current_.clear();
            in_si_ = true;
        } else if (local == "rPh") {
            // A depth count rather than a flag, so text is taken again only once every open <rPh>
            // has closed.
            ++in_phonetic_;
        } else if (local == "t" && in_si_ && in_phonetic_ == 0) {
            in_t_ = true;
        }
    }
    void end(std::string_view local, std::string_view) override {
        if (local == "si") {
            out_.push_back(std::move(current_));
            // A moved-from string has an unspecified value, so it is emptied explicitly.
            current_.clear();
            in_si_ = false;
        } else if (local == "rPh") {
            --in_phonetic_;
        } else if (local == "t") {
            in_t_ = false;
        }
    }
    void text(std::string_view chars) override {
        // One text may arrive in several pieces, and rich text has several <t> in one <si>, hence
        // the append.
        if (in_t_) current_.append(chars);
    }

private:
    std::vector<std::string>& out_;
    std::string current_;
    bool in_si_ = false;
    bool in_t_ = false;
    int in_phonetic_ = 0;
};

// Which cell formats (by their index in <cellXfs>) show dates.
class StylesReader final : public XmlHandler {
public:
    explicit StylesReader(std::vector<bool>& date_xfs) : date_xfs_(date_xfs) {}
    // Number formats must be met before the cell formats that use them, because each <xf> is
    // decided at once against the custom ids gathered so far. If format 164 has a date code, a
    // later <xf> with numFmtId 164 becomes true.
    void start(std::string_view local, std::string_view, std::span<const XmlAttr> attrs) override {
        if (local == "numFmt") {
            const XmlAttr* id = find(attrs, "numFmtId");
            const XmlAttr* code = find(attrs, "formatCode");
            std::uint32_t n = 0;
            if (id != nullptr && code != nullptr && parse_number(id->value, n) && opc::is_date_format(0, code->value)) {
                custom_dates_.push_back(n);
            }
        } else if (local == "cellXfs") {
            // <xf> also occurs in other lists, such as <cellStyleXfs>. Counting those would shift
            // the indexes that cells give in their `s` attribute.
            in_cell_xfs_ = true;
        } else if (local == "xf" && in_cell_xfs_) {
            const XmlAttr* id = find(attrs, "numFmtId");
            std::uint32_t n = 0;
            bool date = false;
            if (id != nullptr && parse_number(id->value, n)) {
                date = opc::is_date_format(n, {});
                for (std::uint32_t c : custom_dates_) date = date || c == n;
            }
            // Pushed for non-date formats and unreadable ids too, so the position in the vector
            // stays equal to the format's index.
            date_xfs_.push_back(date);
        }
    }
    void end(std::string_view local, std::string_view) override {
        if (local == "cellXfs") in_cell_xfs_ = false;
    }

private:
    std::vector<bool>& date_xfs_;
    std::vector<std::uint32_t> custom_dates_;
    bool in_cell_xfs_ = false;
};

// Builds cells from the worksheet's events: a start tag sets position, type and style, text fills
// `value_`, and the end of <c> stores the result. Rows and columns count from 0. Strings and date
// formats are looked up as each cell ends, so both tables must be complete before parsing begins.
class WorksheetReader final : public XmlHandler {
public:
    WorksheetReader(const std::vector<std::string>& strings, const std::vector<bool>& date_xfs, SheetBuilder& builder,
                    std::uint64_t max_cells)
        : strings_(strings), date_xfs_(date_xfs), builder_(builder), max_cells_(max_cells) {}

    void start(std::string_view local, std::string_view, std::span<const XmlAttr> attrs) override {
        if (local == "c") {
            // Moves one column right of the previous cell, and from UINT64_MAX wraps to 0. A
            // reference that parses below replaces this position; one that does not leaves the
            // counted position in force.
            ++column_;
            type_ = "n";
            style_ = 0;
            value_.clear();
            has_value_ = false;
            for (const XmlAttr& a : attrs) {
                if (a.local == "r") {
                    std::uint64_t r = 0, c = 0;
                    if (opc::parse_a1(a.value, r, c)) {
                        row_ = r;
                        column_ = c;
                    }
                } else if (a.local == "t") {
                    type_.assign(a.value);
                } else if (a.local == "s") {
                    parse_number(a.value, style_);
                }
            }
        } else if (local == "v") {
            in_value_ = true;
            // Set by the element itself and not by its text, so a text cell with an empty <v> is
            // still stored as empty text, while a cell that has only a style is not stored.
            has_value_ = true;
        } else if (local == "is") {
            in_inline_ = true;
            has_value_ = true;
        } else if (local == "rPh") {
            ++in_phonetic_;
        } else if (local == "t" && in_inline_ && in_phonetic_ == 0) {
            in_value_ = true;
        } else if (local == "row") {
            // Rows without a number follow the previous one, the first wrapping from UINT64_MAX to
            // 0. With r="5" `row_` becomes 4, and an unnumbered row after it becomes 5.
            ++row_;
            column_ = UINT64_MAX;  // the next cell without a reference is column 0
            if (const XmlAttr* r = find(attrs, "r")) {
                std::uint64_t n = 0;
                // The attribute counts from 1. Zero is ignored, since subtracting 1 would wrap to
                // UINT64_MAX, the mark for no row.
                if (parse_number(r->value, n) && n > 0) row_ = n - 1;
            }
        }
    }

    void end(std::string_view local, std::string_view) override {
        if (local == "v" || local == "t") {
            in_value_ = false;
        } else if (local == "is") {
            in_inline_ = false;
        } else if (local == "rPh") {
            --in_phonetic_;
        } else if (local == "c") {
            if (has_value_) store();
        }
    }

    void text(std::string_view chars) override {
        // Only <v> and inline <t> open this gate, so formula text in <f> never mixes with the
        // value.
        if (in_value_) value_.append(chars);
    }

private:
    // Turns the gathered text into a typed cell. Moving from `value_` is fine here because the
    // next <c> clears it before use.
    void store() {
        Cell cell;
        if (type_ == "s") {
            std::size_t index = 0;
            // With 3 strings, indexes 0 to 2 are accepted; 3, an empty value or a negative number
            // ends the whole reading with an error.
            if (!parse_number(value_, index) || index >= strings_.size()) {
                return fail(WorkbookError::failed(fmt::format("shared string index '{}' out of range", value_)));
            }
            cell = Cell::of_text(strings_[index]);
        } else if (type_ == "str" || type_ == "inlineStr") {
            cell = Cell::of_text(std::move(value_));
        } else if (type_ == "b") {
            cell = Cell::of_bool(value_ == "1" || value_ == "true");
        } else if (type_ == "e") {
            CellError e{};
            // Only the chosen branch runs, so the text is moved away only when it is no known
            // error literal, and is then kept as text.
            cell = cell_error_from_literal(value_, e) ? Cell::of_error(e) : Cell::of_text(std::move(value_));
        } else if (type_ == "d") {
            cell = Cell::of_text(std::move(value_), CellKind::DateTimeIso);
        } else {
            // Numbers and unrecognised types end up here. An empty value means no cell and is not
            // an error.
            if (value_.empty()) return;
            double number = 0;
            if (!parse_number(value_, number)) {
                return fail(WorkbookError::failed(fmt::format("cell value '{}' is not a number", value_)));
            }
            // A style index past the table, or a workbook with no styles part, gives a plain
            // number.
            const bool date = style_ < date_xfs_.size() && date_xfs_[style_];
            cell = date ? Cell::of_date(number) : Cell::of_float(number);
        }
        // `row_` still holds its starting value when a cell without a usable reference comes
        // before any row.
        if (row_ == UINT64_MAX || column_ == UINT64_MAX) return fail(WorkbookError::failed("cell outside the sheet"));
        if (!builder_.add(row_, column_, std::move(cell))) fail(too_many_cells(max_cells_));
    }

    const std::vector<std::string>& strings_;
    const std::vector<bool>& date_xfs_;
    SheetBuilder& builder_;
    std::uint64_t max_cells_;
    std::uint64_t row_ = UINT64_MAX;
    std::uint64_t column_ = UINT64_MAX;
    std::string type_;
    std::size_t style_ = 0;
    std::string value_;
    bool has_value_ = false;
    bool in_value_ = false;
    bool in_inline_ = false;
    int in_phonetic_ = 0;
};

class XlsxWorkbook final : public Workbook {
public:
    XlsxWorkbook(ZipArchive archive, WorkbookLimits limits) : archive_(std::move(archive)), limits_(limits) {}

    // Fills the sheet list that the other methods rely on; until it succeeds, `read_sheet` finds
    // no sheets. Sheets are copied over only after the workbook part has parsed completely, so a
    // failure leaves no partial list.
    WorkbookResult<base::Unit> load() {
        auto parts = opc::locate_workbook_parts(archive_, "xl/workbook.xml");
        if (!parts) return base::unexpected(std::move(parts.error()));
        parts_ = std::move(*parts);
        std::vector<SheetEntry> sheets;
        WorkbookPartReader reader(sheets);
        if (auto done = parse_xml_member(archive_, parts_.workbook, reader); !done) return done;
        for (SheetEntry& s : sheets) {
            // The two vectors grow together, so one index serves both the name and the part.
            sheet_parts_.push_back(parts_.worksheet(s.rel_id));
            names_.push_back(std::move(s.name));
        }
        return base::Unit{};
    }

    const std::vector<std::string>& sheet_names() const override { return names_; }

    WorkbookResult<SheetCells> read_sheet(std::size_t index) override {
        // An unknown index or a sheet without a part path gives an empty sheet, not an error.
        if (index >= sheet_parts_.size() || sheet_parts_[index].empty()) return SheetCells{};
        std::vector<std::string> strings;
        // A workbook may lack this part. Any cell of type "s" then fails the index check in
        // `store`. Strings and styles are parsed again on every call, as nothing is cached.
        if (!parts_.strings.empty() && archive_.contains(parts_.strings)) {
            SharedStringsReader reader(strings);
            if (auto done = parse_xml_member(archive_, parts_.strings, reader); !done) {
                return base::unexpected(std::move(done.error()));
            }
        }
        std::vector<bool> date_xfs;
        if (!parts_.styles.empty() && archive_.contains(parts_.styles)) {
            StylesReader reader(date_xfs);
            if (auto done = parse_xml_member(archive_, parts_.styles, reader); !done) {
                return base::unexpected(std::move(done.error()));
            }
        }
        SheetBuilder builder(limits_.max_cells);
        // The reader keeps references to the two tables and the builder, so they must outlive the
        // parse.
        WorksheetReader reader(strings, date_xfs, builder, limits_.max_cells);
        if (auto done = parse_xml_member(archive_, sheet_parts_[index], reader); !done) {
            return base::unexpected(std::move(done.error()));
        }
        return builder.finish();
    }

private:
    ZipArchive archive_;
    WorkbookLimits limits_;
    opc::WorkbookParts parts_;
    std::vector<std::string> names_;
    std::vector<std::string> sheet_parts_;
};

}  // namespace

WorkbookResult<std::unique_ptr<Workbook>> open_xlsx(const std::filesystem::path& path, const WorkbookLimits& limits) {
    return open_packaged<XlsxWorkbook>(path, limits);
}

}  // namespace vantiro::nodes::spreadsheet
