/*
 * Tests what a run must pass before it starts: the drain state, permission for cycles, the node
 * limit, the time limit and the uniqueness of its id. Most tests send a workflow through a Fixture
 * and look at the error text and the metrics, while the registry of active runs is tried on its
 * own. A refused run must leave no trace, neither in the counters nor as a started node.
 */
#include "base/diag/capture.hpp"
#include "core/runtime/run/run_context.hpp"
#include "core/runtime/runtime_support.hpp"

namespace {

using namespace vantiro;
using namespace vantiro::testing;

// ---------------------------------------------------------------------------
// Admission

TEST(RuntimeAdmission, RefusalsComeInTheirOrderAndCountNothing) {
    struct Case {
        const char* name;
        bool draining;
        bool cyclic;
        int nodes;
        std::string expected;
    };
    // The first two cases break later rules as well, so the message shows which check comes first.
    // A draining runtime given five nodes in a cycle reports only the draining.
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
        // Each case gets its own runtime, so draining and counters do not carry over to the next.
        Fixture f(config);
        if (c.draining) f.runtime->begin_drain();
        core::WorkflowBuilder b;
        for (int i = 0; i < c.nodes; ++i) b.add_node("Echo", "n" + std::to_string(i));
        for (int i = 0; i + 1 < c.nodes; ++i) b.connect("n" + std::to_string(i), "o", "n" + std::to_string(i + 1), "i");
        // An edge from the last node to the first closes the loop. The workflow itself allows
        // cycles so that it can be built, which leaves the refusal to the runtime's own setting.
        if (c.cyclic) b.connect("n" + std::to_string(c.nodes - 1), "o", "n0", "i").enable_cycles(true);
        auto r = f.run(build(std::move(b), *f.registry));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "internal runtime error: " + c.expected);
        EXPECT_EQ(f.runtime->metrics()->workflows_started(), 0u);
        EXPECT_TRUE(f.probe->started.empty());
    }
    // Three nodes pass the size check.
    core::RuntimeConfig config;
    // The limit is inclusive: 4 nodes were refused above, 3 are accepted.
    config.max_nodes_per_workflow = 3;
    Fixture f(config);
    EXPECT_TRUE(f.run(single_level(*f.registry, 3, {})));
}

TEST(RuntimeAdmission, ZeroTimeLimitTimesOutBeforeRegistration) {
    Fixture f;
    // Zero is a real limit here and not a way to say "none". The run times out before it is
    // counted, so both counters stay at 0.
    auto r = f.run(single_level(*f.registry, 1, {}), {}, core::ExecuteOpts{std::nullopt, std::chrono::nanoseconds(0), std::nullopt});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "workflow execution timed out after 0ns");
    EXPECT_EQ(f.runtime->metrics()->workflows_started(), 0u);
    EXPECT_EQ(f.runtime->metrics()->workflows_failed(), 0u);
}

TEST(RuntimeAdmission, ActiveRunRegistryRefusesADuplicateIdAndHonoursGenerations) {
    diag::ScopedCapture capture;
    auto runs = std::make_shared<core::ActiveRuns>();
    auto entry = [](std::uint64_t generation) {
        core::ActiveRun run;
        run.generation = generation;
        run.cancel_cause = std::make_shared<std::atomic<std::uint8_t>>(0);
        run.outputs = std::make_shared<core::RunOutputs>();
        run.pause = std::make_shared<core::PauseControl>();
        return run;
    };
    EXPECT_TRUE(runs->insert("r", entry(1)));
    // The second insert under the same id is refused whatever its generation, and it logs one
    // event with the run id.
    EXPECT_FALSE(runs->insert("r", entry(2)));
    ASSERT_EQ(capture.events().size(), 1u);
    EXPECT_EQ(capture.events()[0].value("run_id"), "r");
    ASSERT_TRUE(runs->find("r"));
    EXPECT_EQ(runs->find("r")->generation, 1u);  // the refused entry replaced nothing
    runs->remove("r", 2);  // another run's guard leaves the entry alone
    EXPECT_EQ(runs->size(), 1u);
    // Removal needs both the id and the generation to match, so a late clean-up by one run can't
    // drop the entry of another with the same id.
    runs->remove("r", 1);
    EXPECT_EQ(runs->size(), 0u);
    EXPECT_EQ(RuntimeFailure::run_already_active("r").to_string(),
              "run 'r' is already active in this runtime: a run id addresses exactly one in-flight execution");
}

TEST(RuntimeAdmission, ZeroLimitsNeverLeaveARuntimeWithoutPermits) {
    core::RuntimeConfig config;
    config.max_concurrent_nodes = 0;
    config.max_concurrent_workflows = 0;
    Fixture f(config);
    // Zero node permits would leave every node waiting, so the default takes its place. For
    // workflows, zero turns into no limit at all.
    EXPECT_EQ(f.runtime->node_permits(), core::default_max_concurrent_nodes());
    EXPECT_GE(f.runtime->node_permits(), 1u);
    EXPECT_FALSE(f.runtime->config().max_concurrent_workflows.has_value());
    EXPECT_TRUE(f.run(single_level(*f.registry, 3, {})));
}

}  // namespace
