// Legacy binary workbooks (xls, xla): a compound file (a small file system of
// fixed-size sectors chained through an allocation table) holding a
// "Workbook" (or older "Book") stream of BIFF records. Nothing in the file is
// trusted: every offset and length is checked against the bytes present,
// every sector chain is bounded by the number of sectors (a longer one is a
// cycle), and the stream is bounded like a zip member.
#include <algorithm>
#include <bit>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <fstream>

#include <fmt/format.h>

#include "base/text/utf8.hpp"
#include "nodes/spreadsheet/workbook/cell_codes.hpp"
#include "nodes/spreadsheet/workbook/opc_package.hpp"
#include "nodes/spreadsheet/workbook/readers.hpp"
#include "nodes/spreadsheet/workbook/sheet_builder.hpp"

namespace vantiro::nodes::spreadsheet {
namespace {

WorkbookError fail(std::string text) { return WorkbookError::failed(std::move(text)); }

// Reads a little-endian value byte by byte, so `p` needs no alignment; the caller must have
// checked that two bytes are there. The casts to unsigned stop a byte such as 0xF0 from
// sign-extending into the high half.
std::uint16_t le16(const char* p) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(p[0]) | (static_cast<std::uint8_t>(p[1]) << 8));
}
// The low half comes first: bytes 78 56 34 12 give 0x12345678.
std::uint32_t le32(const char* p) { return le16(p) | (static_cast<std::uint32_t>(le16(p + 2)) << 16); }

// ---- The compound file ----------------------------------------------------

constexpr std::uint32_t kEndOfChain = 0xFFFFFFFEu;
constexpr std::uint32_t kFreeSector = 0xFFFFFFFFu;

bool has_signature(std::string_view head) {
    static constexpr unsigned char kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    return head.size() >= 8 && std::memcmp(head.data(), kSignature, 8) == 0;
}

// Unpacks the container in memory. load() must succeed before stream() is called, because it fills
// the tables that the chain walks follow and the directory that stream() searches.
class CompoundFile {
public:
    explicit CompoundFile(std::string bytes) : file_(std::move(bytes)) {}

    WorkbookResult<base::Unit> load() {
        // All header fields read below lie in the first 512 bytes, so this one size check covers
        // them.
        if (file_.size() < 512 || !has_signature(file_)) {
            return base::unexpected(fail("not a compound document (invalid header)"));
        }
        const char* h = file_.data();
        const std::uint16_t sector_shift = le16(h + 0x1E);
        const std::uint16_t mini_shift = le16(h + 0x20);
        // Sectors are 512 (shift 9) or 4096 (shift 12) bytes. Mini sectors must be 64 bytes, since
        // mini_chain() has that size written in.
        if ((sector_shift != 9 && sector_shift != 12) || mini_shift != 6) {
            return base::unexpected(fail("not a compound document (invalid sector size)"));
        }
        sector_size_ = std::size_t{1} << sector_shift;
        // Rounded up: 1300 bytes in 512-byte sectors count as 3.
        sector_count_ = (file_.size() + sector_size_ - 1) / sector_size_;  // an upper bound, header included
        const std::uint32_t fat_sectors = le32(h + 0x2C);
        dir_start_ = le32(h + 0x30);
        mini_cutoff_ = le32(h + 0x38);
        const std::uint32_t minifat_start = le32(h + 0x3C);
        std::uint32_t difat_sector = le32(h + 0x44);
        // A table cannot have more sectors than the file, so this bounds the id list before it is
        // built from the header's count.
        if (fat_sectors > sector_count_) return base::unexpected(fail("damaged compound document (allocation table)"));

        // The allocation table's own sectors: 109 in the header, the rest in
        // a chain of index sectors.
        std::vector<std::uint32_t> fat_ids;
        // The 109 ids start at 0x4C and end exactly at byte 512, the end of the checked header.
        for (std::size_t i = 0; i < 109 && fat_ids.size() < fat_sectors; ++i) fat_ids.push_back(le32(h + 0x4C + 4 * i));
        // Runs only when the header's ids were not enough. The hop count ends a chain of index
        // sectors that loops back on itself.
        for (std::size_t hops = 0; fat_ids.size() < fat_sectors; ++hops) {
            const char* s = sector(difat_sector);
            if (s == nullptr || hops > sector_count_) return base::unexpected(fail("damaged compound document (sector index)"));
            // The last four bytes of an index sector hold the id of the next one, so a 512-byte
            // sector carries 127 table ids, not 128.
            const std::size_t per = sector_size_ / 4 - 1;
            for (std::size_t i = 0; i < per && fat_ids.size() < fat_sectors; ++i) fat_ids.push_back(le32(s + 4 * i));
            difat_sector = le32(s + 4 * per);
        }
        fat_.reserve(fat_ids.size() * (sector_size_ / 4));
        // Table sectors are joined in list order, so that fat_[n] is the sector that follows
        // sector n in its chain. Skipping an unreadable one would shift all later entries, hence
        // the error.
        for (std::uint32_t id : fat_ids) {
            const char* s = sector(id);
            if (s == nullptr) return base::unexpected(fail("damaged compound document (allocation table)"));
            for (std::size_t i = 0; i < sector_size_ / 4; ++i) fat_.push_back(le32(s + 4 * i));
        }
        // chain() needs fat_ complete, so the directory can be read only now. The header value
        // used here gives no length, so the chain is followed to its end marker.
        auto dir = chain(dir_start_, UINT64_MAX);
        if (!dir) return base::unexpected(std::move(dir.error()));
        directory_ = std::move(*dir);
        // One directory entry takes 128 bytes, and the root entry at index 0 is read below.
        if (directory_.size() < 128) return base::unexpected(fail("damaged compound document (directory)"));
        // The root entry holds the mini stream, where small streams live.
        if (minifat_start != kEndOfChain && minifat_start != kFreeSector) {
            // Without a mini table both minifat_ and mini_stream_ stay empty, and mini_chain()
            // then fails for any stream that is not empty.
            auto minifat = chain(minifat_start, UINT64_MAX);
            if (!minifat) return base::unexpected(std::move(minifat.error()));
            for (std::size_t i = 0; i + 4 <= minifat->size(); i += 4) minifat_.push_back(le32(minifat->data() + i));
            // The mini stream is itself stored in ordinary sectors, starting at the root entry's
            // start sector and cut at its size.
            auto mini = chain(le32(directory_.data() + 0x74), entry_size(0));
            if (!mini) return base::unexpected(std::move(mini.error()));
            mini_stream_ = std::move(*mini);
        }
        return base::Unit{};
    }

