// LogProcessorNode over 1,000,000 combined access-log lines with one filter
// (status greater than 299) and two extracted fields (path, status), against
// the same work in Python (`re` and dicts, bench/log_processor.py --peer) on
// the same lines in the same run. Times are wall-clock seconds, best of
// three rounds each; each round's output is released outside the timed
// span. The ratio is the peer's time over ours (above 1: we are faster).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "base/async/block_on.hpp"
#include "base/async/runtime.hpp"
#include "core/node_api/execution_context.hpp"
#include "nodes/monitoring/monitoring_nodes.hpp"

using namespace vantiro;
namespace stdfs = std::filesystem;

namespace {

// Generates one set of synthetic access-log lines and gives it to both contenders: to the node as
// an in-memory array, to the Python script as a temporary file. The file has to be complete before
// the script starts and is removed once its pipe is closed. Both sides also report how many lines
// they kept, since a time ratio means little if the two filters disagree.
constexpr int kLines = 1'000'000;
constexpr double kAim = 5.0;

const char* python() {
    const char* env = std::getenv("VANTIRO_BENCH_PYTHON");
    return env != nullptr ? env : "/usr/bin/python3";
}

// Lines of the shape bench/log_processor.py makes.
std::vector<std::string> make_lines(int n) {
    // The fixed seed makes repeated runs of one build use the same lines, so their times can be
    // compared.
    std::mt19937_64 rnd(11);
    // Drawn uniformly by index, so repeating 200 gives it more weight. Five of the ten entries
    // exceed 299, so the filter keeps about half the lines, roughly 500,000 of 1,000,000.
    const int statuses[] = {200, 200, 200, 201, 204, 301, 304, 404, 500, 503};
    std::vector<std::string> lines;
    lines.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        // About one line in twenty carries "-" instead of a byte count, so the parsers also meet a
        // size that is not a number.
        const std::string size = rnd() % 20 == 0 ? std::string("-") : std::to_string(rnd() % 100000);
        lines.push_back(fmt::format(R"(10.{}.{}.{} - user{} [10/Oct/2024:13:{:02}:{:02} +0000] "{} /api/v1/items/{} HTTP/1.1" {} {} "-" "bench/1.0")",
                                    rnd() % 256, rnd() % 256, rnd() % 256, i % 50, i % 60, i % 60,
                                    rnd() % 2 ? "GET" : "POST", rnd() % 200, statuses[rnd() % 10], size));
    }
    return lines;
}

}  // namespace

int main() {
    auto rt = async::Runtime::create({});
    if (!rt) return 1;
    const core::ExecutionContext ctx;
    const std::vector<std::string> lines = make_lines(kLines);
    const stdfs::path file = stdfs::temp_directory_path() / fmt::format("vantiro_bench_logs_{}.txt", ::getpid());
    {
        // The inner block destroys the stream, which flushes and closes the file before the peer
        // reads it.
        std::ofstream out(file, std::ios::binary);
        for (const std::string& line : lines) out << line << '\n';
    }
    core::ValueArray values;
    values.reserve(lines.size());
    for (const std::string& line : lines) values.emplace_back(line);
    const core::Value log_lines(std::move(values));
    core::ValueArray filters{core::Value(core::ValueMap{{"field", core::Value("status")},
                                                        {"operator", core::Value("gt")},
                                                        {"value", core::Value(std::int64_t{299})}})};
    const core::Value filter_list(std::move(filters));
    const core::Value fields(core::ValueArray{core::Value("path"), core::Value("status")});

    auto node = *nodes::monitoring::make_log_processor_factory()->create({});
    double ours = 1e300;
    std::int64_t kept = -1;
    for (int round = 0; round < 3; ++round) {
        // The map is moved into execute, so each round needs a new one; building it before t0
        // keeps that cost out of the measurement.
        core::ValueMap in{{"log_lines", log_lines}, {"format", core::Value("nginx")}, {"filters", filter_list},
                          {"fields_to_extract", fields}};
        const auto t0 = std::chrono::steady_clock::now();
        auto out = async::block_on(**rt, node->execute(std::move(in), ctx));
        ours = std::min(ours, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (!out) {
            fmt::print("LogProcessorNode failed: {}\n", out.error().to_string());
            return 1;
        }
        kept = out->find("matched_count")->as_int();
    }

    // A negative time marks a peer without a result; the report then prints 0.00 for its rate and
    // ratio instead of dividing by it.
    double peer = -1;
    std::int64_t peer_kept = -1;
    const std::string cmd =
        fmt::format("{} {}/bench/log_processor.py --peer {}", python(), VANTIRO_SOURCE_DIR, file.string());
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        long long n = -1;
        // The script must print seconds, then the kept count, as in "2.5 500000"; anything less
        // than both discards the time.
        if (std::fscanf(p, "%lf %lld", &peer, &n) != 2) peer = -1;
        peer_kept = n;
        ::pclose(p);
    }
    stdfs::remove(file);
    // Lines in millions, here 1.0, so a best time of 0.25 s prints as 4.00 M lines/s.
    const double m = kLines / 1e6;
    fmt::print("LogProcessorNode, {} access-log lines, {} kept: vantiro {:.3f} s ({:.2f} M lines/s), "
               "Python re+dicts {:.3f} s ({:.2f} M lines/s), ratio {:.2f}x (aim {}x){}\n",
               kLines, kept, ours, m / ours, peer, peer > 0 ? m / peer : 0.0, peer > 0 ? peer / ours : 0.0, kAim,
               peer_kept == kept ? "" : fmt::format(" -- the peer kept {} lines", peer_kept));
    return 0;
}
