// Our workbook readers on arbitrary bytes: each format opens the input, lists
// its sheets and reads each, within small bounds. Nothing may crash, hang or
// read out of bounds, whatever the compound file, zip, XML or record layer
// holds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "nodes/spreadsheet/workbook.hpp"

using namespace vantiro::nodes::spreadsheet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const int fd = ::memfd_create("workbook", 0);
    if (fd < 0 || ::ftruncate(fd, 0) != 0) return 0;
    if (::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);

    WorkbookLimits limits;
    limits.min_member_bytes = std::uint64_t{1} << 20;
    limits.max_member_bytes = std::uint64_t{4} << 20;
    limits.max_cells = 100000;
    for (WorkbookFormat format : {WorkbookFormat::Xls, WorkbookFormat::Xlsx, WorkbookFormat::Xlsb, WorkbookFormat::Ods}) {
        auto book = open_workbook(path, format, limits);
        if (!book) continue;
        const std::size_t sheets = (*book)->sheet_names().size();
        for (std::size_t i = 0; i < sheets && i < 8; ++i) (void)(*book)->read_sheet(i);
    }
    return 0;
}
