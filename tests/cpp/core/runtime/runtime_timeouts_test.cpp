#include "base/async/block_on.hpp"
#include "base/async/runtime.hpp"
#include "core/runtime/runtime_support.hpp"

namespace {

using namespace vantiro;
using namespace vantiro::testing;

// ---------------------------------------------------------------------------
// Time limits

TEST(RuntimeTimeouts, TimeLimitedAndUnlimitedNodesShareLevelsAndWorkers) {
    // A node with a time limit runs as its own raced operation, one without
    // runs in place on its worker; both kinds mix in one level and across
    // levels, with fewer permits than nodes.
    core::RuntimeConfig config;
    config.max_concurrent_nodes = 2;
    config.node_timeouts["limited"] = std::chrono::seconds(60);
    config.node_timeouts["limited_next"] = std::chrono::seconds(60);
    Fixture f(config);
    core::WorkflowBuilder b;
    b.add_node("Echo", "limited", mode("sleep", 2)).add_node("Echo", "free", mode("sleep", 2));
    b.add_node("Echo", "quick").add_node("Echo", "limited_next").add_node("Echo", "free_next");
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
    auto with = [](auto set) {
        core::RuntimeConfig c;
        set(c);
        return c;
    };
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
             c.workflow_timeout = milliseconds(60'000);
             c.max_workflow_duration = milliseconds(20);
         }),
         std::nullopt, mode("sleep", 60'000), "workflow execution timed out after 20ms"},
        {"call time limit, node that never yields", {}, core::ExecuteOpts{std::nullopt, milliseconds(5), std::nullopt},
         mode("busy", 30), "workflow execution timed out after 5ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.config);
        auto r = f.run(single_level(*f.registry, 1, c.node), {}, c.opts);
        ASSERT_FALSE(r);
        std::string text = r.error().to_string();
        if (const auto* e = r.error().node_error()) text += ": " + e->to_string();
        EXPECT_EQ(text, c.expected);
        EXPECT_EQ(f.runtime->metrics()->workflows_failed(), 1u);
    }
}

TEST(RuntimeTimeouts, OverrunningBlockingNodeIsLeftBehindAndItsResultDiscarded) {
    auto rt = async::Runtime::create({async::RuntimeFlavor::MultiThread, 2});
    ASSERT_TRUE(rt);
    Fixture f;
    auto wf = single_level(*f.registry, 1, mode("blocking"));
    // The node only returns once this test releases it, after the run has
    // returned: a runtime that waited for it would deadlock here.
    auto r = async::block_on(**rt, f.runtime->execute_with_opts(wf, {}, core::ExecuteOpts{std::nullopt, 20ms, std::nullopt}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), RuntimeFailure::Kind::Timeout);
    EXPECT_EQ(f.runtime->active_run_count(), 0u);
    f.probe->release_blocking.set_value();
    (*rt)->shutdown();
    EXPECT_EQ(f.runtime->metrics()->nodes_executed(), 0u);
}

TEST(RuntimeTimeouts, SoftLimitFiresTheTokenAndItsWatchdogEndsWithTheRun) {
    Fixture f;
    // The node waits for the soft limit itself, so a stalled machine cannot
    // make it finish first.
    auto r = f.run(single_level(*f.registry, 1, mode("wait_soft", 0)), {}, core::ExecuteOpts{10ms, std::nullopt, std::nullopt});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r->results.at("n0").find("soft_fired"), Value(true));
    // An hour-long soft limit on a quick run: run_io only returns once every
    // task the run left behind has ended, watchdog included.
    auto quick = f.run(single_level(*f.registry, 1, {}), {}, core::ExecuteOpts{std::chrono::hours(1), std::nullopt, std::nullopt});
    ASSERT_TRUE(quick);
    EXPECT_EQ(*quick->results.at("n0").find("soft_fired"), Value(false));
}

}  // namespace