    // The content of the first stream named one of `names` (ignoring case),
    // at most `max_bytes` long.
    WorkbookResult<std::string> stream(std::initializer_list<std::string_view> names, std::uint64_t max_bytes) const {
        // The order of `names` decides, not the order of the directory: an earlier name wins even
        // when a later one's entry comes first. Names must be given in upper case, because
        // entry_name() upper-cases only the stored side.
        for (std::string_view wanted : names) {
            for (std::size_t e = 0; e + 128 <= directory_.size(); e += 128) {
                const char* d = directory_.data() + e;
                // Type 2 marks a stream; storages, the root and unused entries are passed over.
                if (d[0x42] != 2 || entry_name(d) != wanted) continue;
                const std::uint64_t size = entry_size(e / 128);
                // Checked before any sector is copied, so an oversized claim costs no memory.
                if (size > max_bytes) return base::unexpected(WorkbookError::too_large("workbook_member", fmt::format("{} bytes", max_bytes)));
                // The size alone decides which table the start id belongs to. With a cutoff of
                // 4096, a stream of 4095 bytes is in mini sectors and one of 4096 bytes in
                // ordinary ones.
                if (size < mini_cutoff_) return mini_chain(le32(d + 0x74), size);
                return chain(le32(d + 0x74), size);
            }
        }
        return base::unexpected(fail("no workbook stream in the compound document"));
    }

private:
    // A pointer to a whole sector inside file_, or null when the id is a marker value or the
    // sector is not fully present.
    const char* sector(std::uint32_t id) const {
        // The header takes the place of one sector, so sector 0 starts at byte 512 when sectors
        // are 512 bytes. The 64-bit sum keeps large ids from wrapping.
        const std::uint64_t at = (std::uint64_t{id} + 1) * sector_size_;
        // The highest ids are markers such as end of chain or free, not positions; ids from
        // 0xFFFFFFF9 up are refused.
        if (id >= kEndOfChain - 5 || at + sector_size_ > file_.size()) return nullptr;
        return file_.data() + at;
    }

    std::uint64_t entry_size(std::size_t index) const {
        const char* d = directory_.data() + index * 128;
        // Version 3 files leave the high half undefined.
        return sector_size_ == 512 ? le32(d + 0x78) : le32(d + 0x78) | (std::uint64_t{le32(d + 0x7C)} << 32);
    }

