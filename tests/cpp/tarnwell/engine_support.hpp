#pragma once
// Shared helpers of the engine tests: the tests' runtime, the three
// backends' URLs (a SQLite file, and the TLS servers of scripts/services.sh).
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "support/async_run.hpp"
#include "support/global_capture.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"
#include "tarnwell/tarnwell.hpp"

namespace vantiro::tarnwell::testing {

// The engines run on the tests' one runtime; their events are captured from
// every thread.
using ::vantiro::testing::GlobalCapture;
using ::vantiro::testing::run;

inline std::string unique_name(const char* stem) {
    static std::mt19937_64 rng(std::random_device{}());
    return fmt::format("{}_{:x}", stem, rng() & 0xffffffffffull);
}

// A fresh folder of the test's own, removed at the end.
struct TempDir : ::vantiro::testing::TempDir {
    TempDir() : ::vantiro::testing::TempDir("vantiro-tarnwell") {}
};

inline std::optional<std::string> backend_url(const std::string& backend, const TempDir& dir) {
    if (backend == "sqlite") return "sqlite:" + dir.file("engine.db") + "?mode=rwc";
    if (backend == "postgres") return vantiro::testing::postgres_test_url();
    return vantiro::testing::service_url("VANTIRO_TEST_MYSQL_URL", "mariadb.url");
}

}  // namespace vantiro::tarnwell::testing

// Declares `var` as the URL of `backend` (its SQLite file in the TempDir
// `dir`), or skips the test when that server is not up (fails it under make
// test).
#define VANTIRO_BACKEND_URL_OR_SKIP(var, backend, dir)                                                           \
    auto var##_opt = ::vantiro::tarnwell::testing::backend_url(backend, dir);                                    \
    if (!var##_opt) {                                                                                            \
        if (::vantiro::testing::services_required()) FAIL() << (backend) << " is not up (scripts/services.sh)";  \
        GTEST_SKIP() << (backend) << " not running: start it with scripts/services.sh start";                    \
    }                                                                                                            \
    const std::string var = *var##_opt

namespace vantiro::tarnwell::testing {

// The configuration the tests open engines with: quiet background tasks.
inline TarnWellConfig test_config(std::string url) {
    TarnWellConfig c;
    c.database_url = std::move(url);
    c.connect_timeout_secs = 10;
    return c;
}

inline std::shared_ptr<TarnWell> open_or_fail(TarnWellConfig config) {
    auto engine = run(TarnWell::open(std::move(config)));
    if (!engine) {
        ADD_FAILURE() << engine.error().to_string();
        return nullptr;
    }
    return *engine;
}

// A test on one backend (its name the parameter): an open engine and a
// fresh table name, dropped with the engine closed at the end. A backend
// that is not running skips, unless the services are required.
class BackendTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        VANTIRO_BACKEND_URL_OR_SKIP(url, GetParam(), dir_);
        url_ = url;
        table_ = unique_name("tw");
        TarnWellConfig config = test_config(url_);
        configure(config);
        engine_ = open_or_fail(std::move(config));
        ASSERT_TRUE(engine_);
    }
    // A fixture's own settings on top of the tests' defaults.
    virtual void configure(TarnWellConfig&) {}
    void TearDown() override {
        if (engine_) {
            (void)run(engine_->execute_statement("DROP TABLE IF EXISTS " + table_));
            run(engine_->close());
        }
    }

    TempDir dir_;
    std::string url_;
    std::string table_;
    std::shared_ptr<TarnWell> engine_;
};

inline std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

inline std::string capture(const std::string& command) {
    std::string out;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
}

// Runs `sql` with the database's own command-line client; its output as text.
inline std::string outside(const std::string& backend, const std::string& url, const std::string& sql) {
    if (backend == "sqlite") {
        std::string path = url.substr(std::string("sqlite:").size());
        path = path.substr(0, path.find('?'));
        return capture("sqlite3 " + shell_quote(path) + " " + shell_quote(sql));
    }
    if (backend == "postgres") return capture("psql -X -A -t " + shell_quote(url) + " -c " + shell_quote(sql));
    // mysql://user:password@host:port/database
    const std::string rest = url.substr(url.find("://") + 3);
    const auto at = rest.rfind('@');
    const std::string user_pass = rest.substr(0, at), host_port_db = rest.substr(at + 1);
    const std::string user = user_pass.substr(0, user_pass.find(':')), pass = user_pass.substr(user_pass.find(':') + 1);
    const std::string host_port = host_port_db.substr(0, host_port_db.find('/'));
    std::string db = host_port_db.substr(host_port_db.find('/') + 1);
    db = db.substr(0, db.find('?'));
    const std::string host = host_port.substr(0, host_port.find(':')), port = host_port.substr(host_port.find(':') + 1);
    return capture("mariadb --ssl -N -B -h " + shell_quote(host) + " -P " + shell_quote(port) + " -u " + shell_quote(user) +
                   " -p" + shell_quote(pass) + " " + shell_quote(db) + " -e " + shell_quote(sql));
}

}  // namespace vantiro::tarnwell::testing
