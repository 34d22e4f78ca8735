// JSON read and write throughput of a large workflow definition and of a
// large value map, side by side with Python's json module on the same text
// in the same run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "core/value_json.hpp"
#include "core/workflow/definition.hpp"

using namespace vantiro;
using Clock = std::chrono::steady_clock;

namespace {

std::string large_definition(int nodes) {
    core::WorkflowDefinition d;
    d.version = "1.0";
    for (int i = 0; i < nodes; ++i) {
        core::ValueMap config{{"operation", core::Value("concat")},
                              {"separator", core::Value(", ")},
                              {"limit", core::Value(i)},
                              {"ratio", core::Value(i * 0.25)},
                              {"tags", core::Value(core::ValueArray{core::Value("a"), core::Value("b\n")})}};
        d.nodes.push_back({"TextTransformNode", fmt::format("node_{}", i), std::move(config)});
        if (i > 0) d.connections.push_back({fmt::format("node_{}", i - 1), "result", fmt::format("node_{}", i), "text"});
    }
    return core::WorkflowDefinition::serialize(d);
}

std::string large_map(int entries) {
    core::ValueMap m;
    for (int i = 0; i < entries; ++i) {
        core::ValueMap inner{{"id", core::Value(i)}, {"name", core::Value(fmt::format("item {}", i))},
                             {"score", core::Value(i / 7.0)}, {"ok", core::Value(i % 2 == 0)}};
        m.insert_or_assign(fmt::format("key_{:06}", i), core::Value(std::move(inner)));
    }
    return base::json::to_json(m);
}

template <class F>
double seconds_per_op(F&& f) {
    int reps = 0;
    auto start = Clock::now();
    double elapsed = 0;
    do {
        f();
        ++reps;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < 0.5);
    return elapsed / reps;
}

// Times json.loads and json.dumps on the file with the given interpreter.
bool python_times(const std::string& python, const std::string& path, double& loads, double& dumps) {
    std::string cmd = python +
                      " -c \"import json,sys,time\n"
                      "t=open(sys.argv[1]).read()\n"
                      "def run(f):\n"
                      "  n=0;s=time.perf_counter()\n"
                      "  while True:\n"
                      "    f();n+=1;e=time.perf_counter()-s\n"
                      "    if e>0.5: return e/n\n"
                      "o=json.loads(t)\n"
                      "print(run(lambda: json.loads(t)), run(lambda: json.dumps(o,separators=(',',':'))))\" " +
                      path;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return false;
    int n = std::fscanf(p, "%lf %lf", &loads, &dumps);
    return pclose(p) == 0 && n == 2;
}

template <class T>
void report(const char* name, const std::string& text, const std::string& python) {
    auto parsed = base::json::from_json<T>(text);
    if (!parsed) {
        fmt::print("{}: read failed: {}\n", name, parsed.error().to_string());
        std::exit(1);
    }
    double read = seconds_per_op([&] { auto r = base::json::from_json<T>(text); (void)r; });
    double write = seconds_per_op([&] { auto s = base::json::to_json(*parsed); (void)s; });
    double mb = text.size() / 1e6;
    fmt::print("{:<22} {:>7.2f} MB  read {:>8.1f} MB/s  write {:>8.1f} MB/s\n", name, mb, mb / read, mb / write);

    std::string path = fmt::format("/tmp/vantiro_bench_{}.json", name);
    std::ofstream(path) << text;
    double loads = 0, dumps = 0;
    if (python_times(python, path, loads, dumps)) {
        fmt::print("{:<22} python json: loads {:>8.1f} MB/s  dumps {:>8.1f} MB/s  ratio read {:.1f}x, write {:.1f}x\n",
                   "", mb / loads, mb / dumps, loads / read, dumps / write);
    } else {
        fmt::print("{:<22} (python json comparison unavailable)\n", "");
    }
    std::remove(path.c_str());
}

}  // namespace

int main() {
    const char* env = std::getenv("VANTIRO_BENCH_PYTHON");
    std::string python = env ? env : "/usr/bin/python3";
    fmt::print("JSON throughput (vantiro vs Python json, same text, same run)\n");
    report<core::WorkflowDefinition>("definition_20k_nodes", large_definition(20000), python);
    report<core::ValueMap>("value_map_100k", large_map(100000), python);
    return 0;
}
