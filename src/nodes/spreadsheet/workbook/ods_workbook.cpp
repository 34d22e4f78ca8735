// OpenDocument spreadsheets (ods): a zip package whose content.xml holds
// every table; rows and cells may carry repeat counts.
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "nodes/spreadsheet/workbook/readers.hpp"
#include "nodes/spreadsheet/workbook/sheet_builder.hpp"
#include "nodes/spreadsheet/workbook/xml_stream.hpp"

namespace vantiro::nodes::spreadsheet {
namespace {

constexpr std::string_view kTableNs = "urn:oasis:names:tc:opendocument:xmlns:table:1.0";
constexpr std::string_view kOfficeNs = "urn:oasis:names:tc:opendocument:xmlns:office:1.0";
constexpr std::string_view kTextNs = "urn:oasis:names:tc:opendocument:xmlns:text:1.0";
constexpr std::string_view kCalcExtNs = "urn:org:documentfoundation:names:experimental:calc:xmlns:calcext:1.0";
constexpr std::string_view kMimeType = "application/vnd.oasis.opendocument.spreadsheet";
// 1,048,576 bytes, the length up to which a run of spaces may extend a cell's text.
constexpr std::uint64_t kMaxCellText = std::uint64_t{1} << 20;

// A missing, unreadable, overflowing or zero count is taken as 1, so each row or cell advances the
// position by at least one. Characters after the digits are ignored: "3x" counts as 3.
std::uint64_t repeat_count(std::span<const XmlAttr> attrs, std::string_view name) {
    const XmlAttr* a = XmlHandler::find(attrs, name, kTableNs);
    std::uint64_t n = 1;
    if (a != nullptr) {
        const auto [end, ec] = std::from_chars(a->value.data(), a->value.data() + a->value.size(), n);
        if (ec != std::errc() || n == 0) n = 1;
    }
    return n;
}

// Lists the tables, and with a target index reads that table's cells.
class ContentReader final : public XmlHandler {
public:
    // Without a target no table becomes active, and `builder` is used only for an active table, so
    // a listing run may pass null for it.
    ContentReader(std::vector<std::string>& names, std::optional<std::size_t> target, SheetBuilder* builder,
                  std::uint64_t max_cells)
        : names_(names), target_(target), builder_(builder), max_cells_(max_cells) {}

    void start(std::string_view local, std::string_view uri, std::span<const XmlAttr> attrs) override {
        if (uri == kTableNs) {
            if (local == "table") {
                const XmlAttr* name = find(attrs, "name", kTableNs);
                // A table without a name still gets an entry, an empty one, so that positions in
                // the list stay equal to sheet indexes.
                names_.emplace_back(name != nullptr ? name->value : std::string_view());
                // The table just listed has the index size() - 1, so target 2 activates the third
                // table. This holds only if the list was empty when parsing began.
                active_ = target_ && *target_ == names_.size() - 1;
                row_ = 0;
            } else if (!active_) {
                return;
            } else if (local == "table-row") {
                // The count is kept until the row's end tag, because the cells it applies to are
                // still to come.
                row_repeat_ = repeat_count(attrs, "number-rows-repeated");
                column_ = 0;
                row_cells_.clear();
            } else if (local == "table-cell" || local == "covered-table-cell") {
                begin_cell(attrs);
            }
        } else if (!active_ || !in_cell_) {
            return;
        } else if (uri == kOfficeNs && local == "annotation") {
            // A cell's comment sits inside the cell element and has paragraphs of its own. While
            // the depth is above zero, none of them reach the cell's text.
            ++in_annotation_;
        } else if (uri == kTextNs && in_annotation_ == 0) {
            if (local == "p") {
                // The newline goes between paragraphs and not after them: "a" and "b" become
                // "a\nb". An empty first paragraph counts too and leaves a leading newline.
                if (paragraphs_++ > 0) text_ += '\n';
                in_paragraph_ = true;
            } else if (local == "s") {
                const XmlAttr* c = find(attrs, "c", kTextNs);
                // A space element without a readable count stands for one space, as from_chars
                // leaves `n` alone on failure.
                std::uint64_t n = 1;
                if (c != nullptr) std::from_chars(c->value.data(), c->value.data() + c->value.size(), n);
                // A short element may stand for many spaces: the text a cell
                // builds this way is bounded.
                if (n > kMaxCellText || text_.size() > kMaxCellText - n) {
                    return fail(WorkbookError::too_large("cell_text", fmt::format("{} bytes", kMaxCellText)));
                }
                text_.append(static_cast<std::size_t>(n), ' ');
            } else if (local == "tab") {
                text_ += '\t';
            } else if (local == "line-break") {
                text_ += '\n';
            }
        }
    }

