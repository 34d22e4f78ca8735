/*
 * Finds the parts of an Open Packaging workbook through its relationship files, and interprets
 * number formats and cell references. locate_workbook_parts goes from the package root to the
 * workbook part and then reads that part's own relationships. These stay in WorkbookParts, where
 * worksheet() later turns a relationship id into a member path. Targets are resolved as they are
 * read, so lookups can use them directly as archive names.
 */
#include "nodes/spreadsheet/workbook/opc_package.hpp"

#include <cctype>

#include <fmt/format.h>

namespace vantiro::nodes::spreadsheet::opc {
namespace {

class RelationshipsReader final : public XmlHandler {
public:
    // `source` is held as a view, so the text behind it must outlive the reader.
    RelationshipsReader(std::string_view source, std::vector<Relationship>& out) : source_(source), out_(out) {}
    void start(std::string_view local, std::string_view /*uri*/, std::span<const XmlAttr> attrs) override {
        if (local != "Relationship") return;
        const XmlAttr* id = find(attrs, "Id");
        const XmlAttr* type = find(attrs, "Type");
        const XmlAttr* target = find(attrs, "Target");
        const XmlAttr* mode = find(attrs, "TargetMode");
        if (id == nullptr || type == nullptr || target == nullptr) return;
        // An external target lies outside the package, so resolving it to a member path would be
        // meaningless.
        if (mode != nullptr && mode->value == "External") return;
        out_.push_back({std::string(id->value), std::string(type->value), resolve_target(source_, target->value)});
    }
    void end(std::string_view, std::string_view) override {}

private:
    std::string_view source_;
    std::vector<Relationship>& out_;
};

}  // namespace

// The relationships of "xl/workbook.xml" are in "xl/_rels/workbook.xml.rels". An empty part name
// stands for the package itself and gives "_rels/.rels".
WorkbookResult<std::vector<Relationship>> read_relationships(const ZipArchive& archive, std::string_view part) {
    const std::size_t slash = part.rfind('/');
    const std::string dir(slash == std::string_view::npos ? std::string_view() : part.substr(0, slash + 1));
    const std::string name(slash == std::string_view::npos ? part : part.substr(slash + 1));
    const std::string rels = dir + "_rels/" + name + ".rels";
    std::vector<Relationship> out;
    // A part without a relationship file simply has no relationships; this is not an error.
    if (!archive.contains(rels)) return out;
    RelationshipsReader reader(part, out);
    auto done = parse_xml_member(archive, rels, reader);
    if (!done) return base::unexpected(std::move(done.error()));
    return out;
}

// Compares only the last segment of the type URI, so differing URI prefixes are accepted. The
// slash test makes the segment match as a whole: a type ending in "/mystyles" is not "styles".
bool has_type(const Relationship& rel, std::string_view suffix) {
    const std::string_view type = rel.type;
    return type.size() > suffix.size() && type.ends_with(suffix) && type[type.size() - suffix.size() - 1] == '/';
}

// The first match wins. The pointer refers into `rels` and is valid only while that vector lives
// unchanged.
const Relationship* find_by_type(const std::vector<Relationship>& rels, std::string_view suffix) {
    for (const Relationship& r : rels) {
        if (has_type(r, suffix)) return &r;
    }
    return nullptr;
}

const Relationship* find_by_id(const std::vector<Relationship>& rels, std::string_view id) {
    for (const Relationship& r : rels) {
        if (r.id == id) return &r;
    }
    return nullptr;
}

WorkbookResult<WorkbookParts> locate_workbook_parts(const ZipArchive& archive, std::string_view default_part) {
    auto root = read_relationships(archive, "");
    if (!root) return base::unexpected(std::move(root.error()));
    WorkbookParts parts;
    const Relationship* main = find_by_type(*root, "officeDocument");
    // The default applies only if the root names no main document; a named part that is absent is
    // an error, with no second try at the default.
    parts.workbook = main != nullptr ? main->target : std::string(default_part);
    if (!archive.contains(parts.workbook)) {
        return base::unexpected(WorkbookError::failed(fmt::format("missing workbook part '{}'", parts.workbook)));
    }
    auto rels = read_relationships(archive, parts.workbook);
    if (!rels) return base::unexpected(std::move(rels.error()));
    parts.rels = std::move(*rels);
    // Shared strings and styles are optional: without a relationship the path keeps its initial
    // value.
    if (const Relationship* ss = find_by_type(parts.rels, "sharedStrings")) parts.strings = ss->target;
    if (const Relationship* st = find_by_type(parts.rels, "styles")) parts.styles = st->target;
    return parts;
}

std::string WorkbookParts::worksheet(std::string_view rel_id) const {
    const Relationship* rel = find_by_id(rels, rel_id);
    // An unknown id and an id of another kind of sheet both give an empty string, which the caller
    // has to check.
    return rel != nullptr && has_type(*rel, "worksheet") ? rel->target : std::string();
}

// From "xl/workbook.xml", the target "worksheets/sheet1.xml" gives "xl/worksheets/sheet1.xml" and
// "../docProps/app.xml" gives "docProps/app.xml". A leading slash makes the target relative to the
// package root.
std::string resolve_target(std::string_view source_part, std::string_view target) {
    std::string path;
    if (target.starts_with('/')) {
        path = std::string(target.substr(1));
    } else {
        const std::size_t slash = source_part.rfind('/');
        path = std::string(slash == std::string_view::npos ? std::string_view() : source_part.substr(0, slash + 1));
        path += target;
    }
    // Fold "." and ".." segments; a ".." above the root is dropped.
    std::vector<std::string> segments;
    std::size_t from = 0;
    while (from <= path.size()) {
        std::size_t to = path.find('/', from);
        if (to == std::string::npos) to = path.size();
        const std::string_view seg(path.data() + from, to - from);
        if (seg == "..") {
            if (!segments.empty()) segments.pop_back();
        } else if (!seg.empty() && seg != ".") {
            segments.emplace_back(seg);
        }
        from = to + 1;
    }
    std::string out;
    for (const std::string& s : segments) {
        if (!out.empty()) out += '/';
        out += s;
    }
    return out;
}

bool is_date_format(std::uint32_t id, std::string_view code) {
    // These ids decide on their own, whatever the format code says.
    if ((id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58)) {
        return true;
    }
    if (code.empty()) return false;
    // Date and time letters outside quoted text, escapes and [colour] or
    // [condition] brackets; an elapsed-time bracket ([h], [mm], [ss]) counts.
    for (std::size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        if (c == '"') {
            const std::size_t close = code.find('"', i + 1);
            // An unclosed quote hides the rest of the code, so the scan ends.
            if (close == std::string_view::npos) break;
            i = close;
        } else if (c == '\\' || c == '_' || c == '*') {
            // Skips the character that belongs to the escape, so the "d" in "0\d" does not make a
            // date.
            ++i;
        } else if (c == '[') {
            const std::size_t close = code.find(']', i + 1);
            if (close == std::string_view::npos) break;
            const std::string_view inner = code.substr(i + 1, close - i - 1);
            // "[h]:mm" is recognised here, while "[Red]0.00" is skipped as a whole so that the "d"
            // of the colour does not count.
            if (!inner.empty() && inner.find_first_not_of("hHmMsS") == std::string_view::npos) return true;
            i = close;
        } else {
            switch (std::tolower(static_cast<unsigned char>(c))) {
                case 'd': case 'm': case 'y': case 'h': case 's': return true;
                default: break;
            }
        }
    }
    return false;
}

// Letters are base-26 digits from 1 to 26: in "AB12", 1 * 26 + 2 = 28 gives column 27, and the row
// is 11, both zero-based. Lower-case letters and "$" are refused, and the outputs are written only
// on success.
bool parse_a1(std::string_view ref, std::uint64_t& row, std::uint64_t& column) {
    std::size_t i = 0;
    std::uint64_t col = 0;
    while (i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z') {
        col = col * 26 + static_cast<std::uint64_t>(ref[i] - 'A' + 1);
        // Checked after each letter, so the next multiplication by 26 still fits in 64 bits.
        if (col > (std::uint64_t{1} << 40)) return false;
        ++i;
    }
    if (i == 0 || i == ref.size()) return false;
    std::uint64_t r = 0;
    for (; i < ref.size(); ++i) {
        if (ref[i] < '0' || ref[i] > '9') return false;
        r = r * 10 + static_cast<std::uint64_t>(ref[i] - '0');
        if (r > (std::uint64_t{1} << 40)) return false;
    }
    // Rows count from 1, so "A0" is refused before the subtraction could wrap.
    if (r == 0) return false;
    row = r - 1;
    column = col - 1;
    return true;
}

}  // namespace vantiro::nodes::spreadsheet::opc
