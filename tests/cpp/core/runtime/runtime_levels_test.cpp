#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async/block_on.hpp"
#include "base/diag/capture.hpp"
#include "core/value_debug.hpp"
#include "core/runtime/runtime_support.hpp"

namespace {

using namespace vantiro;
using namespace vantiro::testing;

// ---------------------------------------------------------------------------
// Levels, the node bound, results

TEST(RuntimeLevels, NodeSemaphoreBoundsConcurrentNodesAcrossRuns) {
    core::RuntimeConfig config;
    config.max_concurrent_nodes = 2;
    Fixture f(config);
    auto wf = single_level(*f.registry, 5, mode("sleep", 3));
    auto both = [&]() -> asio::awaitable<std::pair<bool, bool>> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto [a, b] = co_await (f.runtime->execute(wf, {}) && f.runtime->execute(wf, {}));
        co_return std::pair<bool, bool>{a.has_value(), b.has_value()};
    };
    auto [a, b] = run_io(both());
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);
    EXPECT_EQ(f.probe->started.size(), 10u);
    EXPECT_EQ(f.probe->max_running.load(), 2);
}

TEST(RuntimeLevels, NodeDurationsComeInNodeIdOrderWhateverTheOrderNodesWereAdded) {
    Fixture f;
    core::WorkflowBuilder b;
    b.add_node("Echo", "c").add_node("Echo", "a2").add_node("Echo", "b").add_node("Echo", "a10");
    b.connect("b", "v", "a2", "v");
    auto r = f.run(build(std::move(b), *f.registry), ValueMap{{"v", 1}});
    ASSERT_TRUE(r) << r.error().to_string();
    std::vector<std::string> ids;
    for (const auto& [id, duration] : r->metadata.node_durations) {
        ids.push_back(id);
        EXPECT_GE(duration.count(), 0) << id;
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"a10", "a2", "b", "c"}));
}

TEST(RuntimeLevels, ChainRunsLevelByLevelAndReportsMetadata) {
    Fixture f;
    core::WorkflowBuilder b;
    b.add_node("Echo", "a").add_node("Echo", "b").add_node("Echo", "c");
    b.connect("a", "v", "b", "v").connect("b", "v", "c", "v");
    auto r = f.run(build(std::move(b), *f.registry), ValueMap{{"v", 7}});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(f.probe->started, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(*r->results.at("c").find("v"), Value(7));
    EXPECT_EQ(r->metadata.levels_executed, 3u);
    EXPECT_EQ(r->metadata.nodes_executed, 3u);
    EXPECT_EQ(r->metadata.node_durations.size(), 3u);
    base::Uuid id;
    EXPECT_TRUE(base::Uuid::parse(r->run_id, id));
    EXPECT_EQ(f.runtime->metrics()->workflows_completed(), 1u);
    EXPECT_EQ(f.runtime->metrics()->nodes_executed(), 3u);
    EXPECT_EQ(f.runtime->active_run_count(), 0u);
}

TEST(RuntimeLevels, FirstFailureInListOrderWinsAfterTheLevelFinishes) {
    Fixture f;
    core::WorkflowBuilder b;
    b.add_node("Echo", "slow", mode("sleep", 5)).add_node("Echo", "bad", mode("fail")).add_node("Echo", "bad2", mode("fail"));
    auto wf = build(std::move(b), *f.registry);
    std::string first_failing;
    for (auto n : wf->levels().at(0)) {
        if (wf->node(n).node_id != "slow") {
            first_failing = wf->node(n).node_id;
            break;
        }
    }
    auto r = f.run(wf);
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().get_if<RuntimeFailure::NodeFailed>(), nullptr);
    EXPECT_EQ(r.error().get_if<RuntimeFailure::NodeFailed>()->node_id, first_failing);
    EXPECT_EQ(f.runtime->metrics()->nodes_failed(), 2u);
    EXPECT_EQ(f.runtime->metrics()->nodes_executed(), 1u);  // the slow node still finished
}

TEST(RuntimeLevels, ConditionalSkipping) {
    // a (entry) feeds b only through an output it never produces; b feeds c;
    // d gets x from a's "x", which exists.
    struct Case {
        core::ConditionalExecution mode;
        std::vector<std::string> ran;
    };
    const Case cases[] = {
        {core::ConditionalExecution::SkipBranches, {"a", "d"}},
        {core::ConditionalExecution::EvaluateAll, {"a", "b", "c", "d"}},
    };
    for (const auto& c : cases) {
        core::RuntimeConfig config;
        config.conditional_execution = c.mode;
        config.reject_unknown_inputs = false;
        Fixture f(config);
        core::WorkflowBuilder b;
        b.add_node("Echo", "a").add_node("Needs", "b").add_node("Needs", "c").add_node("Needs", "d");
        b.connect("a", "absent", "b", "x").connect("b", "x", "c", "x").connect("a", "x", "d", "x");
        auto r = f.run(build(std::move(b), *f.registry), ValueMap{{"x", 1}});
        ASSERT_TRUE(r) << r.error().to_string();
        auto ran = f.probe->started;
        std::sort(ran.begin(), ran.end());
        EXPECT_EQ(ran, c.ran);
        EXPECT_EQ(r->results.size(), c.ran.size());
        EXPECT_EQ(r->metadata.levels_executed, 3u);
    }
}

