// The generated workflow nodes against the express calls they make, on a
// SQLite file, one caller, each figure the best of a few alternating rounds:
// - a workflow of a Create node then a Read node (the created key wired to
//   the read) run by the runtime, against express create plus read by key;
// - the BulkCreate node with 10,000 items against express bulk_create.
// The difference is the node layer: the run, its inputs, tenant resolution
// and the outputs.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/async/block_on.hpp"
#include "base/async/runtime.hpp"
#include "core/node_api/execution_context.hpp"
#include "core/runtime/runtime.hpp"
#include "core/workflow/builder.hpp"
#include "core/workflow/definition.hpp"
#include "tarnwell/express/express.hpp"
#include "tarnwell/nodes/model_nodes.hpp"
#include "tarnwell_bench_support.hpp"

namespace {

using namespace vantiro;
using namespace vantiro::tarnwell;
using Clock = std::chrono::steady_clock;

// A create and the read that follows it count as one op, so a round of 2000 ops writes 2000 rows
// and reads each of them back once.
constexpr int kOps = 2000;
constexpr int kBulk = 10000;
constexpr int kRounds = 3;

// Never returns, so code after a failed check can use its result without testing again. It is also
// handed to the express round as its failure handler.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_tarnwell_nodes: %s\n", what.c_str());
    std::exit(1);
}

// The duration is in floating-point seconds, so the division isn't an integer one: 10000 rows in
// 0.5 s give 20000 per second.
double per_sec(int n, Clock::time_point start) { return n / std::chrono::duration<double>(Clock::now() - start).count(); }

boost::asio::awaitable<double> workflow_round(core::Runtime& runtime, std::shared_ptr<const core::Workflow> workflow) {
    const auto start = Clock::now();
    for (int i = 0; i < kOps; ++i) {
        // Empty on purpose: the title and score come from the create node's config in the
        // definition, and the read gets its id through the connection.
        core::ValueMap inputs;
        auto result = co_await runtime.execute(workflow, std::move(inputs));
        if (!result) die(result.error().to_string());
    }
    co_return per_sec(kOps, start);
}

// The two nodes called directly, without a workflow run around them: the
// node layer's own cost.
boost::asio::awaitable<double> nodes_round(const core::Node& create, const core::Node& read) {
    // One context serves every call of the round and is made before the clock starts, so its
    // construction isn't in the figure.
    core::ExecutionContext ctx;
    const auto start = Clock::now();
    for (int i = 0; i < kOps; ++i) {
        core::ValueMap inputs;
        // The same title and score as in the workflow's config, so both rounds write the same
        // values and differ just in how the nodes are driven.
        inputs.insert_or_assign("title", core::Value("a note"));
        inputs.insert_or_assign("score", core::Value(1.5));
        auto created = co_await create.execute(std::move(inputs), ctx);
        if (!created) die(created.error().to_string());
        core::ValueMap key;
        // Does by hand what the workflow's connection does: the id output of the create becomes
        // the id input of the read.
        key.insert_or_assign("id", *created->find("id"));
        auto found = co_await read.execute(std::move(key), ctx);
        if (!found) die(found.error().to_string());
    }
    co_return per_sec(kOps, start);
}

std::vector<core::ValueMap> bulk_items() {
    std::vector<core::ValueMap> items;
    items.reserve(kBulk);
    for (int i = 0; i < kBulk; ++i) items.push_back({{"title", "bulk"}, {"score", static_cast<double>(i)}});
    return items;
}

boost::asio::awaitable<double> express_bulk_round(TarnWellExpress& express) {
    // Built before the clock starts, so the cost of making 10,000 maps stays out of the rate; the
    // node round does the same.
    auto items = bulk_items();
    const auto start = Clock::now();
    auto created = co_await express.bulk_create("Note", std::move(items));
    // The rate is worked out from kBulk and not from the result, so a short count has to stop the
    // run.
    if (!created || created->size() != kBulk) die("express bulk_create");
    co_return per_sec(kBulk, start);
}

boost::asio::awaitable<double> node_bulk_round(const core::Node& node) {
    core::ValueArray items;
    // The node takes its items as one array value, so each map is wrapped in a Value first, by
    // move and outside the timed part.
    for (auto& item : bulk_items()) items.emplace_back(std::move(item));
    core::ValueMap inputs{{"items", core::Value(std::move(items))}};
    core::ExecutionContext ctx;
    const auto start = Clock::now();
    auto out = co_await node.execute(std::move(inputs), ctx);
    if (!out || out->find("created_count")->as_int() != kBulk) die("BulkCreate node");
    co_return per_sec(kBulk, start);
}

}  // namespace

