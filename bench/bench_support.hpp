#pragma once
// What the benchmarks share.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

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

}  // namespace vantiro::bench
