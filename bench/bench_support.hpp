#pragma once
// Helpers the benchmarks share: the PostgreSQL of scripts/services.sh, a
// loop over the SQL databases, seconds per call over a time budget, ours
// against a peer in alternating short rounds (best round of each, so that
// load from other processes affects both alike), and fixture files.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>

namespace vantiro::bench {

// The PostgreSQL of scripts/services.sh: VANTIRO_TEST_PG_URL, else the URL
// file of build/services; empty when neither is there.
inline std::string postgres_url() {
    if (const char* env = std::getenv("VANTIRO_TEST_PG_URL"); env && *env) return env;
    std::ifstream file("build/services/postgres.url");
    std::string url;
    std::getline(file, url);
    return url;
}

// A server URL of scripts/services.sh: the variable `env`, else the file
// `file` of the source tree's build/services; empty when neither is there.
inline std::string service_url(const char* env, const char* file) {
    if (const char* v = std::getenv(env); v && *v) return v;
    std::ifstream in(std::string(VANTIRO_SOURCE_DIR) + "/build/services/" + file);
    std::string url;
    std::getline(in, url);
    return url;
}

// Calls `body(backend, pool URL, SQLite file)` for a SQLite file in a fresh
// folder (removed afterwards), then for PostgreSQL with no file, when it is up.
inline void for_each_database(const std::string& name,
                              const std::function<void(const char*, const std::string&, const std::string&)>& body) {
    const auto dir = std::filesystem::temp_directory_path() / ("vantiro-bench-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string file = (dir / "bench.db").string();
    body("sqlite-file", "sqlite:" + file + "?mode=rwc", file);
    std::filesystem::remove_all(dir);
    if (const std::string url = postgres_url(); !url.empty()) {
        body("postgresql", url, {});
    } else {
        std::printf("postgresql: skipped (start it with scripts/services.sh start)\n");
    }
}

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
