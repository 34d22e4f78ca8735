// File readers against their Python peers, on the same files in the same run:
//   - CSVProcessorNode reading a 100 MB CSV (1M rows, 10 quoted columns) into
//     row objects, against csv.DictReader building a dict per row;
//   - ExcelReaderNode reading a 100,000-row xlsx into row objects, against
//     openpyxl in read-only mode building a dict per row.
// Times are wall-clock seconds, best of a few rounds each; the ratio is the
// peer's time over ours (above 1: we are faster). Aims: 3x (CSV), 10x (xlsx).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <unistd.h>

#include "base/async/block_on.hpp"
#include "base/async/runtime.hpp"
#include "base/fs/file_access.hpp"
#include "core/node_api/execution_context.hpp"
#include "nodes/file/file_nodes.hpp"
#include "nodes/spreadsheet/spreadsheet_nodes.hpp"

using namespace vantiro;
namespace stdfs = std::filesystem;

namespace {

const char* python() {
    const char* env = std::getenv("VANTIRO_BENCH_PYTHON");
    return env != nullptr ? env : "/usr/bin/python3";
}

// Runs a Python snippet that prints one number (seconds, best of its rounds).
double python_seconds(const std::string& script) {
    const std::string cmd = fmt::format("{} -c '{}'", python(), script);
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    double seconds = -1;
    if (std::fscanf(p, "%lf", &seconds) != 1) seconds = -1;
    ::pclose(p);
    return seconds;
}

void write_csv(const stdfs::path& path, int rows) {
    std::ofstream out(path, std::ios::binary);
    std::string line;
    out << "\"id\",\"name\",\"city\",\"email\",\"amount\",\"qty\",\"note\",\"code\",\"flag\",\"date\"\n";
    for (int i = 0; i < rows; ++i) {
        line.clear();
        fmt::format_to(std::back_inserter(line),
                       "\"{}\",\"name {}\",\"city, {}\",\"user{}@example.org\",\"{}.{:02}\",\"{}\",\"said \"\"hi\"\" {}\","
                       "\"C{:06}\",\"{}\",\"2024-{:02}-{:02}\"\n",
                       i, i % 9973, i % 101, i, i % 100000, i % 100, i % 50, i % 7, i % 999983, i % 2 ? "true" : "false",
                       1 + i % 12, 1 + i % 28);
        out << line;
    }
}

// Best time of `f` (which returns the rows it built); each round's rows are
// released outside the timed span, as the peers' are.
template <class F>
double best_of(int rounds, F&& f) {
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        auto kept = f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

void report(std::string_view what, double ours, double peer, std::string_view peer_name, double aim) {
    fmt::print("{:<40} vantiro {:8.3f} s   {:<22} {:8.3f} s   ratio {:5.1f}x (aim {}x)\n", what, ours, peer_name, peer,
               peer > 0 ? peer / ours : 0.0, aim);
}

}  // namespace

int main() {
    const stdfs::path dir = stdfs::temp_directory_path() / fmt::format("vantiro_bench_files_{}", ::getpid());
    stdfs::create_directories(dir);
    base::fs::set_extra_file_roots({dir});
    auto rt = async::Runtime::create({});
    if (!rt) return 1;
    const core::ExecutionContext ctx;
    fmt::print("File readers: vantiro nodes and their Python peers on the same files in the same run\n");

    // CSV: 1M rows of 10 quoted fields, about 100 MB.
    const stdfs::path csv = dir / "rows.csv";
    write_csv(csv, 1'000'000);
    {
        auto node = *nodes::make_csv_processor_factory()->create({});
        std::size_t rows = 0;
        const double ours = best_of(3, [&] {
            core::ValueMap in{{"action", core::Value("read")}, {"source_path", core::Value(csv.string())}};
            auto out = async::block_on(**rt, node->execute(std::move(in), ctx));
            rows = out ? static_cast<std::size_t>(out->find("row_count")->as_int()) : 0;
            return out;
        });
        const double peer = python_seconds(fmt::format(
            "import csv,time\nbest=1e9\nrows=None\nfor _ in range(2):\n rows=None\n t=time.perf_counter()\n"
            " with open(\"{}\",newline=\"\") as f: rows=list(csv.DictReader(f))\n"
            " best=min(best,time.perf_counter()-t)\nprint(best)",
            csv.string()));
        report(fmt::format("CSV {} MB, {} rows", stdfs::file_size(csv) >> 20, rows), ours, peer, "csv.DictReader", 3);
    }
    stdfs::remove(csv);

    // xlsx: 100,000 rows of 10 columns (numbers and texts), written by openpyxl.
    const stdfs::path xlsx = dir / "rows.xlsx";
    python_seconds(fmt::format(
        "import openpyxl\nwb=openpyxl.Workbook(write_only=True)\nws=wb.create_sheet(\"Data\")\n"
        "ws.append([\"id\",\"name\",\"city\",\"amount\",\"qty\",\"note\",\"code\",\"flag\",\"ratio\",\"tag\"])\n"
        "for i in range(100000): ws.append([i,\"name %d\"%(i%9973),\"city %d\"%(i%101),i*1.25,i%50,"
        "\"note %d\"%i,\"C%06d\"%(i%999983),i%2==0,i/7.0,\"t%d\"%(i%13)])\n"
        "wb.save(\"{}\")\nprint(0)",
        xlsx.string()));
    {
        auto node = *nodes::make_excel_reader_factory()->create({});
        std::size_t rows = 0;
        const double ours = best_of(3, [&] {
            core::ValueMap in{{"file_path", core::Value(xlsx.string())}};
            auto out = async::block_on(**rt, node->execute(std::move(in), ctx));
            rows = out ? static_cast<std::size_t>(out->find("row_count")->as_int()) : 0;
            return out;
        });
        const double peer = python_seconds(fmt::format(
            "import openpyxl,time\nbest=1e9\nrows=None\nfor _ in range(2):\n rows=None\n t=time.perf_counter()\n"
            " wb=openpyxl.load_workbook(\"{}\",read_only=True)\n it=wb.worksheets[0].iter_rows(values_only=True)\n"
            " head=[str(h) for h in next(it)]\n rows=[dict(zip(head,r)) for r in it]\n wb.close()\n"
            " best=min(best,time.perf_counter()-t)\nprint(best)",
            xlsx.string()));
        report(fmt::format("xlsx {} rows x 10 columns", rows), ours, peer, "openpyxl read-only", 10);
    }
    stdfs::remove_all(dir);
    return 0;
}
