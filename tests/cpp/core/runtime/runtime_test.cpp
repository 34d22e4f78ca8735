/*
 * Runs small graphs of scripted nodes through the workflow runtime and compares results, exact
 * error texts, metrics and stored records with what is expected. A typical test makes a Fixture,
 * builds a workflow against its registry and calls run, which blocks until the run and the tasks
 * it leaves behind have ended; the nodes report what happened through the shared Probe. Stores and
 * sinks have to be attached before the run, since records are written from its start. Two tests
 * use a two-thread runtime with block_on instead, because their node stays blocked after the run
 * has returned. Input assembly and the registry of active runs are also called directly, without a
 * run.
 */
#include <algorithm>
#include <future>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async/block_on.hpp"
#include "base/async/runtime.hpp"
#include "base/diag/capture.hpp"
#include "core/runtime/input_assembly.hpp"
#include "core/runtime/run_state.hpp"
#include "runtime_support.hpp"
#include "support/store_stubs.hpp"

namespace {

using namespace vantiro;
using namespace vantiro::testing;
using core::RuntimeFailure;
using core::Value;
using core::ValueMap;

// Hides the type of the same name in vantiro::testing: a name declared in this namespace is found
// before one that a using-directive brings in. A change to the header's version therefore has no
// effect on the tests here.
struct Fixture {
    std::shared_ptr<Probe> probe = std::make_shared<Probe>();
    // Initialised from probe, so it has to stay declared after it; members are initialised in
    // declaration order.
    std::shared_ptr<core::NodeRegistry> registry = test_registry(probe);
    std::shared_ptr<core::Runtime> runtime;