int main() {
    // The process id in the name keeps two runs at the same time out of each other's database.
    const auto dir = std::filesystem::temp_directory_path() / ("vantiro-bench-nodes-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    async::RuntimeOptions options;
    options.worker_threads = 2;
    auto rt = async::Runtime::create(options);
    if (!rt) die("runtime");
    TarnWellConfig config;
    config.database_url = "sqlite:" + (dir / "bench.db").string() + "?mode=rwc";
    // One connection is enough, since main waits for each round to end before it starts the next.
    config.pool_size = PoolSize::fixed(1);
    config.test_mode = true;
    auto engine = async::block_on(**rt, TarnWell::open(config));
    if (!engine) die(engine.error().to_string());
    auto express = TarnWellExpress::over(*engine);
    // The model has to be registered before the tables are created and the nodes generated, as
    // both steps work from the express object's models.
    if (!express->register_model(bench::note_model("bench_node_notes"))) die("register");
    if (auto t = async::block_on(**rt, express->create_tables()); !t) die(t.error().to_string());
    auto registry = std::make_shared<core::NodeRegistry>();
    // The count is per model, not per node type: one model gives 1, though CreateNote, ReadNote
    // and BulkCreateNote are all looked up in the registry below.
    if (register_nodes(*registry, express) != 1) die("register nodes");

    auto definition = core::WorkflowDefinition::deserialize(R"({
        "version": "1.0",
        "nodes": [
            {"type_name": "CreateNote", "node_id": "create", "config": {"title": "a note", "score": 1.5}},
            {"type_name": "ReadNote", "node_id": "read", "config": {}}
        ],
        "connections": [{"source_node": "create", "source_output": "id", "target_node": "read", "target_input": "id"}],
        "enable_cycles": false
    })");
    if (!definition) die("workflow definition");
    // Building needs the filled registry, because the definition names its nodes by type. It
    // happens once, so the rounds time runs and not builds.
    auto workflow = core::WorkflowBuilder::from_definition(*definition).build(*registry);
    if (!workflow) die(workflow.error().to_string());
    auto runtime = core::Runtime::create(core::RuntimeConfig{}, registry);

    // No config here, unlike in the workflow: nodes_round passes the title, score and id as inputs
    // on each call.
    auto create = registry->create("CreateNote", {});
    auto read = registry->create("ReadNote", {});
    if (!create || !read) die("Create and Read nodes");
    // These hold rates, where higher is better, so starting at 0 and taking the maximum keeps the
    // best round.
    double nodes = 0, bare = 0, direct = 0;
    for (int round = 0; round < kRounds; ++round) {
        nodes = std::max(nodes, async::block_on(**rt, workflow_round(*runtime, *workflow)));
        bare = std::max(bare, async::block_on(**rt, nodes_round(**create, **read)));
        direct = std::max(direct, async::block_on(**rt, bench::express_create_read_round(*express, kOps, die)));
    }
    std::printf("%-34s %12s %12s %10s\n", "generated nodes (SQLite file)", "ours op/s", "express op/s", "us/op more");
    // 1e6 over a rate is microseconds per op, so the last column is the added time per pair: 5000
    // against 8000 op/s is 200 - 125 = 75 us.
    std::printf("%-34s %12.0f %12.0f %10.1f\n", "Create then Read workflow", nodes, direct,
                1e6 / nodes - 1e6 / direct);
    std::printf("%-34s %12.0f %12.0f %10.1f\n", "Create then Read nodes, no run", bare, direct,
                1e6 / bare - 1e6 / direct);

    auto bulk = registry->create("BulkCreateNote", {});
    if (!bulk) die("BulkCreate node");
    double node_rows = 0, express_rows = 0;
    for (int round = 0; round < kRounds; ++round) {
        node_rows = std::max(node_rows, async::block_on(**rt, node_bulk_round(**bulk)));
        express_rows = std::max(express_rows, async::block_on(**rt, express_bulk_round(*express)));
    }
    std::printf("%-34s %12s %12s %10s\n", "bulk of 10,000 rows", "node rows/s", "express rows/s", "ratio");
    // Express over node, so above 1 means the node is slower: 100000 against 80000 rows/s prints
    // 1.25x.
    std::printf("%-34s %12.0f %12.0f %9.2fx\n", "BulkCreate node vs bulk_create", node_rows, express_rows,
                express_rows / node_rows);

    // The engine is closed before the directory goes, so the database file is no longer in use
    // when it is deleted.
    async::block_on(**rt, express->close());
    std::filesystem::remove_all(dir);
    return 0;
}