    // The name in ASCII, upper-cased; other characters as '?'.
    static std::string entry_name(const char* d) {
        // The stored length is in bytes and is capped at 64, the size of the name field, so a
        // larger value cannot lead the loop out of the entry.
        const std::size_t bytes = std::min<std::size_t>(le16(d + 0x40), 64);
        std::string out;
        for (std::size_t i = 0; i + 2 <= bytes; i += 2) {
            const std::uint16_t c = le16(d + i);
            if (c == 0) break;
            // Subtracting 32 turns 'a'..'z' into 'A'..'Z'.
            out.push_back(c < 0x80 ? static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c) : '?');
        }
        return out;
    }

    // The bytes of a sector chain, cut at `size` (UINT64_MAX: the whole chain).
    WorkbookResult<std::string> chain(std::uint32_t start, std::uint64_t size) const {
        std::string out;
        // One flag per table entry: meeting a sector twice means a cycle, so the loop ends after
        // at most fat_.size() steps.
        std::vector<bool> seen(fat_.size());
        std::uint32_t id = start;
        // Stops at the requested size or at the end marker, whichever comes first. For a size of
        // 700 and 512-byte sectors it reads two sectors, then cuts the 1024 bytes to 700.
        while (out.size() < size && id != kEndOfChain) {
            const char* s = sector(id);
            if (s == nullptr || id >= fat_.size() || seen[id]) {
                return base::unexpected(fail("damaged compound document (sector chain)"));
            }
            seen[id] = true;
            out.append(s, sector_size_);
            id = fat_[id];
        }
        if (size != UINT64_MAX) {
            // The chain ended early. Failing here also keeps the resize below from padding the
            // content with zero bytes.
            if (out.size() < size) return base::unexpected(fail("damaged compound document (stream shorter than its size)"));
            out.resize(size);
        }
        return out;
    }

    // Like chain(), but the ids index minifat_ and count 64-byte pieces of mini_stream_: id 3
    // covers bytes 192 to 255.
    WorkbookResult<std::string> mini_chain(std::uint32_t start, std::uint64_t size) const {
        std::string out;
        std::vector<bool> seen(minifat_.size());
        std::uint32_t id = start;
        while (out.size() < size) {
            const std::uint64_t at = std::uint64_t{id} * 64;
            // The end marker needs no test of its own: it is far beyond the table, so a chain that
            // ends before `size` bytes fails here.
            if (id >= minifat_.size() || at + 64 > mini_stream_.size() || seen[id]) {
                return base::unexpected(fail("damaged compound document (mini sector chain)"));
            }
            seen[id] = true;
            out.append(mini_stream_, at, 64);
            id = minifat_[id];
        }
        out.resize(size);
        return out;
    }

    // The whole file; sector() returns pointers into it, so it must not change while they are in
    // use.
    std::string file_;
    std::size_t sector_size_ = 512;
    std::uint64_t sector_count_ = 0;
    std::uint32_t dir_start_ = 0;
    std::uint32_t mini_cutoff_ = 4096;
    // The next sector for each sector id.
    std::vector<std::uint32_t> fat_;
    // The next mini sector for each mini sector id.
    std::vector<std::uint32_t> minifat_;
    std::string directory_;
    std::string mini_stream_;
};

// ---- BIFF records -----------------------------------------------------------

enum : std::uint16_t {
    kFormula = 0x0006,
    kEof = 0x000A,
    kFilePass = 0x002F,
    // Carries on the body of the record before it when that did not fit in one record.
    kContinue = 0x003C,
    kBoundSheet = 0x0085,
    kMulRk = 0x00BD,
    kRString = 0x00D6,
    kXf = 0x00E0,
    kSst = 0x00FC,
    kLabelSst = 0x00FD,
    kNumber = 0x0203,
    kLabel = 0x0204,
    kBoolErr = 0x0205,
    kString = 0x0207,
    kRk = 0x027E,
    kFormat = 0x041E,
    kBof = 0x0809,
};

// The body is a view into the stream that Records walks, so it is valid only as long as that
// stream is.
struct Record {
    std::uint16_t type = 0;
    std::string_view body;
};

