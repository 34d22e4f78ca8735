/*
 * Checks the cycle search on small graphs with hand-listed cycles and on one very long ring, then
 * the benchmark figures against values worked out by hand. The graph tests go through all_cycles,
 * which starts a search from each vertex still unvisited and passes the same marks, path and
 * result list to all of them. The statistics test reads its figures by key from the returned map.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "nodes/monitoring/monitoring_routines.hpp"

namespace vantiro::nodes::monitoring {
namespace {

using Cycles = std::vector<std::vector<std::uint32_t>>;

Cycles all_cycles(const Adjacency& graph) {
    std::vector<bool> visited(graph.size()), on_path(graph.size());
    std::vector<std::uint32_t> path;
    Cycles cycles;
    for (std::uint32_t v = 0; v < graph.size(); ++v) {
        // The shared marks keep one cycle from being reported again from another start: in 0 -> 1
        // -> 2 -> 0 the search from 0 reaches all three.
        if (!visited[v]) find_cycles_from(v, graph, visited, on_path, path, cycles);
    }
    EXPECT_TRUE(path.empty());
    return cycles;
}

TEST(CycleSearch, BackEdgesInVisitingOrder) {
    const struct {
        Adjacency graph;
        Cycles cycles;
    } cases[] = {
        {{{1}, {2}, {0}}, {{0, 1, 2}}},
        {{{1}, {1}}, {{1}}},                       // a self-loop is a cycle
        {{{1, 2}, {2}, {}}, {}},                   // no back edge
        {{{1}, {0, 0}}, {{0, 1}, {0, 1}}},         // parallel edges record it twice
        {{{1}, {2, 0}, {1}}, {{1, 2}, {0, 1}}},    // closed in the order met
    };
    for (const auto& c : cases) EXPECT_EQ(all_cycles(c.graph), c.cycles);
}

TEST(CycleSearch, LongWaitChainDoesNotExhaustTheStack) {
    constexpr std::uint32_t n = 2'000'000;
    Adjacency graph(n);
    // Builds a single ring through all n vertices, so a search that recursed once per vertex would
    // need two million nested calls.
    for (std::uint32_t v = 0; v + 1 < n; ++v) graph[v].push_back(v + 1);
    graph[n - 1].push_back(0);
    const Cycles cycles = all_cycles(graph);
    ASSERT_EQ(cycles.size(), 1u);
    EXPECT_EQ(cycles[0].size(), n);
    EXPECT_EQ(cycles[0].front(), 0u);
}

double num(const core::ValueMap& m, std::string_view key) { return m.find(key)->as_float(); }

TEST(BenchmarkStatistics, PercentilesAndEmpty) {
    const auto s = benchmark_statistics({1, 2, 3, 4});
    EXPECT_DOUBLE_EQ(num(s, "mean_ns"), 2.5);
    // The variance divides by the sample count, not by one less: (2.25 + 0.25 + 0.25 + 2.25) / 4 =
    // 1.25.
    EXPECT_DOUBLE_EQ(num(s, "std_dev_ns"), std::sqrt(1.25));
    EXPECT_DOUBLE_EQ(num(s, "min_ns"), 1);
    EXPECT_DOUBLE_EQ(num(s, "max_ns"), 4);
    EXPECT_DOUBLE_EQ(num(s, "p50_ns"), 2.5);
    // Percentiles interpolate between sorted samples: p95 sits at rank 0.95 * 3 = 2.85, giving 3 +
    // 0.85 * (4 - 3) = 3.85.
    EXPECT_NEAR(num(s, "p95_ns"), 3.85, 1e-12);
    EXPECT_NEAR(num(s, "p99_ns"), 3.97, 1e-12);
    EXPECT_DOUBLE_EQ(num(s, "throughput_ops_per_sec"), 400'000'000);
    EXPECT_EQ(s.find("sample_count")->as_int(), 4);

    const auto one = benchmark_statistics({100});
    for (auto key : {"mean_ns", "min_ns", "max_ns", "p50_ns", "p95_ns", "p99_ns"}) EXPECT_EQ(num(one, key), 100);
    EXPECT_EQ(num(one, "std_dev_ns"), 0);
    EXPECT_EQ(num(one, "throughput_ops_per_sec"), 10'000'000);

    const auto none = benchmark_statistics({});
    EXPECT_EQ(none.size(), 9u);
    EXPECT_EQ(num(none, "mean_ns"), 0);
    EXPECT_EQ(none.find("sample_count")->as_int(), 0);
}

}  // namespace
}  // namespace vantiro::nodes::monitoring