    void end(std::string_view local, std::string_view uri) override {
        if (!active_) return;
        if (uri == kTableNs) {
            if (local == "table") {
                active_ = false;
                stop();  // the target table is complete
            } else if (local == "table-cell" || local == "covered-table-cell") {
                end_cell();
            } else if (local == "table-row") {
                end_row();
            }
        } else if (uri == kOfficeNs && local == "annotation") {
            --in_annotation_;
        } else if (uri == kTextNs && local == "p") {
            in_paragraph_ = false;
        }
    }

    void text(std::string_view chars) override {
        // Drops the whitespace between elements as well as comment text. No check of the active
        // table is needed, since a paragraph is entered only inside one of its cells.
        if (in_paragraph_ && in_annotation_ == 0) text_.append(chars);
    }

private:
    // One run of equal cells in the current row: `column` is the zero-based first column and
    // `repeat` the width of the run.
    struct RowCell {
        std::uint64_t column;
        std::uint64_t repeat;
        Cell cell;
    };

    // Clears what the previous cell left behind, then collects the attributes. The cell cannot be
    // built yet, because its text arrives only after the start tag.
    void begin_cell(std::span<const XmlAttr> attrs) {
        in_cell_ = true;
        cell_repeat_ = repeat_count(attrs, "number-columns-repeated");
        text_.clear();
        paragraphs_ = 0;
        value_type_.clear();
        value_.clear();
        string_value_.reset();
        error_ = false;
        for (const XmlAttr& a : attrs) {
            if (a.uri == kOfficeNs) {
                if (a.local == "value-type") {
                    value_type_.assign(a.value);
                } else if (a.local == "value" || a.local == "date-value" || a.local == "time-value" ||
                           a.local == "boolean-value") {
                    // The first of these attributes with a non-empty value wins.
                    if (value_.empty()) value_.assign(a.value);
                } else if (a.local == "string-value") {
                    // The optional tells an attribute that is present but empty from an absent
                    // one; only the absent one lets end_cell fall back to the paragraph text.
                    string_value_.emplace(a.value);
                }
            } else if (a.uri == kCalcExtNs && a.local == "value-type" && a.value == "error") {
                error_ = true;
            }
        }
    }

    // Builds the cell from the collected attributes and text. The error mark is tested first, so
    // it overrides whatever value type the cell also declares.
    void end_cell() {
        in_cell_ = false;
        Cell cell;
        if (error_) {
            CellError e{};
            // Error text that matches no known literal is kept as plain text instead of failing
            // the read.
            cell = cell_error_from_literal(text_, e) ? Cell::of_error(e) : Cell::of_text(text_);
        } else if (value_type_ == "float" || value_type_ == "percentage" || value_type_ == "currency") {
            double d = 0;
            const auto [end, ec] = std::from_chars(value_.data(), value_.data() + value_.size(), d);
            // The whole value has to parse: both an empty value and "12abc" fail the sheet. A
            // value that passes becomes a float even when it is whole, so "3" gives 3.0.
            if (ec != std::errc() || end != value_.data() + value_.size()) {
                return fail(WorkbookError::failed(fmt::format("cell value '{}' is not a number", value_)));
            }
            cell = Cell::of_float(d);
        } else if (value_type_ == "date") {
            cell = Cell::of_text(value_, CellKind::DateTimeIso);
        } else if (value_type_ == "time") {
            cell = Cell::of_text(value_, CellKind::DurationIso);
        } else if (value_type_ == "boolean") {
            cell = Cell::of_bool(value_ == "true" || value_ == "1");
        } else if (value_type_ == "string") {
            cell = Cell::of_text(string_value_ ? *string_value_ : text_);
        }
        // A cell with no type, or one not handled above, stays Empty and is not stored, yet it
        // still moves the column on. After an empty cell repeated 3 times from column 0, the next
        // cell lands in column 3.
        if (cell.kind != CellKind::Empty) row_cells_.push_back({column_, cell_repeat_, std::move(cell)});
        column_ += cell_repeat_;
    }