// Steps through records of a four-byte header (type, then body length, 16 bits each) and the body.
// The start position may lie anywhere, even past the end, which reads as an empty sequence.
class Records {
public:
    Records(std::string_view data, std::size_t at) : data_(data), pos_(at) {}
    // Nothing at the end of the stream; `damaged` for a record running past it.
    std::optional<Record> next(bool& damaged) {
        if (pos_ >= data_.size()) return std::nullopt;
        if (data_.size() - pos_ < 4) {
            damaged = true;
            return std::nullopt;
        }
        Record r{le16(data_.data() + pos_), {}};
        const std::size_t length = le16(data_.data() + pos_ + 2);
        pos_ += 4;
        // Compares with what is left instead of adding to the position, so the test cannot
        // overflow.
        if (length > data_.size() - pos_) {
            damaged = true;
            return std::nullopt;
        }
        r.body = data_.substr(pos_, length);
        pos_ += length;
        return r;
    }
    // The type of the next record, if one follows.
    std::optional<std::uint16_t> peek() const {
        // The clamp keeps the unsigned subtraction from wrapping when the start position was past
        // the end.
        if (data_.size() - std::min(pos_, data_.size()) < 4) return std::nullopt;
        return le16(data_.data() + pos_);
    }

private:
    std::string_view data_;
    std::size_t pos_;
};

// Windows-1252 for 0x80..0x9F; the rest of the 8-bit range is Latin-1.
constexpr std::uint16_t kCp1252High[32] = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD,
    0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};

// The bytes of one record and its CONTINUE records, read as one sequence
// (a string's characters may run into the next record, which then starts
// with a fresh compression flag).
class Pieces {
public:
    explicit Pieces(std::vector<std::string_view> parts) : parts_(std::move(parts)) {}

    // Copies `n` bytes to `out`, or only steps over them when `out` is null. The bytes may be
    // spread over several parts, so a number split between two records is still read whole. On
    // false, some bytes may already be consumed.
    bool bytes(void* out, std::size_t n) {
        auto* dst = static_cast<char*>(out);
        while (n > 0) {
            if (!settle()) return false;
            const std::size_t take = std::min(n, parts_[part_].size() - pos_);
            if (dst != nullptr) {
                std::memcpy(dst, parts_[part_].data() + pos_, take);
                dst += take;
            }
            pos_ += take;
            n -= take;
        }
        return true;
    }
    bool u8(std::uint8_t& v) { return bytes(&v, 1); }
    bool u16(std::uint16_t& v) {
        char b[2];
        if (!bytes(b, 2)) return false;
        v = le16(b);
        return true;
    }
    bool u32(std::uint32_t& v) {
        char b[4];
        if (!bytes(b, 4)) return false;
        v = le32(b);
        return true;
    }
    bool skip(std::size_t n) { return bytes(nullptr, n); }
    // Moves on past used-up parts first, so trailing empty records count as the end.
    bool at_end() { return !settle(); }

    // A string of `count` characters with its option flags already read;
    // its rich-text runs and phonetic block are skipped.
    bool biff8_chars(std::uint16_t count, std::uint8_t flags, std::string& out) {
        // These two fields stand before the characters, but the data they measure comes after
        // them, so both are kept until the end.
        std::uint16_t runs = 0;
        std::uint32_t ext = 0;
        if ((flags & 0x08) != 0 && !u16(runs)) return false;
        if ((flags & 0x04) != 0 && !u32(ext)) return false;
        bool wide = (flags & 0x01) != 0;
        std::uint32_t pending_high = 0;
        for (std::uint16_t i = 0; i < count; ++i) {
            // Tested here and not left to bytes(), which would cross into the next record
            // unnoticed and take its flag byte for a character.
            if (pos_ == parts_[part_].size()) {
                // The characters go on in the next record, behind a new flag.
                if (part_ + 1 >= parts_.size()) return false;
                ++part_;
                pos_ = 0;
                std::uint8_t again = 0;
                if (!u8(again)) return false;
                // The width can change at the border: a string may begin with 8-bit characters and
                // go on with 16-bit ones.
                wide = (again & 0x01) != 0;
            }
            std::uint32_t cp = 0;
            if (wide) {
                std::uint16_t unit = 0;
                if (!u16(unit)) return false;
                cp = unit;
            } else {
                std::uint8_t b = 0;
                if (!u8(b)) return false;
                cp = b;
            }
            // A high surrogate waits for its partner, even across a record border. For D83D DE00
            // the sum is 0x10000 + 0xF400 + 0x200 = 0x1F600.
            if (pending_high != 0) {
                if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    base::append_utf8(out, 0x10000 + ((pending_high - 0xD800) << 10) + (cp - 0xDC00));
                    pending_high = 0;
                    continue;
                }
                // The partner did not come: the lone half becomes U+FFFD, and the current unit is
                // then handled on its own below.
                base::append_utf8(out, 0xFFFD);
                pending_high = 0;
            }
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                pending_high = cp;
                continue;
            }
            // A low surrogate with no high one before it is replaced as well, so no surrogate is
            // ever passed on to UTF-8.
            base::append_utf8(out, cp >= 0xDC00 && cp <= 0xDFFF ? 0xFFFD : cp);
        }
        if (pending_high != 0) base::append_utf8(out, 0xFFFD);
        // Each formatting run takes four bytes. Both blocks must be consumed, or the next string
        // of a shared table would start at the wrong place. No flag byte is expected where they
        // cross a record border.
        return skip(std::size_t{runs} * 4) && skip(ext);
    }

    // A string of 8-bit characters (older files), read as Windows-1252.
    bool byte_chars(std::size_t count, std::string& out) {
        for (std::size_t i = 0; i < count; ++i) {
            std::uint8_t b = 0;
            if (!u8(b)) return false;
            base::append_utf8(out, b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : b);
        }
        return true;
    }