TEST(RuntimeLevels, SkipRuleLooksForRequiredInputsInTheWholeInputMap) {
    // A required input counts as present whether it flows in or comes from
    // the node's configuration; only a connected node is ever skipped.
    struct Case {
        const char* name;
        bool fed;          // connected from an output that a produces
        bool configured;   // x in the node's configuration
        bool entry;        // no connection at all
        bool runs;
    };
    const Case cases[] = {
        {"fed", true, false, false, true},
        {"configured, feed absent", false, true, false, true},
        {"neither", false, false, false, false},
        {"entry without x", false, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::RuntimeConfig config;
        config.conditional_execution = core::ConditionalExecution::SkipBranches;
        config.reject_unknown_inputs = false;
        Fixture f(config);
        core::WorkflowBuilder b;
        b.add_node("Echo", "a");
        b.add_node("Needs", "n", c.configured ? ValueMap{{"x", 2}} : ValueMap{});
        if (!c.entry) b.connect("a", c.fed ? "x" : "absent", "n", "x");
        auto r = f.run(build(std::move(b), *f.registry), c.entry ? ValueMap{} : ValueMap{{"x", 1}});
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->results.contains("n"), c.runs);
    }
}

TEST(RuntimeLevels, CyclicWorkflowRunsEachNodeOnceWhenEnabled) {
    core::RuntimeConfig config;
    config.enable_cycles = true;
    Fixture f(config);
    core::WorkflowBuilder b;
    b.add_node("Echo", "a").add_node("Echo", "b").connect("a", "o", "b", "i").connect("b", "o", "a", "i");
    b.enable_cycles(true);
    auto r = f.run(build(std::move(b), *f.registry));
    ASSERT_TRUE(r) << r.error().to_string();
    auto ran = f.probe->started;
    std::sort(ran.begin(), ran.end());
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
}

TEST(RuntimeLevels, StrictInputCheckRefusesUnknownInputsOfConnectedNodesOnly) {
    Fixture f;
    // A configuration key is known when it is declared or connected, whether
    // or not the connection brings a value in this run ("via" is fed from an
    // output that src never produces); the unknown ones come in key order.
    struct Case {
        ValueMap config;
        std::vector<std::string> unknown;
    };
    const Case cases[] = {
        {ValueMap{{"zzz", 1}}, {"zzz"}},
        {ValueMap{{"zzz", 1}, {"via", 2}, {"a", 3}, {"b", 4}}, {"b", "zzz"}},
    };
    for (const auto& c : cases) {
        core::WorkflowBuilder b;
        b.add_node("Echo", "src").add_node("Strict", "s", c.config);
        b.connect("src", "a", "s", "a").connect("src", "absent", "s", "via");
        auto r = f.run(build(std::move(b), *f.registry), ValueMap{{"a", 1}});
        ASSERT_FALSE(r);
        const auto* err = r.error().node_error();
        ASSERT_NE(err, nullptr);
        const auto* unknown = err->get_if<core::NodeError::UnknownParameters>();
        ASSERT_NE(unknown, nullptr);
        EXPECT_EQ(unknown->node_type, "Strict");
        EXPECT_EQ(unknown->unknown, c.unknown);
        EXPECT_EQ(unknown->declared, std::vector<std::string>{"a"});
    }

    core::WorkflowBuilder entry;
    entry.add_node("Strict", "s");
    EXPECT_TRUE(f.run(build(std::move(entry), *f.registry), ValueMap{{"extra", 1}}));
}

