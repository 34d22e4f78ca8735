#pragma once
// Test servers started by scripts/services.sh. Under `make test` their URLs
// come in through the environment and a missing server fails the test; run
// by hand, the URL is read from the build's services folder, and a test whose
// server is not up skips with the reason.
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vantiro::testing {

inline std::optional<std::string> postgres_test_url() {
    if (const char* env = std::getenv("VANTIRO_TEST_PG_URL"); env && *env) return std::string(env);
#ifdef VANTIRO_SERVICES_DIR
    std::ifstream file(std::string(VANTIRO_SERVICES_DIR) + "/postgres.url");
    std::string url;
    if (file && std::getline(file, url) && !url.empty()) return url;
#endif
    return std::nullopt;
}

inline bool services_required() {
    const char* env = std::getenv("VANTIRO_REQUIRE_SERVICES");
    return env && *env && std::string(env) != "0";
}

}  // namespace vantiro::testing

// Declares `var` as the PostgreSQL URL, or skips (fails under make test).
#define VANTIRO_POSTGRES_URL_OR_SKIP(var)                                                                  \
    auto var##_opt = ::vantiro::testing::postgres_test_url();                                              \
    if (!var##_opt) {                                                                                      \
        if (::vantiro::testing::services_required()) FAIL() << "PostgreSQL is not up (scripts/services.sh)"; \
        GTEST_SKIP() << "PostgreSQL not running: start it with scripts/services.sh start";                 \
    }                                                                                                      \
    const std::string var = *var##_opt

namespace vantiro::testing {

// A URL written by scripts/services.sh: from the environment variable `env`,
// else from the file `file` of the build's services folder.
inline std::optional<std::string> service_url(const char* env, const char* file) {
    if (const char* value = std::getenv(env); value && *value) return std::string(value);
#ifdef VANTIRO_SERVICES_DIR
    std::ifstream in(std::string(VANTIRO_SERVICES_DIR) + "/" + file);
    std::string url;
    if (in && std::getline(in, url) && !url.empty()) return url;
#else
    (void)file;
#endif
    return std::nullopt;
}

// The CA of the TLS NATS server.
inline std::string nats_test_ca() {
    if (const char* value = std::getenv("VANTIRO_TEST_NATS_CA"); value && *value) return value;
#ifdef VANTIRO_SERVICES_DIR
    return std::string(VANTIRO_SERVICES_DIR) + "/nats/ca.pem";
#else
    return {};
#endif
}

// The CA that signed the TLS PostgreSQL and MariaDB servers' certificates.
inline std::string db_test_ca() {
    if (const char* value = std::getenv("VANTIRO_TEST_DB_CA"); value && *value) return value;
#ifdef VANTIRO_SERVICES_DIR
    return std::string(VANTIRO_SERVICES_DIR) + "/tls/ca.pem";
#else
    return {};
#endif
}

}  // namespace vantiro::testing

// Declares `var` as the URL of a service, or skips (fails under make test).
#define VANTIRO_SERVICE_URL_OR_SKIP(var, env, file)                                                         \
    auto var##_opt = ::vantiro::testing::service_url(env, file);                                            \
    if (!var##_opt) {                                                                                       \
        if (::vantiro::testing::services_required()) FAIL() << env " is not set (scripts/services.sh)";    \
        GTEST_SKIP() << env " is not set: start the servers with scripts/services.sh start";                       \
    }                                                                                                       \
    const std::string var = *var##_opt