    // Expands both repeat counts. With row_ 4, a row repeat of 3 and one cell at column 2 repeated
    // twice, it adds rows 4 to 6 in columns 2 and 3, six cells in all.
    void end_row() {
        // The emptiness test makes a row without stored cells cost nothing, however large its
        // repeat count; only row_ moves on.
        for (std::uint64_t r = 0; r < row_repeat_ && !row_cells_.empty(); ++r) {
            for (const RowCell& rc : row_cells_) {
                for (std::uint64_t c = 0; c < rc.repeat; ++c) {
                    // Stopping at the first refused cell keeps a huge repeat count from running on
                    // once the limit is reached.
                    if (!builder_->add(row_ + r, rc.column + c, rc.cell)) return fail(too_many_cells(max_cells_));
                }
            }
        }
        row_ += row_repeat_;
    }

    std::vector<std::string>& names_;
    std::optional<std::size_t> target_;
    SheetBuilder* builder_;
    std::uint64_t max_cells_;
    bool active_ = false;
    std::uint64_t row_ = 0;
    std::uint64_t row_repeat_ = 1;
    std::uint64_t column_ = 0;
    std::vector<RowCell> row_cells_;
    bool in_cell_ = false;
    std::uint64_t cell_repeat_ = 1;
    std::string value_type_;
    std::string value_;
    std::optional<std::string> string_value_;
    bool error_ = false;
    std::string text_;
    int paragraphs_ = 0;
    bool in_paragraph_ = false;
    int in_annotation_ = 0;
};

// Keeps the archive and the sheet names, but no cells. content.xml is parsed once by load() for
// the names and again for each read_sheet(), which stops at the end of the wanted table.
class OdsWorkbook final : public Workbook {
public:
    OdsWorkbook(ZipArchive archive, WorkbookLimits limits) : archive_(std::move(archive)), limits_(limits) {}

    // Has to run before sheet_names() has anything to return. A package without a mimetype member
    // is accepted, but one that has it must match the spreadsheet type exactly.
    WorkbookResult<base::Unit> load() {
        if (archive_.contains("mimetype")) {
            auto mime = archive_.read("mimetype");
            if (!mime) return base::unexpected(std::move(mime.error()));
            if (*mime != kMimeType) {
                return base::unexpected(WorkbookError::failed(fmt::format("not a spreadsheet document ({})", *mime)));
            }
        }
        if (!archive_.contains("content.xml")) return base::unexpected(WorkbookError::failed("missing content.xml"));
        ContentReader reader(names_, std::nullopt, nullptr, limits_.max_cells);
        auto done = parse_xml_member(archive_, "content.xml", reader);
        if (!done) return done;
        return base::Unit{};
    }

    const std::vector<std::string>& sheet_names() const override { return names_; }

    WorkbookResult<SheetCells> read_sheet(std::size_t index) override {
        // A fresh list, because the reader derives the table index from its size; passing names_,
        // already filled, would shift every index. An index past the last table adds no cells and
        // raises no error here.
        std::vector<std::string> names;
        SheetBuilder builder(limits_.max_cells);
        ContentReader reader(names, index, &builder, limits_.max_cells);
        if (auto done = parse_xml_member(archive_, "content.xml", reader); !done) {
            return base::unexpected(std::move(done.error()));
        }
        return builder.finish();
    }

private:
    ZipArchive archive_;
    WorkbookLimits limits_;
    std::vector<std::string> names_;
};

}  // namespace

WorkbookResult<std::unique_ptr<Workbook>> open_ods(const std::filesystem::path& path, const WorkbookLimits& limits) {
    return open_packaged<OdsWorkbook>(path, limits);
}

}  // namespace vantiro::nodes::spreadsheet
