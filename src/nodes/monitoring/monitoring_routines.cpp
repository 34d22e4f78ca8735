/*
 * Walks a directed graph for cycles and summarises duration samples, in two functions that share
 * no state. The search works on vectors owned by the caller: visited carries over from one start
 * to the next, while path and on_path describe the current walk and are unwound again by the time
 * it returns. The statistics sort a copy of their samples, so the caller's order survives.
 */
#include "nodes/monitoring/monitoring_routines.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace vantiro::nodes::monitoring {

// With edges 0 to 1, 1 to 2 and 2 to 0, the path grows to 0, 1, 2; the last edge finds 0 on it and
// records 0, 1, 2. An edge to a node visited but off the path is skipped.
void find_cycles_from(std::uint32_t start, const Adjacency& graph, std::vector<bool>& visited,
                      std::vector<bool>& on_path, std::vector<std::uint32_t>& path,
                      std::vector<std::vector<std::uint32_t>>& cycles) {
    // Each frame is a node on the path and the index of its next edge.
    struct Frame {
        std::uint32_t node;
        std::size_t next = 0;
    };
    std::vector<Frame> stack;
    const auto enter = [&](std::uint32_t v) {
        visited[v] = true;
        on_path[v] = true;
        path.push_back(v);
        stack.push_back(Frame{v});
    };
    enter(start);
    while (!stack.empty()) {
        Frame& top = stack.back();
        const auto& edges = graph[top.node];
        if (top.next == edges.size()) {
            path.pop_back();
            on_path[top.node] = false;
            stack.pop_back();
            continue;
        }
        // The index advances before the descent, so this frame later resumes at its following
        // edge.
        const std::uint32_t t = edges[top.next++];
        if (!visited[t]) {
            enter(t);  // `top` may dangle from here on
        } else if (on_path[t]) {
            const auto at = std::find(path.begin(), path.end(), t);
            cycles.emplace_back(at, path.end());
        }
    }
}

core::ValueMap benchmark_statistics(const std::vector<double>& samples) {
    const std::size_t n = samples.size();
    double mean = 0, std_dev = 0, min = 0, max = 0, p50 = 0, p95 = 0, p99 = 0, throughput = 0;
    if (n > 0) {
        double sum = 0;
        for (double s : samples) sum += s;
        mean = sum / static_cast<double>(n);
        double squares = 0;
        for (double s : samples) squares += (s - mean) * (s - mean);
        std_dev = std::sqrt(squares / static_cast<double>(n));
        std::vector<double> sorted = samples;
        // NaN compares equal to everything: a stable sort on "less" alone
        // leaves it where it stands.
        std::stable_sort(sorted.begin(), sorted.end(), [](double a, double b) { return a < b; });
        min = sorted.front();
        max = sorted.back();
        // With 5 samples, p95 has rank 0.95 * 4 = 3.8, giving 0.2 of sorted[3] plus 0.8 of
        // sorted[4]. A whole rank, as with a single sample, returns that element directly.
        const auto percentile = [&](double p) {
            const double rank = p * static_cast<double>(n - 1);
            const auto lo = static_cast<std::size_t>(std::floor(rank));
            const auto hi = static_cast<std::size_t>(std::ceil(rank));
            if (lo == hi) return sorted[lo];
            const double f = rank - static_cast<double>(lo);
            return sorted[lo] * (1 - f) + sorted[hi] * f;
        };
        p50 = percentile(0.5);
        p95 = percentile(0.95);
        p99 = percentile(0.99);
        // Turns nanoseconds per operation into operations per second: a mean of 2000 gives 500000.
        // The test avoids dividing by zero.
        throughput = mean > 0 ? 1'000'000'000.0 / mean : 0.0;
    }
    core::ValueMap out;
    out.insert_or_assign(std::string_view("mean_ns"), core::Value(mean));
    out.insert_or_assign(std::string_view("std_dev_ns"), core::Value(std_dev));
    out.insert_or_assign(std::string_view("min_ns"), core::Value(min));
    out.insert_or_assign(std::string_view("max_ns"), core::Value(max));
    out.insert_or_assign(std::string_view("p50_ns"), core::Value(p50));
    out.insert_or_assign(std::string_view("p95_ns"), core::Value(p95));
    out.insert_or_assign(std::string_view("p99_ns"), core::Value(p99));
    out.insert_or_assign(std::string_view("throughput_ops_per_sec"), core::Value(throughput));
    out.insert_or_assign(std::string_view("sample_count"), core::Value(static_cast<std::int64_t>(n)));
    return out;
}

}  // namespace vantiro::nodes::monitoring