private:
    // Moves past exhausted parts; false at the very end.
    bool settle() {
        // A loop, not a single step, because a record may have an empty body.
        while (part_ < parts_.size() && pos_ == parts_[part_].size()) {
            ++part_;
            pos_ = 0;
        }
        return part_ < parts_.size();
    }
    std::vector<std::string_view> parts_;
    std::size_t part_ = 0;
    std::size_t pos_ = 0;
};

// A sheet as the workbook's list gives it; the offset counts from the start of the stream and
// should point at the sheet's BOF record.
struct SheetEntry {
    std::string name;
    std::uint32_t offset = 0;
};

// Reads the workbook-wide records once in load(), then parses a sheet each time read_sheet() asks
// for it. Cells refer to shared strings and cell formats by index, so load() has to come first.
class XlsWorkbook final : public Workbook {
public:
    XlsWorkbook(std::string stream, WorkbookLimits limits) : stream_(std::move(stream)), limits_(limits) {}

    WorkbookResult<base::Unit> load() {
        Records records(stream_, 0);
        bool damaged = false;
        auto bof = records.next(damaged);
        if (!bof || bof->type != kBof || bof->body.size() < 4) return base::unexpected(fail("invalid workbook record"));
        // The version decides how strings are stored: 0x0600 has flagged 8-bit or 16-bit
        // characters, 0x0500 has plain bytes.
        biff8_ = le16(bof->body.data()) == 0x0600;
        if (!biff8_ && le16(bof->body.data()) != 0x0500) {
            return base::unexpected(fail(fmt::format("unsupported workbook version 0x{:04X}", le16(bof->body.data()))));
        }
        std::vector<std::uint16_t> date_formats;
        std::vector<std::uint16_t> xf_formats;
        while (auto rec = records.next(damaged)) {
            const std::string_view b = rec->body;
            // This ends the workbook-wide part; the sheets have substreams of their own, reached
            // by offset.
            if (rec->type == kEof) break;
            switch (rec->type) {
                // The bodies after this record are encrypted, so parsing cannot go on.
                case kFilePass: return base::unexpected(fail("workbook is password protected"));
                case kBoundSheet: {
                    Pieces p({b});
                    SheetEntry sheet;
                    std::uint8_t state = 0, kind = 0, count = 0;
                    if (!p.u32(sheet.offset) || !p.u8(state) || !p.u8(kind) || !p.u8(count) ||
                        !short_string(p, count, sheet.name)) {
                        return base::unexpected(fail("damaged sheet record"));
                    }
                    sheets_.push_back(std::move(sheet));
                    break;
                }
                case kFormat: {
                    Pieces p({b});
                    std::uint16_t id = 0;
                    std::string code;
                    if (!p.u16(id) || !format_string(p, code)) return base::unexpected(fail("damaged number format record"));
                    // Only the code is judged here, with 0 as a neutral id, since the id of a
                    // format record is the file's own numbering.
                    if (opc::is_date_format(0, code)) date_formats.push_back(id);
                    break;
                }
                case kXf:
                    if (b.size() < 4) return base::unexpected(fail("damaged cell format record"));
                    // A cell's format index is the position of its XF record, so each one must be
                    // added, in file order, whether it is a date or not.
                    xf_formats.push_back(le16(b.data() + 2));
                    break;
                case kSst:
                    // This also consumes the CONTINUE records that follow, so the loop goes on
                    // after the table.
                    if (auto done = read_strings(b, records); !done) return base::unexpected(std::move(done.error()));
                    break;
                default: break;
            }
        }
        // next() returns nothing both at a normal end and at a cut-off record; only this flag
        // tells them apart.
        if (damaged) return base::unexpected(fail("truncated workbook record"));
        // Done after the loop, so the result does not depend on whether format records come before
        // or after the XF records. A format counts as a date by its built-in id or by its own
        // code.
        for (std::uint16_t id : xf_formats) {
            date_xfs_.push_back(opc::is_date_format(id, {}) ||
                                std::find(date_formats.begin(), date_formats.end(), id) != date_formats.end());
        }
        // Keeps names_ in step with sheets_, so an index from sheet_names() fits read_sheet().
        for (const auto& s : sheets_) names_.push_back(s.name);
        return base::Unit{};
    }

