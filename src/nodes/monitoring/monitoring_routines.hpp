#pragma once
// Pure routines of the monitoring nodes: the depth-first cycle search over a
// wait-for graph (its path on an explicit stack, so a long wait chain cannot
// exhaust the call stack) and the summary statistics of duration samples.
#include <cstdint>
#include <vector>

#include "core/value.hpp"

namespace vantiro::nodes::monitoring {

// Outgoing edge targets per node, in the order the search walks them.
using Adjacency = std::vector<std::vector<std::uint32_t>>;

// Searches from `start`: marks nodes visited, and appends to `cycles` the
// part of the current path from t to its end for every edge that reaches a
// node t still on the path. Callers start it at every node not yet visited.
void find_cycles_from(std::uint32_t start, const Adjacency& graph, std::vector<bool>& visited,
                      std::vector<bool>& on_path, std::vector<std::uint32_t>& path,
                      std::vector<std::vector<std::uint32_t>>& cycles);

// mean_ns, std_dev_ns (population), min_ns, max_ns, p50_ns, p95_ns, p99_ns
// (linear interpolation between the closest ranks), throughput_ops_per_sec
// and sample_count; all zero for no samples.
core::ValueMap benchmark_statistics(const std::vector<double>& samples_ns);

}  // namespace vantiro::nodes::monitoring
