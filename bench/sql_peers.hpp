#pragma once
// What the SQL benchmarks share: the raw peers (a libpq connection and a
// sqlite3 database running statements directly), the rate of a set of
// threads; the PostgreSQL URL comes from bench_support.hpp.
#include <libpq-fe.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"

namespace vantiro::bench {

[[noreturn]] inline void die(const std::string& what) {
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::exit(1);
}

// Items per second of `threads` threads each running `body(thread)`, `total`
// items in all; the clock starts once every thread is ready.
inline double rate(int threads, double total, const std::function<void(int)>& body) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            body(t);
        });
    }
    while (ready.load() < threads) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    go.store(true);
    for (auto& w : workers) w.join();
    return total / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct RawPostgres {
    PGconn* conn;
    explicit RawPostgres(const std::string& url) : conn(PQconnectdb(url.c_str())) {
        if (PQstatus(conn) != CONNECTION_OK) die(PQerrorMessage(conn));
    }
    ~RawPostgres() { PQfinish(conn); }
    // Text parameters; the first column of the first row, if any.
    std::optional<std::string> run(const char* sql, const std::vector<std::string>& params) {
        std::vector<const char*> values;
        for (const auto& p : params) values.push_back(p.c_str());
        PGresult* r = PQexecParams(conn, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                                   nullptr, 0);
        const auto status = PQresultStatus(r);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) die(PQresultErrorMessage(r));
        std::optional<std::string> first;
        if (PQntuples(r) > 0) first = PQgetvalue(r, 0, 0);
        PQclear(r);
        return first;
    }
};

struct RawSqlite {
    sqlite3* db = nullptr;
    explicit RawSqlite(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK) {
            die("sqlite open");
        }
        sqlite3_busy_timeout(db, 5000);
        sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    }
    ~RawSqlite() { sqlite3_close_v2(db); }
    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
        return s;
    }
    // Binds texts (integers where `ints` says), steps to the end; the first
    // column of the first row, if any.
    std::optional<std::string> run(sqlite3_stmt* s, const std::vector<std::string>& params,
                                   const std::vector<bool>& ints = {}) {
        for (std::size_t i = 0; i < params.size(); ++i) {
            if (i < ints.size() && ints[i]) {
                sqlite3_bind_int64(s, static_cast<int>(i + 1), std::stoll(params[i]));
            } else {
                sqlite3_bind_text(s, static_cast<int>(i + 1), params[i].data(), static_cast<int>(params[i].size()),
                                  SQLITE_STATIC);
            }
        }
        std::optional<std::string> first;
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(s, 0);
            if (!first && text != nullptr) first = reinterpret_cast<const char*>(text);
        }
        if (rc != SQLITE_DONE) die(sqlite3_errmsg(db));
        sqlite3_reset(s);
        return first;
    }
};

}  // namespace vantiro::bench
