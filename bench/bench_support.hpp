#pragma once
// What the benchmarks share.
#include <cstdlib>
#include <fstream>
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

}  // namespace vantiro::bench
