#pragma once
// The databases the SQL store tests run on: a SQLite file in a fresh folder,
// or a fresh PostgreSQL database (created for the test and dropped after it,
// so tests in parallel processes never share tables).
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/sql/pool.hpp"
#include "base/sql/sql_test_support.hpp"
#include "core/stores/sql/infra_schema.hpp"
#include "support/services.hpp"

namespace vantiro::core::stores::testing {

using sql::testing::run;

// The value of a store operation that must succeed; the test fails (and the
// case stops) with the error's text otherwise.
template <class T, class E>
T must(base::Result<T, E> r) {
    if (!r) {
        ADD_FAILURE() << r.error().to_string();
        throw std::runtime_error(r.error().to_string());
    }
    return std::move(*r);
}

// Runs raw SQL (fixtures that plant rows, checks that read them back).
inline sql::QueryResult raw(const DurabilityPool& pool, sql::Query query) {
    auto r = run(pool->execute(std::move(query)));
    if (!r) {
        ADD_FAILURE() << r.error().display();
        return {};
    }
    return std::move(*r);
}

// One database for one test.
class ScratchDatabase {
public:
    // "sqlite" or "postgres"; `ok()` is false (and the test skipped or
    // failed) when PostgreSQL is not up.
    explicit ScratchDatabase(std::string_view kind) : postgres_(kind == "postgres") {
        if (!postgres_) {
            std::string pattern = (std::filesystem::temp_directory_path() / "vantiro-store-XXXXXX").string();
            dir_ = ::mkdtemp(pattern.data());
            url_ = fmt::format("sqlite:{}?mode=rwc", (dir_ / "stores.db").string());
            return;
        }
        auto base = vantiro::testing::postgres_test_url();
        if (!base) return;
        static std::mt19937_64 rng(std::random_device{}());
        name_ = fmt::format("vt_{:x}", rng());
        admin_url_ = *base;
        exec_admin(fmt::format("CREATE DATABASE {}", name_));
        url_ = admin_url_.substr(0, admin_url_.rfind('/') + 1) + name_;
    }
    ~ScratchDatabase() {
        if (postgres_ && !name_.empty()) exec_admin(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name_));
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }
    bool ok() const { return !url_.empty(); }
    bool postgres() const { return postgres_; }
    const std::string& url() const { return url_; }
    std::string file(const std::string& name) const { return (dir_ / name).string(); }

    DurabilityPool pool() {
        auto p = run(connect_durability_pool(url_));
        if (!p) ADD_FAILURE() << p.error();
        return p ? *p : nullptr;
    }

private:
    void exec_admin(std::string sql) {
        auto pool = run(sql::Pool::connect(admin_url_));
        if (!pool) {
            ADD_FAILURE() << pool.error().display();
            return;
        }
        auto r = run((*pool)->execute(sql::Query(std::move(sql))));
        if (!r) ADD_FAILURE() << r.error().display();
    }

    bool postgres_;
    std::filesystem::path dir_;
    std::string admin_url_;
    std::string name_;
    std::string url_;
};

// A fixture run once per implementation of a store contract: "memory",
// "sqlite_file", "sql_sqlite" or "sql_postgres" (the SQL store over a pool).
class BackendFixture : public ::testing::TestWithParam<const char*> {
protected:
    // Opens the parameter's database (nothing for "memory"); skips the test,
    // or fails it under make test, when PostgreSQL is not up.
    void open_database() {
        kind_ = GetParam();
        if (kind_ == "memory") return;
        db_.emplace(kind_ == "sql_postgres" ? "postgres" : "sqlite");
        if (!db_->ok()) {
            if (vantiro::testing::services_required()) FAIL() << "PostgreSQL is not up (scripts/services.sh)";
            GTEST_SKIP() << "PostgreSQL not running: start it with scripts/services.sh start";
        }
        if (kind_ != "sqlite_file") pool_ = db_->pool();
    }
    bool sql() const { return kind_ == "sql_sqlite" || kind_ == "sql_postgres"; }

    std::string kind_;
    std::optional<ScratchDatabase> db_;
    DurabilityPool pool_;
};

}  // namespace vantiro::core::stores::testing

// In a test of a backend-parameterised fixture: skip (or fail under make
// test) when the database is not available.
#define VANTIRO_REQUIRE_DATABASE(db)                                                                       \
    if (!(db).ok()) {                                                                                      \
        if (::vantiro::testing::services_required()) FAIL() << "PostgreSQL is not up (scripts/services.sh)"; \
        GTEST_SKIP() << "PostgreSQL not running: start it with scripts/services.sh start";                 \
    }
