// The batch processor node over 1,000,000 items at concurrency 16 (batches of
// 100, the node's default), its execute alone on a runtime, against the same
// work in plain asyncio (bench/batch_processor_asyncio.py under
// /usr/bin/python3) in the same run. `bench_batch_processor --items N
// --rounds R --engine-only` changes the size, the rounds, or skips the peer.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/async/block_on.hpp"
#include "base/async/runtime.hpp"
#include "core/node_api/execution_context.hpp"
#include "nodes/enterprise/enterprise_nodes.hpp"

namespace {

using namespace vantiro;

// Both constants go into the node's configuration and onto the Python command line, so the two
// sides divide the work alike. The 16 in the printed heading is plain text and has to be changed
// along with this value.
constexpr int kConcurrency = 16;
constexpr int kBatchSize = 100;

}  // namespace

int main(int argc, char** argv) {
    long items = 1'000'000;
    int rounds = 3;
    bool engine_only = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option given last without its value fails this test and falls through to the usage
        // message with exit code 2.
        if (arg == "--items" && i + 1 < argc) {
            // `atol` yields 0 for text that is not a number, so the lower bound turns such input,
            // zero and negatives into 1.
            items = std::max(1L, std::atol(argv[++i]));
        } else if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--engine-only") {
            engine_only = true;
        } else {
            std::fprintf(stderr, "usage: bench_batch_processor [--items N] [--rounds R] [--engine-only]\n");
            return 2;
        }
    }
    auto rt = async::Runtime::create({async::RuntimeFlavor::MultiThread, 1});
    if (!rt) return 1;
    core::ValueMap config;
    config.insert_or_assign("concurrency", core::Value(kConcurrency));
    config.insert_or_assign("batch_size", core::Value(kBatchSize));
    auto node = nodes::enterprise::make_batch_processor_factory()->create(std::move(config));
    if (!node) return 1;
    core::ValueArray list;
    list.reserve(static_cast<std::size_t>(items));
    for (long i = 0; i < items; ++i) list.emplace_back(static_cast<std::int64_t>(i));

    // Replaced by the first round, which always happens because `rounds` is at least 1.
    double best = 1e300;
    std::int64_t processed = 0;
    for (int round = 0; round < rounds; ++round) {
        core::ValueMap in;
        // The input map is moved into `execute`, so each round builds a new one from `list`. This
        // happens before the clock starts and is not part of the result.
        in.insert_or_assign("items", core::Value(list));
        const auto start = std::chrono::steady_clock::now();
        auto out = async::block_on(**rt, (*node)->execute(std::move(in), core::ExecutionContext{}));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!out) {
            std::fprintf(stderr, "batch failed: %s\n", out.error().to_string().c_str());
            return 1;
        }
        // Every round gets the same list, so the count from the last round can be divided by the
        // time of the fastest.
        processed = out->find("processed")->as_int();
        best = std::min(best, seconds);
    }

    double py_seconds = 0;
    long py_processed = 0;
    const auto script = std::filesystem::path(VANTIRO_SOURCE_DIR) / "bench" / "batch_processor_asyncio.py";
    // The script path is quoted for the shell, so spaces in it are harmless. The arguments are
    // positional: items, concurrency, batch size, rounds.
    const std::string command = "/usr/bin/python3 '" + script.string() + "' " + std::to_string(items) + " " +
                                std::to_string(kConcurrency) + " " + std::to_string(kBatchSize) + " " +
                                std::to_string(rounds);
    // With `--engine-only` the pipe is null and the block is skipped; a failed `popen` takes the
    // same path and leaves both Python figures at 0.
    if (FILE* pipe = engine_only ? nullptr : popen(command.c_str(), "r")) {
        char name[16];
        double value = 0;
        // The width 15 leaves room for the terminating zero in `name`. Reading stops at the first
        // input that is not a word followed by a number.
        while (std::fscanf(pipe, "%15s %lf", name, &value) == 2) {
            if (std::string(name) == "seconds") py_seconds = value;
            if (std::string(name) == "processed") py_processed = static_cast<long>(value);
        }
        pclose(pipe);
    }
    std::printf("%-40s %12s %12s %12s\n", "batch processor (concurrency 16)", "items", "seconds", "items/s");
    std::printf("%-40s %12lld %12.3f %12.0f\n", "BatchProcessorNode", static_cast<long long>(processed), best,
                static_cast<double>(processed) / best);
    if (!engine_only) {
        std::printf("%-40s %12ld %12.3f %12.0f\n", "asyncio semaphore + gather", py_processed, py_seconds,
                    py_seconds > 0 ? static_cast<double>(py_processed) / py_seconds : 0.0);
        // Above 1 the node is faster: 3 s for asyncio against 1.5 s for the node prints 2.0x.
        // Without a Python result it prints 0.0x.
        std::printf("ratio (asyncio seconds / node seconds): %.1fx\n", best > 0 ? py_seconds / best : 0.0);
    }
    (*rt)->shutdown();
    return 0;
}