    const std::vector<std::string>& sheet_names() const override { return names_; }

    WorkbookResult<SheetCells> read_sheet(std::size_t index) override {
        // An index out of range gives an empty sheet, not an error.
        if (index >= sheets_.size()) return SheetCells{};
        const std::string& name = sheets_[index].name;
        Records records(stream_, sheets_[index].offset);
        bool damaged = false;
        auto bof = records.next(damaged);
        // The offset comes from the file, so it is accepted only if a BOF record is found there.
        if (!bof || bof->type != kBof) return base::unexpected(fail(fmt::format("sheet '{}' does not start where the workbook says", name)));
        SheetBuilder builder(limits_.max_cells);
        int depth = 0;  // charts embedded in the sheet are substreams of their own
        // A formula's text result follows it in a STRING record.
        std::optional<std::pair<std::uint16_t, std::uint16_t>> pending_text;
        // Rows are zero-based in the file; the message counts from 1.
        const auto bad = [&](std::uint16_t row) {
            return base::unexpected(fail(fmt::format("sheet '{}': damaged cell in row {}", name, row + 1)));
        };
        while (auto rec = records.next(damaged)) {
            const std::string_view b = rec->body;
            if (rec->type == kBof) {
                ++depth;
                continue;
            }
            if (rec->type == kEof) {
                // Only the EOF at depth 0 is the sheet's own. With one chart, its BOF raises the
                // depth to 1, its EOF lowers it to 0, and the next EOF ends the sheet.
                if (depth-- == 0) break;
                continue;
            }
            if (depth > 0) continue;
            Cell cell;
            std::uint16_t row = 0, column = 0, xf = 0;
            if (rec->type == kMulRk) {
                // A run of cells in one row: row and first column (4 bytes), six bytes for each
                // cell, then the last column (2 bytes). What remains after those 6 fixed bytes
                // must divide by six.
                if (b.size() < 6 || (b.size() - 6) % 6 != 0) return bad(0);
                row = le16(b.data());
                column = le16(b.data() + 2);
                // Stops before the closing column number. An 18-byte body gives two cells, at
                // offsets 4 and 10, in neighbouring columns.
                for (std::size_t at = 4; at + 6 <= b.size() - 2; at += 6, ++column) {
                    if (!place(builder, row, column, le16(b.data() + at), rk_cell(le32(b.data() + at + 2)))) {
                        return base::unexpected(too_many_cells(limits_.max_cells));
                    }
                }
                continue;
            }
            if (rec->type == kString) {
                // Without a formula waiting for its text, the record has no cell to belong to.
                if (!pending_text) continue;
                std::vector<std::string_view> parts{b};
                // Long texts run on in CONTINUE records, which are gathered first because the
                // characters may cross the borders.
                while (records.peek() == kContinue) {
                    auto more = records.next(damaged);
                    if (!more) break;
                    parts.push_back(more->body);
                }
                Pieces p(std::move(parts));
                std::string text;
                if (!unicode_string(p, text)) return bad(pending_text->first);
                // Goes to the builder directly, without place(): a date format has no effect on
                // text.
                if (!builder.add(pending_text->first, pending_text->second, Cell::of_text(std::move(text)))) {
                    return base::unexpected(too_many_cells(limits_.max_cells));
                }
                pending_text.reset();
                continue;
            }
            if (rec->type != kLabelSst && rec->type != kLabel && rec->type != kRString && rec->type != kNumber &&
                rec->type != kRk && rec->type != kBoolErr && rec->type != kFormula) {
                continue;
            }
            // These record types share a start of row, column and format index, two bytes each;
            // the value follows in `v`.
            if (b.size() < 6) return bad(0);
            row = le16(b.data());
            column = le16(b.data() + 2);
            xf = le16(b.data() + 4);
            const std::string_view v = b.substr(6);
            switch (rec->type) {
                case kLabelSst: {
                    // The cell holds only an index into the shared strings. The text is copied, as
                    // other cells may use the same entry.
                    if (v.size() < 4 || le32(v.data()) >= strings_.size()) return bad(row);
                    cell = Cell::of_text(strings_[le32(v.data())]);
                    break;
                }
                case kLabel:
                case kRString: {
                    Pieces p({v});
                    std::string text;
                    if (!unicode_string(p, text)) return bad(row);
                    cell = Cell::of_text(std::move(text));
                    break;
                }
                case kNumber:
                    if (v.size() < 8) return bad(row);
                    // The eight bytes are an IEEE double, low half first.
                    cell = Cell::of_float(std::bit_cast<double>(static_cast<std::uint64_t>(le32(v.data())) |
                                                                (static_cast<std::uint64_t>(le32(v.data() + 4)) << 32)));
                    break;
                case kRk:
                    if (v.size() < 4) return bad(row);
                    cell = rk_cell(le32(v.data()));
                    break;
                case kBoolErr: {
                    if (v.size() < 2) return bad(row);
                    const auto value = static_cast<std::uint8_t>(v[0]);
                    // The second byte tells what the first one is: zero for a boolean, anything
                    // else for an error code.
                    if (v[1] == 0) {
                        cell = Cell::of_bool(value != 0);
                    } else {
                        CellError e{};
                        if (!error_from_code(value, e)) return bad(row);
                        cell = Cell::of_error(e);
                    }
                    break;
                }
                case kFormula: {
                    if (v.size() < 8) return bad(row);
                    // The cached result is a double unless its top 16 bits are all ones. That
                    // pattern would be a NaN, so it is free to mark the other kinds of result.
                    if (le16(v.data() + 6) != 0xFFFF) {
                        cell = Cell::of_float(std::bit_cast<double>(static_cast<std::uint64_t>(le32(v.data())) |
                                                                    (static_cast<std::uint64_t>(le32(v.data() + 4)) << 32)));
                        break;
                    }
                    const auto value = static_cast<std::uint8_t>(v[2]);
                    switch (v[0]) {
                        // The position is kept until the STRING record arrives. `continue` leaves
                        // the switch and goes to the next record, so no cell is placed yet.
                        case 0: pending_text.emplace(row, column); continue;
                        case 1: cell = Cell::of_bool(value != 0); break;
                        case 2: {
                            CellError e{};
                            if (!error_from_code(value, e)) return bad(row);
                            cell = Cell::of_error(e);
                            break;
                        }
                        default: continue;  // an empty text: nothing to show
                    }
                    break;
                }
                default: break;
            }
            if (!place(builder, row, column, xf, std::move(cell))) return base::unexpected(too_many_cells(limits_.max_cells));
        }
        if (damaged) return base::unexpected(fail(fmt::format("sheet '{}': truncated record", name)));
        return builder.finish();
    }

private:
    // Turns numbers into dates where the cell's format says so; texts, booleans and errors keep
    // their kind. A format index beyond the table counts as no date. False means the builder has
    // reached its cell limit.
    bool place(SheetBuilder& builder, std::uint16_t row, std::uint16_t column, std::uint16_t xf, Cell cell) const {
        const bool date = xf < date_xfs_.size() && date_xfs_[xf];
        if (date && cell.kind == CellKind::Float) cell = Cell::of_date(cell.number);
        if (date && cell.kind == CellKind::Int) cell = Cell::of_date(static_cast<double>(cell.integer));
        return builder.add(row, column, std::move(cell));
    }

