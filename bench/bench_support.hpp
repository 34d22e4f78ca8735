#pragma once
// Helpers the benchmarks share: seconds per call over a time budget, ours
// against a peer in alternating short rounds (best round of each, so that
// load from other processes affects both alike), and fixture files.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace vantiro::bench {

inline std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

template <class F>
double seconds_per_op(F&& f, double budget = 0.5) {
    using Clock = std::chrono::steady_clock;
    int reps = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
        for (int i = 0; i < 16; ++i) f();
        reps += 16;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < budget);
    return elapsed / reps;
}

template <class A, class B>
std::pair<double, double> compare(A&& ours, B&& peer) {
    double best_a = 1e9, best_b = 1e9;
    for (int round = 0; round < 9; ++round) {
        best_a = std::min(best_a, seconds_per_op(ours, 0.08));
        best_b = std::min(best_b, seconds_per_op(peer, 0.08));
    }
    return {best_a, best_b};
}

}  // namespace vantiro::bench
