/*
 * Reads single members of a zip archive through libzip and limits how far each may inflate. An
 * archive comes from open and owns the libzip handle; a moved-from one holds null and is fit only
 * for destruction or assignment. Each read works out a bound from the member's compressed size,
 * then hands chunks to the caller's sink until the data ends, the sink stops or the bound is
 * passed.
 */
#include "nodes/spreadsheet/workbook/zip_archive.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>
#include <zip.h>

namespace vantiro::nodes::spreadsheet {

base::Result<ZipArchive, std::string> ZipArchive::open(const std::filesystem::path& path,
                                                       const WorkbookLimits& limits) {
    int code = 0;
    ::zip* archive = ::zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (archive == nullptr) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        // The message belongs to `error`, so it is copied before zip_error_fini releases it.
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return base::unexpected(std::move(text));
    }
    return ZipArchive(archive, limits);
}

ZipArchive::ZipArchive(ZipArchive&& other) noexcept : archive_(other.archive_), limits_(other.limits_) {
    // Leaves one owner, so the handle is not discarded twice.
    other.archive_ = nullptr;
}

ZipArchive& ZipArchive::operator=(ZipArchive&& other) noexcept {
    // Without this test a self-move would discard the handle it is about to keep.
    if (this != &other) {
        if (archive_ != nullptr) ::zip_discard(archive_);
        archive_ = other.archive_;
        limits_ = other.limits_;
        other.archive_ = nullptr;
    }
    return *this;
}

ZipArchive::~ZipArchive() {
    if (archive_ != nullptr) ::zip_discard(archive_);
}

bool ZipArchive::contains(std::string_view name) const {
    return ::zip_name_locate(archive_, std::string(name).c_str(), 0) >= 0;
}

WorkbookResult<base::Unit> ZipArchive::stream(std::string_view name, const Sink& sink) const {
    const std::string member(name);
    zip_stat_t st;
    zip_stat_init(&st);
    if (::zip_stat(archive_, member.c_str(), 0, &st) != 0) {
        return base::unexpected(WorkbookError::failed(fmt::format("missing archive member '{}'", member)));
    }
    // The bound follows the compressed size, not the size the member
    // declares: a forged header must not raise it.
    std::uint64_t bound = limits_.min_member_bytes;
    // The flag tells whether libzip filled in comp_size; without it the bound stays at the
    // minimum.
    if ((st.valid & ZIP_STAT_COMP_SIZE) != 0) {
        const std::uint64_t comp = st.comp_size;
        // Dividing the limit instead of multiplying the size keeps the product from overflowing.
        // With a ratio of 100 and a maximum of 1,000,000, a size of 10,000 gives 1,000,000, and
        // 10,001 goes to the branch below.
        if (comp > 0 && comp <= limits_.max_member_bytes / limits_.member_ratio) {
            bound = std::max(bound, comp * limits_.member_ratio);
        } else if (comp > 0) {
            bound = limits_.max_member_bytes;
        }
    }
    bound = std::min(bound, limits_.max_member_bytes);

    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(::zip_fopen(archive_, member.c_str(), 0), ::zip_fclose);
    if (!file) {
        return base::unexpected(
            WorkbookError::failed(fmt::format("cannot open archive member '{}': {}", member, ::zip_strerror(archive_))));
    }
    std::array<char, 1 << 16> buffer{};
    std::uint64_t total = 0;
    for (;;) {
        const zip_int64_t n = ::zip_fread(file.get(), buffer.data(), buffer.size());
        if (n < 0) {
            return base::unexpected(WorkbookError::failed(
                fmt::format("cannot read archive member '{}': {}", member, ::zip_file_strerror(file.get()))));
        }
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        // Checked before the sink sees the chunk, so the sink gets at most `bound` bytes.
        if (total > bound) {
            return base::unexpected(WorkbookError::too_large("workbook_member", fmt::format("{} bytes", bound)));
        }
        // A sink that stops early still ends in success.
        if (!sink(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) break;
    }
    return base::Unit{};
}

WorkbookResult<std::string> ZipArchive::read(std::string_view name) const {
    std::string out;
    auto done = stream(name, [&](std::string_view chunk) {
        out.append(chunk);
        return true;
    });
    // The partial text is dropped on failure.
    if (!done) return base::unexpected(std::move(done.error()));
    return out;
}

}  // namespace vantiro::nodes::spreadsheet