    // A sheet name: its length is already read.
    bool short_string(Pieces& p, std::uint8_t count, std::string& out) const {
        // Older files have no flag byte before the characters; reading one would swallow the first
        // letter.
        if (!biff8_) return p.byte_chars(count, out);
        std::uint8_t flags = 0;
        return p.u8(flags) && p.biff8_chars(count, flags, out);
    }

    // A cell's text: a 16-bit length, then the characters.
    bool unicode_string(Pieces& p, std::string& out) const {
        std::uint16_t count = 0;
        if (!p.u16(count)) return false;
        if (!biff8_) return p.byte_chars(count, out);
        std::uint8_t flags = 0;
        return p.u8(flags) && p.biff8_chars(count, flags, out);
    }

    // The length field differs too: 16 bits in the newer version, as for cell texts, but 8 bits in
    // the older one.
    bool format_string(Pieces& p, std::string& out) const {
        if (biff8_) return unicode_string(p, out);
        std::uint8_t count = 0;
        return p.u8(count) && p.byte_chars(count, out);
    }

    // The shared strings, spread over the table record and its CONTINUEs.
    WorkbookResult<base::Unit> read_strings(std::string_view first, Records& records) {
        std::vector<std::string_view> parts{first};
        bool damaged = false;
        // Gathers all parts before decoding, because one string can begin in one record and end in
        // another. The caller's `records` moves along with it.
        while (records.peek() == kContinue) {
            auto more = records.next(damaged);
            if (!more) break;
            parts.push_back(more->body);
        }
        Pieces p(std::move(parts));
        // The first number is read only to step over it; the second, the count of distinct
        // strings, limits the loop.
        std::uint32_t total = 0, unique = 0;
        if (!p.u32(total) || !p.u32(unique)) return base::unexpected(fail("invalid shared string table"));
        // Each string takes three bytes at least: the count bounds no memory.
        // Some writers overstate the count: the table ends with its bytes.
        for (std::uint32_t i = 0; i < unique && !p.at_end(); ++i) {
            std::string text;
            std::uint16_t count = 0;
            std::uint8_t flags = 0;
            // Entries must be stored in table order, as cells find them by position. One bad entry
            // fails the whole table, since the start of the next is known only after reading this
            // one.
            if (!p.u16(count) || !p.u8(flags) || !p.biff8_chars(count, flags, text)) {
                return base::unexpected(fail("invalid shared string table"));
            }
            strings_.push_back(std::move(text));
        }
        return base::Unit{};
    }

