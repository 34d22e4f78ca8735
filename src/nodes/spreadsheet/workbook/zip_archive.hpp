#pragma once
// A zip archive read member by member, each member inflated within the
// bound of WorkbookLimits (a zip bomb ends in a TooLarge refusal instead of
// filling memory or burning time).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "nodes/spreadsheet/workbook.hpp"

struct zip;

namespace vantiro::nodes::spreadsheet {

class ZipArchive {
public:
    // The archive at `path`; the error text is libzip's.
    static base::Result<ZipArchive, std::string> open(const std::filesystem::path& path, const WorkbookLimits& limits);
    ZipArchive(ZipArchive&& other) noexcept;
    ZipArchive& operator=(ZipArchive&& other) noexcept;
    ~ZipArchive();

    bool contains(std::string_view name) const;

    // Streams the inflated member to `sink` in chunks; `sink` returns false
    // to stop early. Fails when the member is missing, damaged or inflates
    // past its bound.
    using Sink = std::function<bool(std::string_view chunk)>;
    WorkbookResult<base::Unit> stream(std::string_view name, const Sink& sink) const;

    // The whole inflated member.
    WorkbookResult<std::string> read(std::string_view name) const;

private:
    ZipArchive(::zip* archive, WorkbookLimits limits) : archive_(archive), limits_(limits) {}
    ::zip* archive_ = nullptr;
    WorkbookLimits limits_;
};

}  // namespace vantiro::nodes::spreadsheet