// Notes the thread that ran it; holds its thread for "busy_us" when given.
class WhereNode final : public core::Node {
public:
    struct Seen {
        std::mutex mutex;
        std::vector<std::thread::id> threads;
    };
    explicit WhereNode(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
    std::string_view type_name() const override { return "Where"; }
    const std::vector<core::ParamDef>& input_params() const override { return none_; }
    const std::vector<core::ParamDef>& output_params() const override { return none_; }
    core::NodeTask execute(core::ValueMap inputs, const core::ExecutionContext&) const override {
        {
            std::lock_guard lock(seen_->mutex);
            seen_->threads.push_back(std::this_thread::get_id());
        }
        if (const Value* busy = inputs.find("busy_us")) {
            std::this_thread::sleep_for(std::chrono::microseconds(busy->as_int()));  // busy, never waiting
        }
        co_return core::NodeResult(std::move(inputs));
    }

private:
    std::shared_ptr<Seen> seen_;
    std::vector<core::ParamDef> none_;
};

class WhereFactory final : public core::NodeFactory {
public:
    explicit WhereFactory(std::shared_ptr<WhereNode::Seen> seen) : seen_(std::move(seen)) {
        metadata_.type_name = "Where";
    }
    core::CreateResult create(core::ValueMap) const override {
        return core::NodePtr(std::make_unique<WhereNode>(seen_));
    }
    const core::NodeMetadata& metadata() const override { return metadata_; }

private:
    core::NodeMetadata metadata_;
    std::shared_ptr<WhereNode::Seen> seen_;
};

// An engine over Where nodes, and an asynchronous runtime of two workers to
// await its runs on through block_on.
struct WhereRig {
    std::shared_ptr<WhereNode::Seen> seen = std::make_shared<WhereNode::Seen>();
    std::shared_ptr<core::NodeRegistry> registry = std::make_shared<core::NodeRegistry>();
    std::shared_ptr<core::Runtime> runtime;
    std::shared_ptr<async::Runtime> rt;

    WhereRig() {
        (void)registry->register_factory(std::make_unique<WhereFactory>(seen));
        runtime = core::Runtime::create({}, registry);
        async::RuntimeOptions options;
        options.worker_threads = 2;
        auto made = async::Runtime::create(options);
        if (!made) std::abort();
        rt = std::move(*made);
    }
    core::ExecuteResult run(std::shared_ptr<const core::Workflow> wf) {
        return async::block_on(*rt, runtime->execute(std::move(wf), ValueMap{{"v", 1}}));
    }
};

TEST(RuntimeLevels, RunWhoseNodesNeverWaitStaysOnTheCallingThread) {
    // Awaited through block_on from a thread of no runtime, a run whose nodes
    // never wait is the caller's own work: no runner is woken for any of its
    // nodes, one level or several, one node or many. The caller's budget is
    // short: a thread preempted (or slowed by a sanitizer) in the middle of a
    // run rightly hands the rest over, so one round of several must show it.
    WhereRig rig;
    core::WorkflowBuilder b;
    b.add_node("Where", "a").add_node("Where", "b").add_node("Where", "c").add_node("Where", "d");
    b.connect("a", "v", "b", "v").connect("a", "v", "c", "v");
    auto wf = build(std::move(b), *rig.registry);
    bool all_on_caller = false;
    for (int round = 0; round < 50 && !all_on_caller; ++round) {
        auto r = rig.run(wf);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->results.size(), 4u);
        std::lock_guard lock(rig.seen->mutex);
        ASSERT_EQ(rig.seen->threads.size(), 4u);
        all_on_caller = std::all_of(rig.seen->threads.begin(), rig.seen->threads.end(),
                                    [](const auto& id) { return id == std::this_thread::get_id(); });
        rig.seen->threads.clear();
    }
    EXPECT_TRUE(all_on_caller);
}

TEST(RuntimeLevels, LongRunThatNeverWaitsMovesToTheRuntimeOnceTheCallersBudgetIsSpent) {
    // The caller runs the first levels itself, then hands the rest over, so
    // that a waiting caller still notices its signals during a long run.
    WhereRig rig;
    core::WorkflowBuilder b;
    constexpr int kNodes = 40;
    for (int i = 0; i < kNodes; ++i) {
        b.add_node("Where", "n" + std::to_string(100 + i), ValueMap{{"busy_us", std::int64_t{200}}});
        if (i > 0) b.connect("n" + std::to_string(99 + i), "v", "n" + std::to_string(100 + i), "v");
    }
    auto r = rig.run(build(std::move(b), *rig.registry));
    ASSERT_TRUE(r) << r.error().to_string();
    std::lock_guard lock(rig.seen->mutex);
    ASSERT_EQ(rig.seen->threads.size(), static_cast<std::size_t>(kNodes));
    EXPECT_EQ(rig.seen->threads.front(), std::this_thread::get_id());
    EXPECT_NE(rig.seen->threads.back(), std::this_thread::get_id());
}

}  // namespace

// ---------------------------------------------------------------------------
// Levels of one node run in place

