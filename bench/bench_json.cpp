// JSON read and write throughput on a few texts, our reader and writer side
// by side with RapidJSON's DOM, simdjson's DOM and Python's
// json module on the same text in the same run. The ratio column is ours
// over RapidJSON's (above 1: faster).
//
// Reads: into the text's record type (where it has one) and into a Value
// (both built from simdjson's tape of the whole text), and into a JsonValue,
// each including the tree's destruction. RapidJSON parses
// with its default flags into its own Document (pooled allocation, no UTF-8
// validation), the strongest form of the peer; ours validates UTF-8 and
// keeps full float precision. simdjson parses into its reused parser's tape
// from a padded copy of the text made once, outside the timing.
//
// The machine may be shared: times are thread CPU time, and every contender
// is measured in several interleaved rounds keeping its best, so that a
// burst of load does not fall on one side only.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <time.h>
#include <unistd.h>

#include <fmt/format.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#if defined(VANTIRO_HAVE_SIMDJSON)
#include <simdjson.h>
#endif

#include "core/value_json.hpp"
#include "core/workflow/definition.hpp"

using namespace vantiro;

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

// Event records as a service logs them: text with escapes and non-ASCII
// letters, nested arrays of numbers, pretty-printed with indentation.
std::string event_log(int events) {
    std::string out = "[\n";
    for (int i = 0; i < events; ++i) {
        if (i > 0) out += ",\n";
        fmt::format_to(std::back_inserter(out),
                       "  {{\n    \"event\": \"order.{}\",\n    \"at\": {},\n"
                       "    \"message\": \"Bestellung f\\u00fcr \\\"K\\u00f6ln\\\" \xc3\xbc\xc3\xa9 #{}\\n\",\n"
                       "    \"amounts\": [{}, {}.5, -{}, 1e{}],\n    \"meta\": {{\"retry\": {}, \"tag\": null}}\n  }}",
                       i % 13, 1700000000000LL + i, i, i, i, i * 3, i % 300, i % 2 ? "true" : "false");
    }
    out += "\n]\n";
    return out;
}

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

template <class F>
double seconds_per_op(F&& f) {
    int reps = 0;
    const double start = cpu_seconds();
    double elapsed = 0;
    do {
        f();
        ++reps;
        elapsed = cpu_seconds() - start;
    } while (elapsed < 0.2);
    return elapsed / reps;
}

// Times json.loads and json.dumps on the file with the given interpreter.
bool python_times(const std::string& python, const std::string& path, double& loads, double& dumps) {
    std::string cmd = python +
                      " -c \"import json,sys,time\n"
                      "t=open(sys.argv[1]).read()\n"
                      "def run(f):\n"
                      "  n=0;s=time.thread_time()\n"
                      "  while True:\n"
                      "    f();n+=1;e=time.thread_time()-s\n"
                      "    if e>0.2: return e/n\n"
                      "o=json.loads(t)\n"
                      "l=min(run(lambda: json.loads(t)) for _ in range(3))\n"
                      "d=min(run(lambda: json.dumps(o,separators=(',',':'))) for _ in range(3))\n"
                      "print(l, d)\" " +
                      path;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return false;
    int n = std::fscanf(p, "%lf %lf", &loads, &dumps);
    return pclose(p) == 0 && n == 2;
}

struct Contender {
    const char* label;
    std::function<void()> run;
    double best = 1e300;
};

// Every contender once per round, each keeping its best time.
void measure(std::vector<Contender>& contenders) {
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
        for (auto& c : contenders) c.best = std::min(c.best, seconds_per_op(c.run));
    }
}

void line(const char* what, double mb, double secs, double peer_secs) {
    fmt::print("  {:<28} {:>9.1f} MB/s  {:>6.2f}x\n", what, mb / secs, peer_secs / secs);
}

template <class T>
std::function<void()> reader_of(const char* name, const std::string& text) {
    auto parsed = base::json::from_json<T>(text);
    if (!parsed) {
        fmt::print("{}: read failed: {}\n", name, parsed.error().to_string());
        std::exit(1);
    }
    return [&text] { auto r = base::json::from_json<T>(text); (void)r; };
}

template <class T>
std::function<void()> writer_of(const std::string& text) {
    auto parsed = std::make_shared<T>(*base::json::from_json<T>(text));
    return [parsed] { auto s = base::json::to_json(*parsed); (void)s; };
}

// `Record`: the text's record type, or void when it has none.
template <class Record>
void report(const char* name, const std::string& text, const std::string& python) {
    const double mb = text.size() / 1e6;
    fmt::print("{} ({:.2f} MB)                     throughput  vs RapidJSON\n", name, mb);

    auto doc = std::make_shared<rapidjson::Document>();
    doc->Parse(text.data(), text.size());
    std::vector<Contender> reads;
    reads.push_back({"read  RapidJSON DOM", [&text] {
                         rapidjson::Document d;
                         d.Parse(text.data(), text.size());
                         if (d.HasParseError()) std::abort();
                     }});
#if defined(VANTIRO_HAVE_SIMDJSON)
    auto simd_parser = std::make_shared<simdjson::dom::parser>();
    auto simd_text = std::make_shared<simdjson::padded_string>(text);
    reads.push_back({"read  simdjson DOM", [simd_parser, simd_text] {
                         auto doc = simd_parser->parse(*simd_text);
                         if (doc.error()) std::abort();
                     }});
#endif
    if constexpr (!std::is_void_v<Record>) reads.push_back({"read  vantiro record", reader_of<Record>(name, text)});
    reads.push_back({"read  vantiro Value", reader_of<core::Value>(name, text)});
    reads.push_back({"read  vantiro JsonValue", reader_of<base::json::JsonValue>(name, text)});
    std::vector<Contender> writes;
    writes.push_back({"write RapidJSON Writer", [doc] {
                          rapidjson::StringBuffer buf;
                          rapidjson::Writer<rapidjson::StringBuffer> w(buf);
                          doc->Accept(w);
                      }});
    if constexpr (!std::is_void_v<Record>) writes.push_back({"write vantiro record", writer_of<Record>(text)});
    writes.push_back({"write vantiro Value", writer_of<core::Value>(text)});
    measure(reads);
    measure(writes);

    std::string path = fmt::format("/tmp/vantiro_bench_{}_{}.json", name, getpid());
    std::ofstream(path) << text;
    double loads = 0, dumps = 0;
    bool have_python = python_times(python, path, loads, dumps);
    std::remove(path.c_str());

    for (const auto& c : reads) line(c.label, mb, c.best, reads.front().best);
    if (have_python) line("read  python json.loads", mb, loads, reads.front().best);
    for (const auto& c : writes) line(c.label, mb, c.best, writes.front().best);
    if (have_python) {
        line("write python json.dumps", mb, dumps, writes.front().best);
    } else {
        fmt::print("  (python json comparison unavailable)\n");
    }
}

}  // namespace

int main() {
    const char* env = std::getenv("VANTIRO_BENCH_PYTHON");
    std::string python = env ? env : "/usr/bin/python3";
    fmt::print("JSON throughput: vantiro, RapidJSON and Python json on the same text in the same run\n");
    fmt::print("(Value payloads from {})\n", core::value_memory_is_mimalloc() ? "mimalloc" : "::operator new");
    report<core::WorkflowDefinition>("definition_20k_nodes", large_definition(20000), python);
    report<core::ValueMap>("value_map_100k", large_map(100000), python);
    report<void>("event_log_50k", event_log(50000), python);
    return 0;
}