    explicit Fixture(core::RuntimeConfig config = {}) {
        runtime = core::Runtime::create(std::move(config), registry);
        // The probe can only learn the runtime once it exists. A "cancel_run" node dereferences
        // this pointer, so it must be set before the first run.
        probe->runtime = runtime.get();
    }
    // Each call drives its run on a fresh io_context, while runtime, metrics and probe carry over.
    // Two calls on one fixture therefore add up in the counters, and a drain begun earlier still
    // holds.
    core::ExecuteResult run(std::shared_ptr<const core::Workflow> wf, ValueMap inputs = {},
                            std::optional<core::ExecuteOpts> opts = std::nullopt) {
        // Without opts the plain execute is used, so both entry points of the runtime get
        // exercised.
        if (opts) return run_io(runtime->execute_with_opts(std::move(wf), std::move(inputs), *opts));
        return run_io(runtime->execute(std::move(wf), std::move(inputs)));
    }
};

// Both keys are set even for modes that ignore "ms". As a node yields its inputs, "mode" and "ms"
// also appear among its outputs and can be connected to a later node.
ValueMap mode(const char* m, std::int64_t ms = 0) { return ValueMap{{"mode", m}, {"ms", ms}}; }

// Independent nodes n0..n{count-1} of one type and configuration.
std::shared_ptr<const core::Workflow> single_level(const core::NodeRegistry& registry, int count, ValueMap config) {
    core::WorkflowBuilder b;
    // No connections are added, so all nodes are entry nodes of one level. They receive the
    // workflow inputs as well as their own copy of config.
    for (int i = 0; i < count; ++i) b.add_node("Echo", "n" + std::to_string(i), config);
    return build(std::move(b), registry);
}

// ---------------------------------------------------------------------------
// Admission

TEST(RuntimeAdmission, RefusalsComeInTheirOrderAndCountNothing) {
    // The expected text leaves out the "internal runtime error: " prefix, which the comparison
    // adds.
    struct Case {
        const char* name;
        bool draining;
        bool cyclic;
        int nodes;
        std::string expected;
    };
    // Each row removes the reason that won in the row before. The first is draining, cyclic and
    // has 5 nodes against a limit of 3, so all three refusals apply and the message shows which
    // check comes first; the last row leaves only the size.
    const Case cases[] = {
        {"draining first", true, true, 5, "runtime is draining \u2014 not accepting new workflow executions"},
        {"cycles before size", false, true, 5,
         "workflow contains cycles but RuntimeConfig.enable_cycles is false; set enable_cycles=true in RuntimeConfig "
         "to execute cyclic workflows"},
        {"too many nodes", false, false, 4, "workflow has 4 nodes, exceeding the maximum of 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::RuntimeConfig config;
        config.max_nodes_per_workflow = 3;
        Fixture f(config);
        if (c.draining) f.runtime->begin_drain();
        core::WorkflowBuilder b;
        for (int i = 0; i < c.nodes; ++i) b.add_node("Echo", "n" + std::to_string(i));
        // Links the nodes into a chain: 5 nodes give n0 to n1 up to n3 to n4, and the cyclic rows
        // then close the loop with n4 to n0.
        for (int i = 0; i + 1 < c.nodes; ++i) b.connect("n" + std::to_string(i), "o", "n" + std::to_string(i + 1), "i");
        // This flag belongs to the workflow and lets the builder accept the loop.
        // RuntimeConfig.enable_cycles is a separate switch and keeps its default here, so the
        // refusal comes from the runtime and not from build, which would abort the test binary.
        if (c.cyclic) b.connect("n" + std::to_string(c.nodes - 1), "o", "n0", "i").enable_cycles(true);
        auto r = f.run(build(std::move(b), *f.registry));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "internal runtime error: " + c.expected);
        // A refused run is not counted as started and reaches no node.
        EXPECT_EQ(f.runtime->metrics()->workflows_started(), 0u);
        EXPECT_TRUE(f.probe->started.empty());
    }
    // Three nodes pass the size check.
    core::RuntimeConfig config;
    // The limit is inclusive: 3 nodes of 3 pass, while the 4 nodes above were refused.
    config.max_nodes_per_workflow = 3;
    Fixture f(config);
    EXPECT_TRUE(f.run(single_level(*f.registry, 3, {})));
}

// A limit of 0ns is already used up on entry, so the call fails before the run is counted. It
// appears neither as started nor as failed, unlike a run that times out later, which counts as one
// failure.
TEST(RuntimeAdmission, ZeroTimeLimitTimesOutBeforeRegistration) {
    Fixture f;
    // The first field of ExecuteOpts is the soft limit, which only signals the node; the second is
    // the hard limit, which ends the run.
    auto r = f.run(single_level(*f.registry, 1, {}), {}, core::ExecuteOpts{std::nullopt, std::chrono::nanoseconds(0)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "workflow execution timed out after 0ns");
    EXPECT_EQ(f.runtime->metrics()->workflows_started(), 0u);
    EXPECT_EQ(f.runtime->metrics()->workflows_failed(), 0u);
}

TEST(RuntimeAdmission, ActiveRunRegistryRefusesADuplicateIdAndHonoursGenerations) {
    // Has to exist before the refused insert, whose diagnostic event is checked below.
    diag::ScopedCapture capture;
    auto runs = std::make_shared<core::ActiveRuns>();
    // Fills in the shared parts of an entry, so that two entries under the same id differ only in
    // their generation.
    auto entry = [](std::uint64_t generation) {
        core::ActiveRun run;
        run.generation = generation;
        run.cancel_cause = std::make_shared<std::atomic<std::uint8_t>>(0);
        run.outputs = std::make_shared<core::RunOutputs>();
        run.pause = std::make_shared<core::PauseControl>();
        return run;
    };
    EXPECT_TRUE(runs->insert("r", entry(1)));
    // A refused insert leaves the first entry in place, as the removals below show: generation 2
    // removes nothing, generation 1 does.
    EXPECT_FALSE(runs->insert("r", entry(2)));
    ASSERT_EQ(capture.events().size(), 1u);
    EXPECT_EQ(capture.events()[0].value("run_id"), "r");
    runs->remove("r", 2);  // another run's guard leaves the entry alone
    EXPECT_EQ(runs->size(), 1u);
    runs->remove("r", 1);
    EXPECT_EQ(runs->size(), 0u);
    EXPECT_EQ(RuntimeFailure::run_already_active("r").to_string(),
              "run 'r' is already active in this runtime: a run id addresses exactly one in-flight execution");
}

TEST(RuntimeAdmission, ZeroLimitsNeverLeaveARuntimeWithoutPermits) {
    core::RuntimeConfig config;
    // Zero does not mean "no permits", with which no node could ever start. The node limit falls
    // back to the default, and the workflow limit is reported as absent.
    config.max_concurrent_nodes = 0;
    config.max_concurrent_workflows = 0;
    Fixture f(config);
    EXPECT_EQ(f.runtime->node_permits(), core::default_max_concurrent_nodes());
    EXPECT_GE(f.runtime->node_permits(), 1u);
    EXPECT_FALSE(f.runtime->config().max_concurrent_workflows.has_value());
    EXPECT_TRUE(f.run(single_level(*f.registry, 3, {})));
}

// ---------------------------------------------------------------------------
// Levels, the node bound, results

TEST(RuntimeLevels, NodeSemaphoreBoundsConcurrentNodesAcrossRuns) {
    core::RuntimeConfig config;
    // Two runs of 5 nodes share these 2 permits, giving 10 starts in all. A limit kept per run
    // would let up to 4 nodes overlap, so a peak of exactly 2 shows both that the bound spans the
    // runs and that nodes do overlap.
    config.max_concurrent_nodes = 2;
    Fixture f(config);
    // The nodes wait on a timer instead of blocking, which lets them overlap on the single thread
    // of run_io.
    auto wf = single_level(*f.registry, 5, mode("sleep", 3));
    // The coroutine reads its captures through the closure object, so the closure is a named local
    // that outlives run_io.
    auto both = [&]() -> asio::awaitable<std::pair<bool, bool>> {
        using namespace boost::asio::experimental::awaitable_operators;
        // The && operator runs both awaitables concurrently and resumes when both are done;
        // awaiting them one after the other would never put two runs in competition for the
        // permits.
        auto [a, b] = co_await (f.runtime->execute(wf, {}) && f.runtime->execute(wf, {}));
        co_return std::pair<bool, bool>{a.has_value(), b.has_value()};
    };
    auto [a, b] = run_io(both());
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);
    EXPECT_EQ(f.probe->started.size(), 10u);
    EXPECT_EQ(f.probe->max_running.load(), 2);
}

TEST(RuntimeLevels, ChainRunsLevelByLevelAndReportsMetadata) {
    Fixture f;
    core::WorkflowBuilder b;
    b.add_node("Echo", "a").add_node("Echo", "b").add_node("Echo", "c");
    // The value 7 enters at a as a workflow input. Each node yields its inputs, so v passes from a
    // to b to c, and c can only hold 7 if the levels ran in order.
    b.connect("a", "v", "b", "v").connect("b", "v", "c", "v");
    auto r = f.run(build(std::move(b), *f.registry), ValueMap{{"v", 7}});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(f.probe->started, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(*r->results.at("c").find("v"), Value(7));
    EXPECT_EQ(r->metadata.levels_executed, 3u);
    EXPECT_EQ(r->metadata.nodes_executed, 3u);
    EXPECT_EQ(r->metadata.node_durations.size(), 3u);
    base::Uuid id;
    // No run id was given, so the runtime made one up; it has to parse as a UUID.
    EXPECT_TRUE(base::Uuid::parse(r->run_id, id));
    EXPECT_EQ(f.runtime->metrics()->workflows_completed(), 1u);
    EXPECT_EQ(f.runtime->metrics()->nodes_executed(), 3u);
    // By the time the result is returned the run has already left the registry of active runs.
    EXPECT_EQ(f.runtime->active_run_count(), 0u);
}

TEST(RuntimeLevels, FirstFailureInListOrderWinsAfterTheLevelFinishes) {
    Fixture f;
    core::WorkflowBuilder b;
    // Both failing nodes fail at once while "slow" is still on its timer. The level is not cut
    // short: the counts below are 2 failed and 1 executed.
    b.add_node("Echo", "slow", mode("sleep", 5)).add_node("Echo", "bad", mode("fail")).add_node("Echo", "bad2", mode("fail"));
    auto wf = build(std::move(b), *f.registry);
    std::string first_failing;
    // The order inside a level is read from the built workflow, not taken from the order of
    // add_node, because the reported failure follows the level's own list.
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
    // With SkipBranches, b lacks its required x because a yields only {"x": 1} and nothing called
    // "absent"; c depends on b and falls away too. With EvaluateAll, b and c run even without
    // their input. The names are listed sorted, to match the sorted comparison below.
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
        // b and d share a level and their start order is not part of the rule, so the names are
        // sorted before comparing.
        std::sort(ran.begin(), ran.end());
        EXPECT_EQ(ran, c.ran);
        EXPECT_EQ(r->results.size(), c.ran.size());
        // The levels are a, then b and d, then c. The last one counts as executed even when its
        // only node was skipped.
        EXPECT_EQ(r->metadata.levels_executed, 3u);
    }
}

TEST(RuntimeLevels, CyclicWorkflowRunsEachNodeOnceWhenEnabled) {
    core::RuntimeConfig config;
    // Both switches are needed: this one for the runtime to accept the run, the one on the builder
    // for the workflow itself.
    config.enable_cycles = true;
    Fixture f(config);
    core::WorkflowBuilder b;
    // Neither node is free of incoming connections, so the run needs a rule to get started. The
    // edge back from b must not start a second round.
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
    core::WorkflowBuilder b;
    // s has an incoming connection and gets "a" from src and "zzz" from its configuration. Only
    // "a" is declared by "Strict", so "zzz" is the one unknown name. The workflow input "a" is
    // needed so that src has something to pass on.
    b.add_node("Echo", "src").add_node("Strict", "s", ValueMap{{"zzz", 1}}).connect("src", "a", "s", "a");
    auto r = f.run(build(std::move(b), *f.registry), ValueMap{{"a", 1}});
    ASSERT_FALSE(r);
    const auto* err = r.error().node_error();
    ASSERT_NE(err, nullptr);
    const auto* unknown = err->get_if<core::NodeError::UnknownParameters>();
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(unknown->node_type, "Strict");
    EXPECT_EQ(unknown->unknown, std::vector<std::string>{"zzz"});
    EXPECT_EQ(unknown->declared, std::vector<std::string>{"a"});

    core::WorkflowBuilder entry;
    // Here "Strict" is an entry node. Workflow inputs go to entry nodes whole, so an undeclared
    // "extra" must be tolerated.
    entry.add_node("Strict", "s");
    EXPECT_TRUE(f.run(build(std::move(entry), *f.registry), ValueMap{{"extra", 1}}));
}

// ---------------------------------------------------------------------------
// Input assembly

TEST(RuntimeInputs, AssemblyOrder) {
    auto probe = std::make_shared<Probe>();
    auto registry = test_registry(probe);
    core::WorkflowBuilder b;
    // The configured a=1 is overridden by the workflow input a=2, and b=3 is added, so the entry
    // node ends up with {a: 2, b: 3}.
    b.add_node("Echo", "entry", ValueMap{{"a", 1}});
    b.add_node("Echo", "A").add_node("Echo", "B").add_node("Echo", "t", ValueMap{{"x", 0}});
    b.connect("entry", "o", "A", "i").connect("entry", "o", "B", "i");
    // The order of these calls matters: A.out is connected to t.x before B.out, and the earlier
    // connection wins when both have a value.
    b.connect("A", "out", "t", "x").connect("B", "out", "t", "x").connect("A", "n", "t", "n");
    auto wf = build(std::move(b), *registry);
    const ValueMap inputs{{"a", 2}, {"b", 3}};
    const auto t = *wf->index_of("t");

    EXPECT_EQ(core::assemble_node_inputs(*wf, *wf->index_of("entry"), {}, inputs), (ValueMap{{"a", 2}, {"b", 3}}));
    struct Case {
        const char* name;
        core::NodeOutputs outputs;
        ValueMap expected;
    };
    // In the second row A has no output, so the later connection from B supplies 5 over the
    // configured 0. In the third both supply x and A's 1 wins. In the last, A's null is passed on
    // as n, while x keeps 0 because A has no "out".
    const Case cases[] = {
        {"no upstream output: configuration stays", {}, ValueMap{{"x", 0}}},
        {"upstream wins over configuration", {{"B", ValueMap{{"out", 5}}}}, ValueMap{{"x", 5}}},
        {"first-added connection wins",
         {{"A", ValueMap{{"out", 1}}}, {"B", ValueMap{{"out", 2}}}},
         ValueMap{{"x", 1}}},
        {"null counts as present", {{"A", ValueMap{{"n", Value()}}}}, ValueMap{{"n", Value()}, {"x", 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Workflow inputs never reach a connected node.
        EXPECT_EQ(core::assemble_node_inputs(*wf, t, c.outputs, inputs), c.expected);
    }
}

// ---------------------------------------------------------------------------
// Time limits

TEST(RuntimeTimeouts, TimeLimitedAndUnlimitedNodesShareLevelsAndWorkers) {
    // A node with a time limit runs as its own raced operation, one without
    // runs in place on its worker; both kinds mix in one level and across
    // levels, with fewer permits than nodes.
    core::RuntimeConfig config;
    // The first level holds limited, free and quick, so one of the three has to wait for a permit.
    config.max_concurrent_nodes = 2;
    // Limits are keyed by node id, not by type. At 60 seconds they are never reached; they only
    // select the other way of running the node.
    config.node_timeouts["limited"] = std::chrono::seconds(60);
    config.node_timeouts["limited_next"] = std::chrono::seconds(60);
    Fixture f(config);
    core::WorkflowBuilder b;
    b.add_node("Echo", "limited", mode("sleep", 2)).add_node("Echo", "free", mode("sleep", 2));
    b.add_node("Echo", "quick").add_node("Echo", "limited_next").add_node("Echo", "free_next");
    // Only "mode" is connected and not "ms", so the second-level nodes sleep for 0 ms and still
    // echo "sleep" as proof of what reached them.
    b.connect("limited", "mode", "limited_next", "mode").connect("free", "mode", "free_next", "mode");
    auto r = f.run(build(std::move(b), *f.registry));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->results.size(), 5u);
    EXPECT_EQ(*r->results.at("limited_next").find("mode"), Value("sleep"));
    EXPECT_EQ(*r->results.at("free_next").find("mode"), Value("sleep"));
    EXPECT_EQ(r->metadata.node_durations.size(), 5u);
    EXPECT_EQ(f.runtime->metrics()->nodes_executed(), 5u);
    EXPECT_LE(f.probe->max_running.load(), 2);
}

TEST(RuntimeTimeouts, NodeAndRunLimitsHoldEvenForNodesThatNeverYield) {
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        core::RuntimeConfig config;
        std::optional<core::ExecuteOpts> opts;
        ValueMap node;
        std::string expected;
    };
    // Turns a small setter into a whole config, so that each row of the table states just the
    // field it changes.
    auto with = [](auto set) {
        core::RuntimeConfig c;
        set(c);
        return c;
    };
    // The waiting nodes sleep 60'000 ms, so a quick end can only come from the limit. The busy
    // nodes block their thread for 30 ms against a limit of 5 ms: the limit cannot interrupt them,
    // yet the time-out must be reported and not the node's late result.
    const Case cases[] = {
        {"node limit, waiting node", with([](auto& c) { c.node_timeout = milliseconds(20); }), std::nullopt,
         mode("sleep", 60'000), "node 'n0' failed: node execution timed out after 20ms"},
        {"node limit, node that never yields", with([](auto& c) { c.node_timeout = milliseconds(5); }), std::nullopt,
         mode("busy", 30), "node 'n0' failed: node execution timed out after 5ms"},
        {"per-node override", with([](auto& c) { c.node_timeouts["n0"] = milliseconds(20); }), std::nullopt,
         mode("sleep", 60'000), "node 'n0' failed: node execution timed out after 20ms"},
        {"run limit", with([](auto& c) { c.workflow_timeout = milliseconds(20); }), std::nullopt,
         mode("sleep", 60'000), "workflow execution timed out after 20ms"},
        {"max duration replaces workflow timeout",
         with([](auto& c) {
             // The longer limit is set as well, to show that max_workflow_duration takes its
             // place: the message names 20ms, not 60'000.
             c.workflow_timeout = milliseconds(60'000);
             c.max_workflow_duration = milliseconds(20);
         }),
         std::nullopt, mode("sleep", 60'000), "workflow execution timed out after 20ms"},
        {"call time limit, node that never yields", {}, core::ExecuteOpts{std::nullopt, milliseconds(5)},
         mode("busy", 30), "workflow execution timed out after 5ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.config);
        auto r = f.run(single_level(*f.registry, 1, c.node), {}, c.opts);
        ASSERT_FALSE(r);
        std::string text = r.error().to_string();
        // A node failure names only the node, as "node 'n0' failed"; its cause is kept separately
        // and appended here. When the run's own limit expired there is no node error and the text
        // stays as it is.
        if (const auto* e = r.error().node_error()) text += ": " + e->to_string();
        EXPECT_EQ(text, c.expected);
        EXPECT_EQ(f.runtime->metrics()->workflows_failed(), 1u);
    }
}

TEST(RuntimeTimeouts, OverrunningBlockingNodeIsLeftBehindAndItsResultDiscarded) {
    // A runtime with its own worker threads is needed because the node is still blocked when the
    // run returns; run_io would keep waiting for that leftover task.
    auto rt = async::Runtime::create({async::RuntimeFlavor::MultiThread, 2});
    ASSERT_TRUE(rt);
    Fixture f;
    auto wf = single_level(*f.registry, 1, mode("blocking"));
    // The node only returns once this test releases it, after the run has
    // returned: a runtime that waited for it would deadlock here.
    auto r = async::block_on(**rt, f.runtime->execute_with_opts(wf, {}, core::ExecuteOpts{std::nullopt, 20ms}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), RuntimeFailure::Kind::Timeout);
    // The run has left the registry although its node is still blocked.
    EXPECT_EQ(f.runtime->active_run_count(), 0u);
    // Comes after the checks on the returned run, which thereby hold while the node is still
    // blocked. The executed count read afterwards stays 0, so the late finish is not counted.
    f.probe->release_blocking.set_value();
    (*rt)->shutdown();
    EXPECT_EQ(f.runtime->metrics()->nodes_executed(), 0u);
}

TEST(RuntimeTimeouts, SoftLimitFiresTheTokenAndItsWatchdogEndsWithTheRun) {
    Fixture f;
    // The node waits for the soft limit itself, so a stalled machine cannot
    // make it finish first.
    auto r = f.run(single_level(*f.registry, 1, mode("wait_soft", 0)), {}, core::ExecuteOpts{10ms, std::nullopt});
    // Reaching the soft limit is no failure: it cancels a token the node can watch, and the run
    // completes normally.
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r->results.at("n0").find("soft_fired"), Value(true));
    // An hour-long soft limit on a quick run: run_io only returns once every
    // task the run left behind has ended, watchdog included.
    auto quick = f.run(single_level(*f.registry, 1, {}), {}, core::ExecuteOpts{std::chrono::hours(1), std::nullopt});
    ASSERT_TRUE(quick);
    // The key exists because a soft limit was set, and it is false because the node finished long
    // before the hour was up.
    EXPECT_EQ(*quick->results.at("n0").find("soft_fired"), Value(false));
}

// ---------------------------------------------------------------------------
// Cancellation, dropping and draining

struct RecordingExecutionStore : ExecutionStoreStub {
    // Keeps every record in the order written, so one run appears several times, first as started
    // and later with its outcome.
    std::vector<core::ExecutionRecord> records;
    core::StoreOp<std::optional<core::ExecutionRecord>, core::DurabilityError> get(std::string run_id) override {
        // Searches from the newest record back, so a run id yields its latest state and not its
        // start marker.
        for (auto it = records.rbegin(); it != records.rend(); ++it) {
            if (it->run_id == run_id) co_return std::optional<core::ExecutionRecord>(*it);
        }
        co_return std::optional<core::ExecutionRecord>();
    }
    core::StoreOp<base::Unit, core::DurabilityError> record(core::ExecutionRecord r) override {
        records.push_back(std::move(r));
        co_return base::Unit{};
    }
};

struct CountingCheckpointStore : CheckpointStoreStub {
    std::vector<core::WorkflowCheckpoint> saved;
    std::vector<std::string> purged;
    core::StoreOp<std::string, core::DurabilityError> save(core::WorkflowCheckpoint c) override {
        // The id is copied first because the checkpoint is moved into the list before the id is
        // returned.
        std::string id = c.checkpoint_id;
        saved.push_back(std::move(c));
        co_return id;
    }
    core::StoreOp<std::uint64_t, core::DurabilityError> delete_run(std::string run_id) override {
        // Only notes the request and reports 0 deletions; the saved checkpoints stay in the list
        // for a test to inspect.
        purged.push_back(run_id);
        co_return std::uint64_t{0};
    }
};

TEST(RuntimeCancellation, CancelledRunIsRecordedAndItsCheckpointsPurged) {
    Fixture f;
    auto executions = std::make_shared<RecordingExecutionStore>();
    auto checkpoints = std::make_shared<CountingCheckpointStore>();
    f.runtime->set_execution_store(executions);
    f.runtime->set_checkpoint_store(checkpoints);
    core::WorkflowBuilder b;
    // "self" cancels its own run from the first level. "after" sits in the second level behind
    // "ok", so it must never start even though "ok" can finish.
    b.add_node("Echo", "ok").add_node("Echo", "self", mode("cancel_run")).add_node("Echo", "after");
    b.connect("ok", "o", "after", "i");
    auto r = f.run(build(std::move(b), *f.registry));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), RuntimeFailure::cancelled(core::CancelCause::Requested));
    EXPECT_EQ(std::count(f.probe->started.begin(), f.probe->started.end(), "after"), 0);
    // One record is written at the start and one at the end; the last one carries the outcome.
    ASSERT_EQ(executions->records.size(), 2u);
    const auto& terminal = executions->records.back();
    EXPECT_EQ(terminal.status, core::ExecutionStatus::Cancelled);
    EXPECT_EQ(terminal.metadata.at("vantiro_terminal_outcome"), "cancelled_by_request");
    // The store reported 0 deletions, so this flag does not depend on how many checkpoints were
    // found.
    EXPECT_EQ(terminal.metadata.at("vantiro_checkpoint_purged"), "true");
    // The time of the kill and the time of completion must be the same value, not two separate
    // readings of the clock.
    EXPECT_EQ(terminal.metadata.at("vantiro_run_killed_at"), *terminal.completed_at);
    EXPECT_EQ(checkpoints->purged.size(), 1u);
}

TEST(RuntimeCancellation, CancelledRunLeavesBehindACallThatIgnoresCancellation) {
    // Without a time limit a node's call runs in place; cancelling the run
    // while such a call blocks must neither wait for it nor lose its
    // cancellation bookkeeping.
    auto rt = async::Runtime::create({async::RuntimeFlavor::MultiThread, 2});
    ASSERT_TRUE(rt);
    Fixture f;
    core::WorkflowBuilder b;
    b.add_node("Echo", "stuck", mode("blocking")).add_node("Echo", "quick").add_node("Echo", "after");
    b.connect("quick", "o", "after", "i");
    auto wf = build(std::move(b), *f.registry);
    // block_on holds its thread until the run ends, so it gets a thread of its own while this one
    // watches the probe and cancels.
    auto run = std::async(std::launch::async, [&] { return async::block_on(**rt, f.runtime->execute(wf, {})); });
    std::string run_id;
    // Polls at 1 ms steps, up to 5000 times, until "quick" has finished and "stuck" has started.
    // Cancelling earlier could hit a run with another set of nodes in flight, and the counts below
    // would no longer be fixed.
    for (int i = 0; i < 5000 && run_id.empty(); ++i) {
        if (f.runtime->metrics()->nodes_executed() == 1) {  // "quick" is done
            // started and run_id are plain members that nodes write under this mutex, so reading
            // them from the test thread needs the lock.
            std::lock_guard lock(f.probe->mutex);
            if (std::count(f.probe->started.begin(), f.probe->started.end(), "stuck") == 1) run_id = f.probe->run_id;
        }
        if (run_id.empty()) std::this_thread::sleep_for(1ms);
    }
    ASSERT_FALSE(run_id.empty());
    EXPECT_TRUE(f.runtime->cancel(run_id));
    // The node only returns once this test releases it: a run that waited
    // for it would not end here.
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    auto r = run.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), RuntimeFailure::cancelled(core::CancelCause::Requested));
    EXPECT_EQ(std::count(f.probe->started.begin(), f.probe->started.end(), "after"), 0);
    EXPECT_EQ(f.runtime->active_run_count(), 0u);
    EXPECT_EQ(f.runtime->metrics()->nodes_failed(), 1u);  // the call left behind, counted once
    // Released only now, so that everything checked above holds while the call is still blocked.
    f.probe->release_blocking.set_value();
    (*rt)->shutdown();
    EXPECT_EQ(f.runtime->metrics()->nodes_executed(), 1u);  // "quick" only; the late result is discarded
    EXPECT_EQ(f.runtime->metrics()->nodes_failed(), 1u);
}

TEST(RuntimeCancellation, DroppedRunIsReportedAbandonedAndFreesItsId) {
    Fixture f;
    diag::ScopedCapture capture;
    auto wf = single_level(*f.registry, 1, mode("wait_cancel"));
    // The token is a fresh one that nobody cancels, so the race ends by its 20 ms limit and drops
    // the run's coroutine. The node waits for a cancellation that is never requested, so the run
    // cannot win.
    auto dropped = run_io(async::race(f.runtime->execute(wf, {}), async::CancellationToken(), 20ms));
    EXPECT_FALSE(dropped);
    // Dropping is counted apart from failing, because the run never reached a terminal state.
    EXPECT_EQ(f.runtime->metrics()->workflows_abandoned(), 1u);
    EXPECT_EQ(f.runtime->metrics()->workflows_failed(), 0u);
    EXPECT_EQ(f.runtime->active_run_count(), 0u);
    // The message is matched as a whole and must occur exactly once, so rewording it in the
    // runtime means changing it here too.
    EXPECT_EQ(capture.events_with_message(
                  "run ended without a terminal record: its future was dropped or a panic unwound through it before "
                  "the terminal transition. No durable record could be written, so the execution store still "
                  "reports this run as Running. Usual causes: racing the run future in a select! (use "
                  "Runtime::cancel or ExecuteOpts::time_limit instead \u2014 both DO record), or a nested run inside "
                  "a node body whose outer node was cancelled or timed out.")
                  .size(),
              1u);
}

TEST(RuntimeCancellation, DrainCancelsRemainingRunsAndRefusesNewOnes) {
    Fixture f;
    auto dlq_entries = std::make_shared<int>(0);
    // Counts the pushes through a shared counter, so the test can read the number without access
    // to the sink.
    struct Dlq : core::DeadLetterSink {
        std::shared_ptr<int> n;
        explicit Dlq(std::shared_ptr<int> c) : n(std::move(c)) {}
        core::StoreOp<base::Unit, std::string> push(core::DeadLetterEntry) override {
            ++*n;
            co_return base::Unit{};
        }
    };
    f.runtime->set_dead_letter_queue(std::make_shared<Dlq>(dlq_entries));
    auto wf = single_level(*f.registry, 1, mode("wait_cancel"));
    auto scenario = [&]() -> asio::awaitable<std::pair<core::ExecuteResult, std::size_t>> {
        using namespace boost::asio::experimental::awaitable_operators;
        // The run has to be admitted before the drain starts refusing new ones, so it stands
        // first. The node ends only on cancellation, so the 10 ms grace period runs out and the
        // drain cancels it.
        auto [run, cancelled] = co_await (f.runtime->execute(wf, {}) && f.runtime->drain(10ms));
        co_return std::pair{std::move(run), cancelled};
    };
    auto [run, cancelled] = run_io(scenario());
    // drain returns how many runs it had to cancel, not how many it waited for.
    EXPECT_EQ(cancelled, 1u);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().to_string(), "workflow execution was cancelled: runtime drain timeout expired");
    EXPECT_EQ(*dlq_entries, 1);  // a drained run can be retried
    // The runtime goes on draining after drain has returned, so a later run on the same fixture is
    // refused.
    auto refused = f.run(wf);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "internal runtime error: runtime is draining \u2014 not accepting new workflow executions");
}

TEST(RuntimeCancellation, DrainWithoutEndWaitsForTheRuns) {
    // A time-out beyond the clock's range means "wait as long as it takes",
    // never an instant expiry from an overflowing deadline.
    Fixture f;
    auto wf = single_level(*f.registry, 1, mode("sleep", 20));
    auto scenario = [&]() -> asio::awaitable<std::pair<core::ExecuteResult, std::size_t>> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto [run, cancelled] =
            co_await (f.runtime->execute(wf, {}) && f.runtime->drain(std::chrono::nanoseconds::max()));
        co_return std::pair{std::move(run), cancelled};
    };
    auto [run, cancelled] = run_io(scenario());
    // The node ends by itself after 20 ms, so the drain has nothing to cancel and the run keeps
    // its successful result.
    EXPECT_EQ(cancelled, 0u);
    EXPECT_TRUE(run);
}

// ---------------------------------------------------------------------------
// Best-effort bookkeeping

struct FailingStores : ExecutionStoreStub, core::HistoryStore, core::DeadLetterSink, CheckpointStoreStub {
    // One object stands in for four kinds of store, so a single instance can be attached
    // everywhere. The store operations fail with this error; push has a plain string as its error
    // type and fails with "queue full" instead.
    static core::DurabilityError err() { return core::DurabilityError::storage("disk gone"); }
    core::StoreOp<std::optional<core::ExecutionRecord>, core::DurabilityError> get(std::string) override {
        co_return base::unexpected(err());
    }
    core::StoreOp<base::Unit, core::DurabilityError> record(core::ExecutionRecord) override {
        co_return base::unexpected(err());
    }
    // Overloads record by its parameter type: this one serves the history store, the one above the
    // execution store.
    core::StoreOp<base::Unit, core::DurabilityError> record(core::WorkflowHistoryRecord) override {
        co_return base::unexpected(err());
    }
    core::StoreOp<base::Unit, core::DurabilityError> append_node(std::string, core::NodeHistoryRecord) override {
        co_return base::unexpected(err());
    }
    core::StoreOp<base::Unit, std::string> push(core::DeadLetterEntry) override {
        co_return base::unexpected(std::string("queue full"));
    }
    core::StoreOp<std::string, core::DurabilityError> save(core::WorkflowCheckpoint) override {
        co_return base::unexpected(err());
    }
    core::StoreOp<std::uint64_t, core::DurabilityError> delete_run(std::string) override {
        co_return base::unexpected(err());
    }
};

TEST(RuntimeBookkeeping, FailingStoresNeverChangeTheRunsResult) {
    core::RuntimeConfig config;
    // Asks for a checkpoint per node, so that the failing save gets called at all during this
    // short run.
    config.checkpoint_policy = core::CheckpointPolicy::PerNode;
    Fixture f(config);
    auto stores = std::make_shared<FailingStores>();
    f.runtime->set_execution_store(stores);
    f.runtime->set_history_store(stores);
    f.runtime->set_dead_letter_queue(stores);
    f.runtime->set_checkpoint_store(stores);
    diag::ScopedCapture capture;

    core::WorkflowBuilder b;
    // The chain fixes the sequence: "ok" completes first, then "bad" fails, so both the completion
    // and the failure paths of the bookkeeping run once.
    b.add_node("Echo", "ok").add_node("Echo", "bad", mode("fail")).connect("ok", "o", "bad", "i");
    auto r = f.run(build(std::move(b), *f.registry));
    ASSERT_FALSE(r);
    // The caller sees the node's failure only; none of the store errors replaces it or is added to
    // it.
    EXPECT_EQ(r.error().to_string(), "node 'bad' failed");
    EXPECT_EQ(f.runtime->metrics()->dlq_push_failures(), 1u);
    EXPECT_EQ(f.runtime->metrics()->workflows_failed(), 1u);

    // The counts follow from the two nodes: both start, which makes 2 start entries, while only
    // "ok" completes and is checkpointed and only "bad" fails. The other operations happen once
    // per run.
    const std::pair<const char*, std::size_t> expected[] = {
        {"execution_store.get(start) failed; the Running marker below carries no inherited search metadata, and any "
         "sticky kill marker on this run_id is not carried forward \u2014 a later resume of a pre-kill checkpoint will "
         "not be refused",
         1},
        {"execution_store.record(start) failed; continuing", 1},
        {"history_store.record(start) failed; continuing", 1},
        {"history_store.append_node(start) failed; continuing", 2},
        {"history_store.append_node(complete) failed; continuing", 1},
        {"failed to write workflow checkpoint (best-effort, continuing)", 1},
        {"history_store.append_node(failed) failed; continuing", 1},
        {"failed to push terminal execution to the dead letter queue: this run is NOT on the retry surface", 1},
        {"execution_store.record(terminal) failed; continuing", 1},
        {"history_store.record(terminal) failed; continuing", 1},
    };
    for (const auto& [message, count] : expected) {
        SCOPED_TRACE(message);
        auto events = capture.events_with_message(message);
        // Has to be an ASSERT, since the next lines read the first event and there would be none
        // if the count were 0.
        ASSERT_EQ(events.size(), count);
        EXPECT_TRUE(events[0].value("run_id").has_value());
        // A missing error field becomes an empty string, which matches neither accepted text and
        // so fails the check.
        const std::string error = events[0].value("error").value_or("");
        EXPECT_TRUE(error.find("disk gone") != std::string::npos || error == "queue full") << error;
    }
}

TEST(RuntimeBookkeeping, RecordsOfCompletedAndFailedRuns) {
    Fixture f;
    auto executions = std::make_shared<RecordingExecutionStore>();
    std::vector<core::DeadLetterEntry> dead;
    struct Dlq : core::DeadLetterSink {
        // Points at the test's own vector and does not own it. It must be set before the first
        // run, as push writes through it.
        std::vector<core::DeadLetterEntry>* out;
        core::StoreOp<base::Unit, std::string> push(core::DeadLetterEntry e) override {
            out->push_back(std::move(e));
            co_return base::Unit{};
        }
    };
    auto dlq = std::make_shared<Dlq>();
    dlq->out = &dead;
    f.runtime->set_execution_store(executions);
    f.runtime->set_dead_letter_queue(dlq);

    auto ok = f.run(single_level(*f.registry, 1, {}), ValueMap{{"secret", "s"}});
    ASSERT_TRUE(ok);
    // Refers into the store's vector, which the second run appends to and may reallocate. It must
    // not be used after that run, so the later checks call back() again.
    const auto& done = executions->records.back();
    EXPECT_EQ(done.status, core::ExecutionStatus::Completed);
    EXPECT_FALSE(done.error);
    EXPECT_EQ(done.metadata.at("vantiro_terminal_outcome"), "completed");
    // A completed run keeps its checkpoints; the cancelled run above has "true" here.
    EXPECT_EQ(done.metadata.at("vantiro_checkpoint_purged"), "false");
    EXPECT_EQ(done.workflow_hash.size(), 16u);
    EXPECT_TRUE(done.duration_us.has_value());
    // Only runs that did not succeed go to the dead letter queue.
    EXPECT_TRUE(dead.empty());

    core::WorkflowBuilder b;
    b.add_node("Echo", "ok").add_node("Echo", "bad", mode("fail")).connect("ok", "o", "bad", "i");
    auto failed = f.run(build(std::move(b), *f.registry), ValueMap{{"secret", "s"}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(executions->records.back().status, core::ExecutionStatus::Failed);
    EXPECT_EQ(executions->records.back().error, "node 'bad' failed");
    ASSERT_EQ(dead.size(), 1u);
    EXPECT_TRUE(dead[0].inputs.empty());  // redacted by default
    // Empty even though "ok" had finished and had a result by the time "bad" failed.
    EXPECT_TRUE(dead[0].partial_results.empty());
    EXPECT_EQ(dead[0].error, "node 'bad' failed");
}

}  // namespace