namespace in_place {

struct RecordingHistory : core::HistoryStore {
    std::vector<std::string> nodes;  // "node_id status error", in order
    core::StoreOp<base::Unit, core::DurabilityError> record(core::WorkflowHistoryRecord) override {
        co_return base::Unit{};
    }
    core::StoreOp<base::Unit, core::DurabilityError> append_node(std::string, core::NodeHistoryRecord r) override {
        nodes.push_back(r.node_id + " " + std::to_string(static_cast<int>(r.status)) + " " + r.error.value_or("-"));
        co_return base::Unit{};
    }
};

// What one run of a chain came to, as far as the way its levels ran must not change it.
struct Outcome {
    std::string ended;  // "ok", the failure, or the exception's message
    std::vector<std::string> outputs;
    std::vector<std::string> started;
    std::vector<std::string> history;
    std::vector<std::string> events;  // "message node_id" of the events that name a node
    bool operator==(const Outcome&) const = default;
};

// A chain of nodes, or (`chain` false) one level of them; with `stores`, a
// history and a checkpoint per node are kept.
Outcome run_nodes(const char* type, const std::vector<core::ValueMap>& configs, bool chain, bool stores) {
    core::RuntimeConfig config;
    config.debug = true;
    if (stores) config.checkpoint_policy = core::CheckpointPolicy::PerNode;
    Fixture f(config);
    auto history = std::make_shared<RecordingHistory>();
    if (stores) {
        f.runtime->set_history_store(history);
        f.runtime->set_checkpoint_store(std::make_shared<CountingCheckpointStore>());
    }
    core::WorkflowBuilder b;
    for (std::size_t i = 0; i < configs.size(); ++i) {
        b.add_node(type, "n" + std::to_string(i), configs[i]);
        if (chain && i > 0) b.connect("n" + std::to_string(i - 1), "o", "n" + std::to_string(i), "i");
    }
    auto wf = build(std::move(b), *f.registry);
    Outcome out;
    {
        diag::ScopedCapture capture;
        try {
            auto r = f.run(wf);
            out.ended = r ? "ok" : r.error().to_string();
            if (r) {
                for (const auto& [id, outputs] : r->results) out.outputs.push_back(id + " " + core::value_debug(core::Value(outputs)));
            }
        } catch (const std::exception& e) {
            out.ended = e.what();
        }
        for (const auto& e : capture.events()) {
            if (auto node = e.value("node_id")) out.events.push_back(e.message + " " + *node);
        }
    }
    out.started = f.probe->started;
    out.history = history->nodes;
    return out;
}

}  // namespace in_place

TEST(RuntimeLevels, LevelsRunInPlaceAsOnTheCrew) {
    struct Case {
        const char* name;
        bool chain;
        std::vector<core::ValueMap> nodes;
        const char* ended;
        std::size_t started;
    };
    const Case cases[] = {
        {"a chain that succeeds", true, {{}, {{"k", 1}}, {}}, "ok", 3},
        {"a chain whose middle node fails", true, {{}, mode("fail"), {}}, "node 'n1' failed", 2},
        {"a chain whose middle node throws", true, {{}, mode("throw"), {}}, nullptr, 2},
        {"a chain whose middle node cancels its run", true, {{}, mode("cancel_run"), {}}, nullptr, 2},
        {"a level that succeeds", false, {{}, {{"k", 1}}, {}, {}}, "ok", 4},
        // Every node of a level runs; the first failure in the level's order wins.
        {"a level with two failures", false, {{}, mode("fail"), {}, mode("fail")}, nullptr, 4},
        {"a level with a node that throws", false, {mode("fail"), {}, mode("throw"), {}}, nullptr, 4},
        // The nodes after it are not started.
        {"a level whose node cancels its run", false, {{}, mode("cancel_run"), {}}, nullptr, 2},
    };
    for (const auto& c : cases) {
        for (bool stores : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (stores ? ", with stores" : ""));
            // "Echo" may wait, so its levels run on the crew; "Prompt" never
            // waits, so its levels run in the level loop itself (a level of
            // several with stores still runs on the crew).
            const in_place::Outcome crew = in_place::run_nodes("Echo", c.nodes, c.chain, stores);
            const in_place::Outcome loop = in_place::run_nodes("Prompt", c.nodes, c.chain, stores);
            EXPECT_EQ(loop.ended, crew.ended);
            if (c.ended != nullptr) {
                EXPECT_EQ(loop.ended, c.ended);
            }
            EXPECT_EQ(loop.outputs, crew.outputs);
            EXPECT_EQ(loop.started.size(), c.started);
            EXPECT_EQ(loop.started, crew.started);
            EXPECT_EQ(loop.history, crew.history);
            EXPECT_EQ(loop.history.empty(), !stores);
            EXPECT_FALSE(loop.events.empty());
            EXPECT_EQ(loop.events, crew.events);
        }
    }
}
