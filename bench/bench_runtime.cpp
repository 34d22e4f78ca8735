// Engine overhead per node of the workflow runtime: a 1,000-node chain and a
// 1,000-node single level of no-op nodes, against a pure-Python asyncio runner
// of the same shapes (bench/asyncio_runner.py, run with /usr/bin/python3).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/async/block_on.hpp"
#include "base/async/runtime.hpp"
#include "core/runtime/runtime.hpp"
#include "core/workflow/builder.hpp"

namespace {

using namespace vantiro;

// Times whole runs of a workflow whose nodes merely hand their inputs back, so nearly all the
// measured time is the engine's own, and divides it by the node count. Each requested shape is
// built once and run repeatedly on one shared engine, and the asyncio script is started only after
// those measurements have finished. The command line has to be parsed first, because the measuring
// loop reads its round count from a global.
constexpr int kNodes = 1000;
// Best of this many runs per shape; `bench_runtime --rounds N` changes it and
// `--engine-only` skips the asyncio peer (for instruction counts of a reduced
// run under a profiler), and `--shape chain|level` measures one shape only.
int g_rounds = 20;

class NoOpNode final : public core::Node {
public:
    std::string_view type_name() const override { return "NoOp"; }
    const std::vector<core::ParamDef>& input_params() const override { return none_; }
    const std::vector<core::ParamDef>& output_params() const override { return none_; }
    core::NodeTask execute(core::ValueMap inputs, const core::ExecutionContext&) const override {
        // The inputs arrive by value and belong to the coroutine, so they can be moved straight
        // into the result. The input "v" therefore leaves as the output "v", the name the chain's
        // connections use at both ends.
        co_return core::NodeResult(std::move(inputs));
    }
    // Like the built-in compute nodes, it never waits.
    bool may_wait() const noexcept override { return false; }

private:
    // Both parameter getters return a reference to this one empty list, so it must live as long as
    // the node.
    std::vector<core::ParamDef> none_;
};

class NoOpFactory final : public core::NodeFactory {
public:
    // This spelling has to stay the same as the one in NoOpNode::type_name and in make_workflow's
    // add_node calls.
    NoOpFactory() { metadata_.type_name = "NoOp"; }
    core::CreateResult create(core::ValueMap) const override { return core::NodePtr(std::make_unique<NoOpNode>()); }
    const core::NodeMetadata& metadata() const override { return metadata_; }

private:
    core::NodeMetadata metadata_;
};

// Adds nodes n0 to n999, then links them only for a chain. Without connections no node depends on
// another, which puts them all on a single level. A build failure ends the process, so callers
// need not check the result.
std::shared_ptr<const core::Workflow> make_workflow(const core::NodeRegistry& registry, bool chain) {
    core::WorkflowBuilder b;
    for (int i = 0; i < kNodes; ++i) b.add_node("NoOp", "n" + std::to_string(i));
    if (chain) {
        // Stopping at i + 1 < kNodes makes n998 to n999 the last of 999 connections; one step more
        // would name a node that was never added.
        for (int i = 0; i + 1 < kNodes; ++i) b.connect("n" + std::to_string(i), "v", "n" + std::to_string(i + 1), "v");
    }
    // Building consumes the builder, so b must not be used after this.
    auto wf = std::move(b).build(registry);
    if (!wf) {
        std::fprintf(stderr, "build failed: %s\n", wf.error().to_string().c_str());
        std::exit(1);
    }
    return *wf;
}

// Best of g_rounds runs, in microseconds per node.
double measure(async::Runtime& rt, core::Runtime& engine, const std::shared_ptr<const core::Workflow>& wf) {
    double best = 1e300;
    for (int round = 0; round < g_rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        auto result = async::block_on(rt, engine.execute(wf, {}));
        // The clock is read before the result is checked or destroyed, which keeps both out of the
        // time. A run of 500 microseconds counts as 0.5 per node.
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (!result) {
            std::fprintf(stderr, "run failed: %s\n", result.error().to_string().c_str());
            std::exit(1);
        }
        best = std::min(best, std::chrono::duration<double, std::micro>(elapsed).count() / kNodes);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    bool engine_only = false;
    bool run_chain = true;
    bool run_level = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--engine-only") {
            engine_only = true;
        } else if (arg == "--shape" && i + 1 < argc) {
            const std::string shape = argv[++i];
            run_chain = shape == "chain";
            run_level = shape == "level";
        } else if (arg == "--rounds" && i + 1 < argc) {
            // Zero, negative or non-numeric text becomes one round; with none, measure would
            // return its 1e300 starting value.
            g_rounds = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: bench_runtime [--rounds N] [--engine-only] [--shape chain|level]\n");
            return 2;
        }
    }
    auto registry = std::make_shared<core::NodeRegistry>();
    (void)registry->register_factory(std::make_unique<NoOpFactory>());
    auto rt = async::Runtime::create({async::RuntimeFlavor::MultiThread, 1});
    if (!rt) return 1;
    auto engine = core::Runtime::create(core::RuntimeConfig{}, registry);

    // The workflow is built as an argument, before measure starts its clock. A shape that was not
    // requested stays at 0.0.
    const double chain = run_chain ? measure(**rt, *engine, make_workflow(*registry, true)) : 0.0;
    const double level = run_level ? measure(**rt, *engine, make_workflow(*registry, false)) : 0.0;

    double py_chain = 0;
    double py_level = 0;
    const auto script = std::filesystem::path(VANTIRO_SOURCE_DIR) / "bench" / "asyncio_runner.py";
    // The quotes keep a source path containing spaces as one argument when popen passes the
    // command to the shell.
    const std::string command = "/usr/bin/python3 '" + script.string() + "'";
    // With --engine-only the pointer is null, so the block is skipped and both peer times stay 0.
    if (FILE* pipe = engine_only ? nullptr : popen(command.c_str(), "r")) {
        char name[16];
        double value = 0;
        // Reads pairs such as "chain 20.0" in either order until the output ends or stops
        // matching. The width of 15 leaves room for the terminator in name.
        while (std::fscanf(pipe, "%15s %lf", name, &value) == 2) {
            if (std::string(name) == "chain") py_chain = value;
            if (std::string(name) == "level") py_level = value;
        }
        pclose(pipe);
    }
    std::printf("%-28s %12s %12s %8s\n", "shape (1,000 no-op nodes)", "engine us/n", "asyncio us/n", "ratio");
    auto row = [](const char* shape, double engine_us, double py_us) {
        // The ratio is peer over engine, so 0.5 against 20 microseconds prints 40.0x; the test
        // avoids dividing by zero for a shape that was skipped.
        std::printf("%-28s %12.3f %12.3f %7.1fx\n", shape, engine_us, py_us, engine_us > 0 ? py_us / engine_us : 0.0);
    };
    row("chain", chain, py_chain);
    row("single level", level, py_level);
    (*rt)->shutdown();
    return 0;
}
