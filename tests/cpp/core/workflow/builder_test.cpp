/*
 * Tests how WorkflowBuilder turns nodes and connections into a read-only Workflow, or into the
 * first error it meets. Most tests take the same path: fill a builder, consume it with build()
 * against a registry of echo nodes, then read levels, order, edges or the error from the result.
 * Nodes are numbered in the order they are added, and the ordering rules depend on that number, so
 * the order of the id lists in the tables matters. Tables drive the cases for levels, cycle
 * members and errors; separate tests cover scale, factory failures, lifetime and automatic ids.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/workflow/builder.hpp"
#include "support/node_runner.hpp"
#include "support/test_nodes.hpp"

namespace vantiro::core {
namespace {

using Ids = std::vector<std::string>;
using Edges = std::vector<std::pair<std::string, std::string>>;

// Builds a graph from Echo nodes alone. The position of an id in the list becomes its node index,
// and all connections use the ports out and in, so repeated edges are fully identical.
WorkflowBuilder echo_graph(const Ids& nodes, const Edges& edges, bool cycles) {
    WorkflowBuilder b;
    for (const auto& id : nodes) b.add_node("Echo", id);
    for (const auto& [from, to] : edges) b.connect(from, "out", to, "in");
    b.enable_cycles(cycles);
    return b;
}

Ids ids_of(const Workflow& wf, const std::vector<NodeIndex>& indices) {
    Ids out;
    for (NodeIndex i : indices) out.push_back(wf.node(i).node_id);
    return out;
}

std::vector<Ids> level_ids(const Workflow& wf) {
    std::vector<Ids> out;
    for (const auto& level : wf.levels()) out.push_back(ids_of(wf, level));
    return out;
}

// ---------------------------------------------------------------------------
// Execution levels and topological order.

struct LevelCase {
    const char* name;
    Ids nodes;
    Edges edges;
    bool cycles;
    std::vector<Ids> levels;
    Ids topological_order;  // empty when the graph has cycles
    bool has_cycles;
};

class Levels : public ::testing::TestWithParam<LevelCase> {};

// Builds one graph and checks its levels, topological order and counts. Comparing the connection
// count with the edge list shows that parallel edges are kept and not merged.
TEST_P(Levels, FollowTheOrderingRules) {
    const LevelCase& c = GetParam();
    const NodeRegistry registry = testing::echo_registry({"Echo"});
    auto built = echo_graph(c.nodes, c.edges, c.cycles).build(registry);
    ASSERT_TRUE(built) << built.error().to_string();
    // The first star reaches the shared pointer in the result, the second the workflow. The
    // reference is good only while something still owns that workflow, here built.
    const Workflow& wf = **built;
    EXPECT_EQ(level_ids(wf), c.levels);
    EXPECT_EQ(ids_of(wf, wf.topological_order()), c.topological_order);
    EXPECT_EQ(wf.has_cycles(), c.has_cycles);
    EXPECT_EQ(wf.level_count(), c.levels.size());
    EXPECT_EQ(wf.node_count(), c.nodes.size());
    EXPECT_EQ(wf.connection_count(), c.edges.size());
}

// Acyclic graphs place a node one level below its deepest source; in the diamond, d waits for b
// and c and lands on the third level. Cyclic graphs are walked breadth first from the roots, or
// from node 0 if there are none. In the last case c is node 0: it reaches r, and r reaches a and
// b, listed as b, a because b was added earlier.
INSTANTIATE_TEST_SUITE_P(
    Workflow, Levels,
    ::testing::Values(
        // Unconnected nodes come out in reverse order of addition.
        LevelCase{"unconnected", {"x", "y", "z"}, {}, false, {{"z", "y", "x"}}, {"z", "y", "x"}, false},
        LevelCase{"single", {"a"}, {}, false, {{"a"}}, {"a"}, false},
        LevelCase{"chain", {"a", "b", "c"}, {{"a", "b"}, {"b", "c"}}, false, {{"a"}, {"b"}, {"c"}},
                  {"a", "b", "c"}, false},
        LevelCase{"chain added backwards", {"c", "b", "a"}, {{"a", "b"}, {"b", "c"}}, false,
                  {{"a"}, {"b"}, {"c"}}, {"a", "b", "c"}, false},
        LevelCase{"join", {"a", "b", "c"}, {{"a", "c"}, {"b", "c"}}, false, {{"b", "a"}, {"c"}},
                  {"b", "a", "c"}, false},
        // The target of the later connection first.
        LevelCase{"fan-out", {"a", "b", "c"}, {{"a", "b"}, {"a", "c"}}, false, {{"a"}, {"c", "b"}},
                  {"a", "c", "b"}, false},
        LevelCase{"diamond", {"a", "b", "c", "d"}, {{"a", "b"}, {"a", "c"}, {"b", "d"}, {"c", "d"}}, false,
                  {{"a"}, {"c", "b"}, {"d"}}, {"a", "c", "b", "d"}, false},
        // A node's level follows its deepest source, not its first one.
        LevelCase{"long and short path", {"a", "b", "c"}, {{"a", "c"}, {"a", "b"}, {"b", "c"}}, false,
                  {{"a"}, {"b"}, {"c"}}, {"a", "b", "c"}, false},
        LevelCase{"parallel connections", {"a", "b"}, {{"a", "b"}, {"a", "b"}}, false, {{"a"}, {"b"}},
                  {"a", "b"}, false},
        // Cycles allowed but absent: the acyclic rules apply.
        LevelCase{"acyclic with cycles enabled", {"a", "b", "c"}, {{"a", "b"}, {"a", "c"}}, true,
                  {{"a"}, {"c", "b"}}, {"a", "c", "b"}, false},
        LevelCase{"self-loop", {"a"}, {{"a", "a"}}, true, {{"a"}}, {}, true},
        // The back edge c to a does not move a.
        LevelCase{"cycle behind a root", {"r", "a", "b", "c"}, {{"r", "a"}, {"a", "b"}, {"b", "c"}, {"c", "a"}},
                  true, {{"r"}, {"a"}, {"b"}, {"c"}}, {}, true},
        // No node without incoming connections: node 0 starts.
        LevelCase{"two-node cycle", {"a", "b"}, {{"a", "b"}, {"b", "a"}}, true, {{"a"}, {"b"}}, {}, true},
        LevelCase{"two-node cycle added backwards", {"b", "a"}, {{"a", "b"}, {"b", "a"}}, true,
                  {{"b"}, {"a"}}, {}, true},
        // Unreached nodes share the level after the deepest one.
        LevelCase{"separate cycle", {"r", "x", "y"}, {{"x", "y"}, {"y", "x"}}, true, {{"r"}, {"x", "y"}}, {},
                  true},
        LevelCase{"separate self-loop", {"a", "b"}, {{"a", "a"}}, true, {{"b"}, {"a"}}, {}, true},
        LevelCase{"separate cycle after a chain", {"r", "s", "x", "y"}, {{"r", "s"}, {"x", "y"}, {"y", "x"}}, true,
                  {{"r"}, {"s"}, {"x", "y"}}, {}, true},
        // Cyclic levels list nodes in order of addition; breadth first means
        // the shortest distance from the roots.
        LevelCase{"cyclic breadth first", {"c", "b", "a", "r"},
                  {{"r", "a"}, {"r", "b"}, {"a", "c"}, {"b", "c"}, {"c", "r"}, {"c", "c"}}, true,
                  {{"c"}, {"r"}, {"b", "a"}}, {}, true}),
    [](const auto& info) {
        std::string name = info.param.name;
        for (char& ch : name) {
            // GoogleTest accepts only letters, digits and underscores in a parameter name, so
            // fan-out becomes fan_out. The cast matters because isalnum is undefined for negative
            // char values.
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

TEST(Workflow, WideFanOutListsTargetsMostRecentFirst) {
    constexpr int kTargets = 2000;
    WorkflowBuilder b;
    b.add_node("Echo", "src");
    Ids expected_level;
    for (int i = 0; i < kTargets; ++i) {
        const std::string id = fmt::format("t{}", i);
        b.add_node("Echo", id);
        b.connect("src", "out", id, "in");
        // Inserting at the front builds the expected order directly: t1999 ends up first and t0
        // last.
        expected_level.insert(expected_level.begin(), id);
    }
    auto built = std::move(b).build(testing::echo_registry({"Echo"}));
    ASSERT_TRUE(built) << built.error().to_string();
    const Workflow& wf = **built;
    ASSERT_EQ(wf.level_count(), 2u);
    EXPECT_EQ(ids_of(wf, wf.levels()[0]), Ids{"src"});
    EXPECT_EQ(ids_of(wf, wf.levels()[1]), expected_level);
    for (NodeIndex i = 1; i <= kTargets; ++i) ASSERT_EQ(wf.incoming(i).size(), 1u);
}

// At 100000 nodes in one line, a walk that called itself once per node could exhaust the stack, so
// both the levels and the cycle search have to work without deep recursion.
TEST(Workflow, DeepChainNeedsNoRecursion) {
    constexpr int kDepth = 100000;
    WorkflowBuilder b;
    for (int i = 0; i < kDepth; ++i) {
        b.add_node("Echo", fmt::format("n{}", i));
        if (i > 0) b.connect(fmt::format("n{}", i - 1), "out", fmt::format("n{}", i), "in");
    }
    // Closing the chain into a ring exercises the cycle search at depth too.
    WorkflowBuilder ring = b;
    // The copy was taken before build() consumes b. One more connection puts all the nodes on a
    // single cycle.
    ring.connect(fmt::format("n{}", kDepth - 1), "out", "n0", "in");

    const NodeRegistry registry = testing::echo_registry({"Echo"});
    auto built = std::move(b).build(registry);
    ASSERT_TRUE(built) << built.error().to_string();
    EXPECT_EQ((*built)->level_count(), static_cast<std::size_t>(kDepth));
    EXPECT_EQ((*built)->topological_order().front(), 0u);

    auto refused = std::move(ring).build(registry);
    ASSERT_FALSE(refused);
    ASSERT_NE(refused.error().get_if<WorkflowBuildError::CycleDetected>(), nullptr);
    EXPECT_EQ(refused.error().get_if<WorkflowBuildError::CycleDetected>()->nodes.size(),
              static_cast<std::size_t>(kDepth));
}

// ---------------------------------------------------------------------------
// Cycle members reported when cycles are not enabled.

struct CycleCase {
    const char* name;
    Ids nodes;
    Edges edges;
    // Compared in order, so the table fixes the sequence of the ids as well as the set.
    Ids members;
};

class CycleMembers : public ::testing::TestWithParam<CycleCase> {};

// Checks that the graph is refused with exactly these members, then that enabling cycles is enough
// to make it build. A cyclic workflow has no topological order, hence the empty list.
TEST_P(CycleMembers, AreListedByComponent) {
    const CycleCase& c = GetParam();
    const NodeRegistry registry = testing::echo_registry({"Echo"});
    auto built = echo_graph(c.nodes, c.edges, false).build(registry);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), WorkflowBuildError::cycle_detected(c.members));

    // The same graph with cycles enabled builds.
    auto allowed = echo_graph(c.nodes, c.edges, true).build(registry);
    ASSERT_TRUE(allowed) << allowed.error().to_string();
    EXPECT_TRUE((*allowed)->has_cycles());
    EXPECT_TRUE((*allowed)->topological_order().empty());
}

// Only nodes on a cycle are listed: d points into the triangle and is left out. In these cases the
// component added later comes first, while the ids inside a component follow the order of
// addition, so the cycles a-b and c-d give c, d, a, b.
INSTANTIATE_TEST_SUITE_P(
    Workflow, CycleMembers,
    ::testing::Values(CycleCase{"self_loop", {"a"}, {{"a", "a"}}, {"a"}},
                      CycleCase{"self_loop_beside_chain", {"a", "b", "c"}, {{"a", "b"}, {"c", "c"}}, {"c"}},
                      CycleCase{"triangle_with_tail", {"a", "b", "c", "d"},
                                {{"a", "b"}, {"b", "c"}, {"c", "a"}, {"d", "a"}}, {"a", "b", "c"}},
                      CycleCase{"two_cycles_and_a_loner", {"a", "b", "c", "d", "e"},
                                {{"a", "b"}, {"b", "a"}, {"c", "d"}, {"d", "c"}}, {"c", "d", "a", "b"}},
                      CycleCase{"self_loop_and_cycle", {"a", "b", "c"}, {{"a", "b"}, {"b", "a"}, {"c", "c"}},
                                {"c", "a", "b"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Workflow, CycleDetectedDisplayJoinsIds) {
    auto built = echo_graph({"a", "b", "c"}, {{"a", "b"}, {"b", "c"}, {"c", "a"}}, false)
                     .build(testing::echo_registry({"Echo"}));
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().to_string(), "cycle detected involving nodes: a, b, c");
}

// ---------------------------------------------------------------------------
// Validation: the first problem in build order is reported.

struct ErrorCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> nodes;  // type, id
    std::vector<BuilderConnection> connections;
    WorkflowBuildError expected;
    // Checked on its own, since an error can compare equal while its text has changed.
    const char* display;
};

class BuildErrors : public ::testing::TestWithParam<ErrorCase> {};

// Fills the builder in table order, because that order decides which of several problems is the
// first. Adding bad nodes or connections raises nothing yet; the error appears in build().
TEST_P(BuildErrors, ReportTheFirstProblem) {
    const ErrorCase& c = GetParam();
    WorkflowBuilder b;
    for (const auto& [type, id] : c.nodes) b.add_node(type, id);
    for (const auto& conn : c.connections) b.connect(conn.source_node, conn.source_output, conn.target_node,
                                                     conn.target_input);
    auto built = std::move(b).build(testing::echo_registry({"Echo"}));
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), c.expected);
    EXPECT_EQ(built.error().to_string(), c.display);
}

// The checks run in stages: no nodes, duplicate ids, unknown types, connections, cycles. A case
// with two problems shows which stage wins: two nodes named a of type Missing report the
// duplicate. Within the duplicate check the first repetition counts; in a, b, b, a that is the
// second b. A connection with both ends missing reports its source.
INSTANTIATE_TEST_SUITE_P(
    Workflow, BuildErrors,
    ::testing::Values(
        ErrorCase{"no_nodes", {}, {{"a", "out", "b", "in"}}, WorkflowBuildError::empty_workflow(),
                  "workflow has no nodes"},
        ErrorCase{"duplicate_before_unknown_type",
                  {{"Missing", "a"}, {"Missing", "a"}},
                  {},
                  WorkflowBuildError::duplicate_node_id("a"),
                  "duplicate node ID: a"},
        ErrorCase{"duplicate_first_repeat", {{"Echo", "a"}, {"Echo", "b"}, {"Echo", "b"}, {"Echo", "a"}}, {},
                  WorkflowBuildError::duplicate_node_id("b"), "duplicate node ID: b"},
        ErrorCase{"unknown_type", {{"Echo", "a"}, {"echo", "b"}}, {}, WorkflowBuildError::unknown_node_type("echo"),
                  "unknown node type: echo"},
        ErrorCase{"both_ends_missing",
                  {{"Echo", "a"}},
                  {{"x", "o", "y", "i"}},
                  WorkflowBuildError::invalid_connection("x", "o", "y", "i",
                                                         "source node 'x' does not exist in the workflow"),
                  "invalid connection from x.o to y.i: source node 'x' does not exist in the workflow"},
        ErrorCase{"target_missing",
                  {{"Echo", "a"}},
                  {{"a", "o", "y", "i"}},
                  WorkflowBuildError::invalid_connection("a", "o", "y", "i",
                                                         "target node 'y' does not exist in the workflow"),
                  "invalid connection from a.o to y.i: target node 'y' does not exist in the workflow"},
        // Connection checks come before the cycle test.
        ErrorCase{"bad_connection_after_cycle",
                  {{"Echo", "a"}},
                  {{"a", "o", "a", "i"}, {"a", "o", "b", "i"}},
                  WorkflowBuildError::invalid_connection("a", "o", "b", "i",
                                                         "target node 'b' does not exist in the workflow"),
                  "invalid connection from a.o to b.i: target node 'b' does not exist in the workflow"},
        ErrorCase{"self_loop", {{"Echo", "a"}}, {{"a", "o", "a", "i"}}, WorkflowBuildError::cycle_detected({"a"}),
                  "cycle detected involving nodes: a"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Workflow, FactoryFailureIsCarriedAndLaterFactoriesAreNotCalled) {
    NodeRegistry registry;
    auto probe = std::make_shared<testing::FactoryProbe>();
    const NodeError failure = NodeError::execution_failed("bad cases");
    // The probe is shared with the factory, so the test can still read its call count after the
    // registry has taken ownership of the factory.
    ASSERT_TRUE(registry.register_factory(std::make_unique<testing::EchoFactory>("Echo", "", probe)));
    ASSERT_TRUE(registry.register_factory(std::make_unique<testing::EchoFactory>("T", "", nullptr, failure)));

    WorkflowBuilder b;
    b.add_node("Echo", "first").add_node("T", "n").add_node("Echo", "after");
    auto built = std::move(b).build(registry);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().to_string(), "failed to create node 'n' (type: T)");
    // The display text names the node and its type but leaves out the cause, so the original error
    // has to be reachable through node_error().
    ASSERT_NE(built.error().node_error(), nullptr);
    EXPECT_EQ(*built.error().node_error(), failure);
    // One call, for first. The build stopped at n, so the factory never saw after.
    EXPECT_EQ(probe->calls, 1);
}

TEST(Workflow, UnknownTypeStopsBeforeAnyLaterFactory) {
    NodeRegistry registry;
    auto probe = std::make_shared<testing::FactoryProbe>();
    ASSERT_TRUE(registry.register_factory(std::make_unique<testing::EchoFactory>("Echo", "", probe)));
    WorkflowBuilder b;
    b.add_node("Echo", "a").add_node("Nope", "b").add_node("Echo", "c");
    auto built = std::move(b).build(registry);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), WorkflowBuildError::unknown_node_type("Nope"));
    // Types are looked up node by node during creation: a was already made when Nope failed, and c
    // was not reached. Duplicate ids, in contrast, are found before the types are looked at.
    EXPECT_EQ(probe->calls, 1);
}

// ---------------------------------------------------------------------------
// The built workflow.

TEST(Workflow, KeepsNodesConfigsEdgesAndIncomingLists) {
    NodeRegistry registry;
    auto probe = std::make_shared<testing::FactoryProbe>();
    ASSERT_TRUE(registry.register_factory(std::make_unique<testing::EchoFactory>("Echo", "", probe)));
    const ValueMap config{{"k", Value("v")}};

    WorkflowBuilder b;
    b.add_node("Echo", "a", config).add_node("Echo", "b").add_node("Echo", "c");
    // Port names no node type declares are accepted; the same ports twice
    // make two connections.
    b.connect("a", "x", "c", "p").connect("b", "y", "c", "q").connect("a", "x", "c", "p");
    auto built = std::move(b).build(registry);
    ASSERT_TRUE(built) << built.error().to_string();
    const Workflow& wf = **built;

    // The factory sees the configurations in order of addition, and the node in the workflow holds
    // an equal one.
    ASSERT_EQ(probe->configs.size(), 3u);
    EXPECT_EQ(probe->configs[0], config);
    EXPECT_EQ(wf.node(0).config, config);
    EXPECT_TRUE(wf.node(1).config.empty());

    EXPECT_EQ(wf.index_of("c"), std::optional<NodeIndex>(2));
    EXPECT_EQ(wf.index_of("C"), std::nullopt);
    ASSERT_EQ(wf.edges().size(), 3u);
    // Edges keep the order of the connect calls, so edge 1 is the one from b, with node indices in
    // place of ids.
    EXPECT_EQ(wf.edges()[1].source, 1u);
    EXPECT_EQ(wf.edges()[1].target, 2u);
    EXPECT_EQ(wf.edges()[1].source_output, "y");
    EXPECT_EQ(wf.edges()[1].target_input, "q");

    EXPECT_TRUE(wf.incoming(0).empty());
    EXPECT_TRUE(wf.incoming(1).empty());
    const auto in = wf.incoming(2);
    ASSERT_EQ(in.size(), 3u);
    // Most recently added first; port texts shared with the edges.
    EXPECT_EQ(in[0].source, 0u);
    // Incoming entries run opposite to the edges: entry 0 matches edge 2 and entry 2 matches edge
    // 0. The two connections from a have the same texts, so comparing text alone could not tell
    // them apart.
    EXPECT_TRUE(in[0].source_output.same_payload(wf.edges()[2].source_output));
    EXPECT_EQ(in[1].source, 1u);
    EXPECT_EQ(in[1].target_input, "q");
    EXPECT_TRUE(in[2].target_input.same_payload(wf.edges()[0].target_input));

    auto out = testing::run_node(*wf.node(0).node, ValueMap{{"data", Value(1)}});
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, (ValueMap{{"data", Value(1)}}));
}

// The hash and the node order by id are worked out at build time, from what
// the workflow holds then.
TEST(Workflow, HashAndIdOrderAreFixedAtBuild) {
    const NodeRegistry registry = testing::echo_registry({"Echo"});
    auto built = echo_graph({"m", "b", "z", "a"}, {{"b", "z"}}, false).build(registry);
    ASSERT_TRUE(built);
    const Workflow& wf = **built;
    EXPECT_EQ(wf.hash(), workflow_hash(wf.to_definition()));
    EXPECT_EQ(wf.hash().size(), 16u);
    // The nodes were added as m, b, z, a with indices 0 to 3, so the order by id is 3, 1, 0, 2.
    EXPECT_EQ(ids_of(wf, wf.nodes_by_id()), (Ids{"a", "b", "m", "z"}));
    // id_rank is the inverse of nodes_by_id: index 3, node a, has rank 0.
    for (std::size_t i = 0; i < wf.nodes_by_id().size(); ++i) EXPECT_EQ(wf.id_rank(wf.nodes_by_id()[i]), i);

    // Another node makes another hash; the same graph built again, the same.
    auto other = echo_graph({"m", "b", "z", "a", "c"}, {{"b", "z"}}, false).build(registry);
    auto again = echo_graph({"m", "b", "z", "a"}, {{"b", "z"}}, false).build(registry);
    ASSERT_TRUE(other && again);
    EXPECT_NE((*other)->hash(), wf.hash());
    EXPECT_EQ((*again)->hash(), wf.hash());
}

TEST(Workflow, OutlivesItsRegistryAndConsumesTheBuilder) {
    // Declared outside the block so that the workflow is used after the registry in it is
    // destroyed.
    std::shared_ptr<const Workflow> wf;
    WorkflowBuilder b;
    b.add_node("Echo", "a").connect("a", "o", "a", "i");
    {
        const NodeRegistry registry = testing::echo_registry({"Echo"});
        // The self-loop makes this build fail, as cycles were not enabled. std::move is only a
        // cast, so b can still be inspected afterwards to see what build() left in it.
        auto failed = std::move(b).build(registry);
        ASSERT_FALSE(failed);
        // Spent even though the build failed.
        EXPECT_TRUE(b.nodes().empty());
        EXPECT_TRUE(b.connections().empty());

        WorkflowBuilder ok;
        ok.add_node("Echo", "a");
        auto built = std::move(ok).build(registry);
        ASSERT_TRUE(built);
        // Copies the shared pointer out, which keeps the workflow alive once built and the
        // registry leave scope.
        wf = *built;
    }
    EXPECT_EQ(wf->node(0).node->type_name(), "Echo");
}

// ---------------------------------------------------------------------------
// Automatic ids.

TEST(WorkflowBuilder, AutoIdsCountPerBuilder) {
    WorkflowBuilder b;
    EXPECT_EQ(b.add_node_auto_id("NoOpNode"), "no_op_node_0");
    EXPECT_EQ(b.add_node_auto_id("NoOpNode"), "no_op_node_1");
    // The counter belongs to the builder and not to the type, so the first node of a second type
    // gets 2.
    EXPECT_EQ(b.add_node_auto_id("JSONTransformNode"), "j_s_o_n_transform_node_2");
    ASSERT_EQ(b.nodes().size(), 3u);
    EXPECT_EQ(b.nodes()[2].type_name, "JSONTransformNode");
    EXPECT_EQ(b.nodes()[2].node_id, "j_s_o_n_transform_node_2");

    WorkflowBuilder fresh;
    EXPECT_EQ(fresh.add_node_auto_id("JSONTransformNode"), "j_s_o_n_transform_node_0");
}

TEST(WorkflowBuilder, AutoIdClashingWithExplicitIdFailsAtBuild) {
    WorkflowBuilder b;
    b.add_node("Echo", "echo_0");
    // An explicit id does not advance the counter, so the automatic id is echo_0 too. The builder
    // accepts the clash, and build() reports it.
    b.add_node_auto_id("Echo");
    auto built = std::move(b).build(testing::echo_registry({"Echo"}));
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), WorkflowBuildError::duplicate_node_id("echo_0"));
}

TEST(WorkflowBuilder, SnakeCaseUsesTheUnicodeUppercaseProperty) {
    // An uppercase letter is lowered and, except at the start, preceded by an underscore. Runs are
    // not treated as one word, so JSON gives j_s_o_n, and an underscore already present stays, so
    // My_Node2 gets two in a row. The last literal is split because B would otherwise be read as
    // part of the hex escape.
    const std::pair<const char*, const char*> cases[] = {
        {"NoOpNode", "no_op_node"},
        {"JSONTransformNode", "j_s_o_n_transform_node"},
        {"noop", "noop"},
        {"", ""},
        {"My_Node2", "my__node2"},
        {"\xC3\x84pfelNode", "\xC3\xA4pfel_node"},  // Äpfel
        {"\xCE\xA3\xCE\x91", "\xCF\x83_\xCE\xB1"},  // ΣΑ -> σ_α
        // U+0130 lowers to i followed by U+0307 (full mapping).
        {"X\xC4\xB0", "x_i\xCC\x87"},
        // Circled capital A is uppercase by property, not by category.
        {"a\xE2\x92\xB6", "a_\xE2\x93\x90"},
        // Title case letters (U+01C5) and digits are copied.
        {"\xC7\x85x9", "\xC7\x85x9"},
        // Bytes that are not UTF-8 are copied.
        {"A\xFF" "B", "a\xFF_b"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(snake_case_type_name(in), out) << in;
}

}  // namespace
}  // namespace vantiro::core