    // Owns the bytes that the record views point into.
    std::string stream_;
    WorkbookLimits limits_;
    bool biff8_ = true;
    std::vector<SheetEntry> sheets_;
    std::vector<std::string> names_;
    std::vector<std::string> strings_;
    // For each XF record, in file order, whether its number format shows a date.
    std::vector<bool> date_xfs_;
};

}  // namespace

// Goes from file to container to stream to workbook, and the first step that fails ends it with
// its error. All of it is read into memory here, so later sheet reads do not touch the file.
WorkbookResult<std::unique_ptr<Workbook>> open_xls(const std::filesystem::path& path, const WorkbookLimits& limits) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return base::unexpected(fail("file not found"));
    in.seekg(0, std::ios::end);
    const auto size = static_cast<std::uint64_t>(in.tellg());
    // Another format's file is no compound document, however large.
    char head[8] = {};
    in.seekg(0);
    // A file of fewer than eight bytes fails the read and gets the same message as a wrong
    // signature.
    if (!in.read(head, sizeof head) || !has_signature({head, sizeof head})) {
        return base::unexpected(fail("not a compound document (invalid header)"));
    }
    // Comes before the buffer is allocated, so the file's size cannot force a large allocation.
    if (size > limits.max_member_bytes) {
        return base::unexpected(WorkbookError::too_large("workbook_member", fmt::format("{} bytes", limits.max_member_bytes)));
    }
    std::string bytes(size, '\0');
    in.seekg(0);
    if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) return base::unexpected(fail("read error"));
    CompoundFile file(std::move(bytes));
    if (auto loaded = file.load(); !loaded) return base::unexpected(std::move(loaded.error()));
    // The newer stream name is tried first, so it wins in a file that has both. The result is a
    // copy, and `file` is not needed after this.
    auto stream = file.stream({"WORKBOOK", "BOOK"}, limits.max_member_bytes);
    if (!stream) return base::unexpected(std::move(stream.error()));
    auto book = std::make_unique<XlsWorkbook>(std::move(*stream), limits);
    if (auto loaded = book->load(); !loaded) return base::unexpected(std::move(loaded.error()));
    return std::unique_ptr<Workbook>(std::move(book));
}

}  // namespace vantiro::nodes::spreadsheet
