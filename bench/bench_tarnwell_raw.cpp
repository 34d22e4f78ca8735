// The engine's execute_raw against the databases' own C APIs on the same
// rows: a one-row SELECT by key and a one-row INSERT, for 1 and 8 callers, on
// a SQLite file, PostgreSQL and MariaDB. The peers are sqlite3 prepare/bind/
// step (prepared once), libpq PQexecParams, and Connector/C prepared
// statements (prepared once), one connection per caller, over the same TLS
// sessions the engine uses. Each figure is the best of a few alternating
// rounds. The engine also translates placeholders, binds
// values and decodes every row into a map of values. The SQLite peer opens
// after the engine, in the same process, so it runs under the library
// settings the engine makes before SQLite starts (no allocation statistics).
//
// The servers come from scripts/services.sh (VANTIRO_TEST_PG_URL and
// VANTIRO_TEST_MYSQL_URL, or build/services/*.url); without them their rows
// are skipped.
#include <libpq-fe.h>
#include <mysql.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/block_on.hpp"
#include "bench_support.hpp"
#include "base/async/runtime.hpp"
#include "base/sql/driver/mysql_url.hpp"
#include "tarnwell/tarnwell.hpp"

namespace {

using namespace vantiro;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

// Keys 0 to 999 are filled before timing and are the ones the selects read; inserts take keys from
// 1000 up.
constexpr int kRows = 1000;
constexpr int kOps1 = 4000;
// Per caller, so a round with 8 callers makes 8000 calls in total, against 4000 for the single
// caller.
constexpr int kOps8 = 1000;
constexpr int kRounds = 3;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_tarnwell_raw: %s\n", what.c_str());
    std::exit(1);
}

// Runs body(c) on one thread per caller and returns the calls per second of all of them together.
// Each thread reports ready and spins until go is set, so thread creation isn't timed and the
// callers start together. The clock stops after the last join, so the slowest caller sets the
// time: 8 callers with 1000 calls each in 0.5 s give 16000.
double rate(int callers, int per_caller, const std::function<void(int)>& body) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c) {
        // The index is copied because the loop changes it; the rest can be held by reference,
        // since all threads are joined before this function returns.
        threads.emplace_back([&, c] {
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            body(c);
        });
    }
    while (ready.load() < callers) std::this_thread::yield();
    const auto start = Clock::now();
    go.store(true);
    for (auto& t : threads) t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    return callers * per_caller / secs;
}

// The ratio is raw over engine, so 30000 raw against 20000 engine op/s prints 1.50x.
void report(const char* op, const char* backend, int callers, double ours, double raw) {
    std::printf("%-14s %-11s %7d %12.0f %12.0f %7.2fx\n", op, backend, callers, ours, raw, raw / ours);
}

// The peer: one connection per caller, running `select(key)` or `insert(key)`.
struct RawPeer {
    // Both functions use the same connection and keep it open between them, so a peer belongs to
    // one thread at a time.
    std::function<void(int key)> select;
    std::function<void(int key)> insert;
};
using PeerFactory = std::function<RawPeer()>;

// Returns a factory and opens nothing yet. Each call of the factory opens its own connection and
// prepares both statements, which needs the table to exist by then.
PeerFactory sqlite_peer(const std::string& file, const std::string& table) {
    return [file, table] {
        sqlite3* db = nullptr;
        if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) die("sqlite open");
        // SQLite lets one connection write at a time, so with 8 inserting callers the others wait
        // up to 5 seconds for the lock instead of failing at once.
        sqlite3_busy_timeout(db, 5000);
        // In WAL mode readers and the writer don't block each other, and NORMAL leaves out the
        // sync at each commit, which would otherwise dominate the insert figure.
        sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
        sqlite3_stmt *sel = nullptr, *ins = nullptr;
        sqlite3_prepare_v2(db, ("SELECT id, v FROM " + table + " WHERE id = ?").c_str(), -1, &sel, nullptr);
        sqlite3_prepare_v2(db, ("INSERT INTO " + table + " (id, v) VALUES (?, ?)").c_str(), -1, &ins, nullptr);
        // A shared_ptr runs its deleter even when it holds null, so this serves as a cleanup hook.
        // Both functions below hold a copy, and the last one destroyed finalizes the statements
        // and then closes the connection, in that order because sqlite3_close refuses while
        // statements are open.
        auto keep = std::shared_ptr<void>(nullptr, [db, sel, ins](void*) {
            sqlite3_finalize(sel);
            sqlite3_finalize(ins);
            sqlite3_close(db);
        });
        RawPeer p;
        p.select = [sel, keep](int key) {
            sqlite3_bind_int64(sel, 1, key);
            while (sqlite3_step(sel) == SQLITE_ROW) {
                (void)sqlite3_column_int64(sel, 0);
                (void)sqlite3_column_text(sel, 1);
            }
            // A stepped statement must be reset before it can be bound again for the next key; the
            // reset also ends its read.
            sqlite3_reset(sel);
        };
        p.insert = [ins, keep](int key) {
            sqlite3_bind_int64(ins, 1, key);
            // SQLITE_STATIC tells SQLite not to copy the text, which is allowed because a literal
            // outlives the statement.
            sqlite3_bind_text(ins, 2, "inserted value", -1, SQLITE_STATIC);
            if (sqlite3_step(ins) != SQLITE_DONE) die("sqlite insert");
            sqlite3_reset(ins);
        };
        return p;
    };
}

PeerFactory postgres_peer(const std::string& url, const std::string& table) {
    return [url, table] {
        PGconn* conn = PQconnectdb(url.c_str());
        if (PQstatus(conn) != CONNECTION_OK) die(PQerrorMessage(conn));
        auto keep = std::shared_ptr<void>(nullptr, [conn](void*) { PQfinish(conn); });
        const std::string sel = "SELECT id, v FROM " + table + " WHERE id = $1";
        const std::string ins = "INSERT INTO " + table + " (id, v) VALUES ($1, $2)";
        RawPeer p;
        // The key travels as text and the server infers its type, as no parameter types are given;
        // the final 0 asks for the result in text as well.
        p.select = [conn, sel, keep](int key) {
            const std::string k = std::to_string(key);
            const char* values[] = {k.c_str()};
            PGresult* r = PQexecParams(conn, sel.c_str(), 1, nullptr, values, nullptr, nullptr, 0);
            if (PQresultStatus(r) != PGRES_TUPLES_OK) die(PQresultErrorMessage(r));
            // Each result is allocated by libpq and has to be freed by the caller, once per call.
            PQclear(r);
        };
        p.insert = [conn, ins, keep](int key) {
            const std::string k = std::to_string(key);
            const char* values[] = {k.c_str(), "inserted value"};
            PGresult* r = PQexecParams(conn, ins.c_str(), 2, nullptr, values, nullptr, nullptr, 0);
            if (PQresultStatus(r) != PGRES_COMMAND_OK) die(PQresultErrorMessage(r));
            PQclear(r);
        };
        return p;
    };
}

PeerFactory mysql_peer(const std::string& url, const std::string& table) {
    return [url, table] {
        auto u = *sql::driver::parse_mysql_url(url);
        MYSQL* m = mysql_init(nullptr);
        const my_bool on = 1;
        // Has to be set before connecting, since the TLS choice is made during the handshake.
        mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
        if (!mysql_real_connect(m, u.host.c_str(), u.user.c_str(), u.password.c_str(), u.database.c_str(), u.port, nullptr, 0)) {
            die(mysql_error(m));
        }
        MYSQL_STMT* sel = mysql_stmt_init(m);
        MYSQL_STMT* ins = mysql_stmt_init(m);
        const std::string s = "SELECT id, v FROM " + table + " WHERE id = ?";
        const std::string i = "INSERT INTO " + table + " (id, v) VALUES (?, ?)";
        if (mysql_stmt_prepare(sel, s.c_str(), s.size()) || mysql_stmt_prepare(ins, i.c_str(), i.size())) die(mysql_error(m));
        // The statements are closed while their connection is still open; the hook works as in the
        // SQLite peer.
        auto keep = std::shared_ptr<void>(nullptr, [m, sel, ins](void*) {
            mysql_stmt_close(sel);
            mysql_stmt_close(ins);
            mysql_close(m);
        });
        RawPeer p;
        p.select = [sel, keep](int key) {
            long long k = key;
            MYSQL_BIND param{};
            param.buffer_type = MYSQL_TYPE_LONGLONG;
            param.buffer = &k;
            // Binding stores pointers to locals of this call, so it is done anew each time and
            // can't be moved out to the setup.
            mysql_stmt_bind_param(sel, &param);
            if (mysql_stmt_execute(sel)) die(mysql_stmt_error(sel));
            long long id = 0;
            // Large enough for the rows this bench writes: the longest filled value, "row value
            // 999", has 13 bytes.
            char v[80];
            unsigned long vlen = 0;
            MYSQL_BIND out[2]{};
            out[0].buffer_type = MYSQL_TYPE_LONGLONG;
            out[0].buffer = &id;
            out[1].buffer_type = MYSQL_TYPE_STRING;
            out[1].buffer = v;
            out[1].buffer_length = sizeof v;
            out[1].length = &vlen;
            mysql_stmt_bind_result(sel, out);
            mysql_stmt_store_result(sel);
            // The empty body is enough: each fetch already converts the row into the bound id and
            // v.
            while (mysql_stmt_fetch(sel) == 0) {
            }
            // Releases the stored result so that the statement can be executed again for the next
            // key.
            mysql_stmt_free_result(sel);
        };
        p.insert = [ins, keep](int key) {
            long long k = key;
            const char* text = "inserted value";
            MYSQL_BIND params[2]{};
            params[0].buffer_type = MYSQL_TYPE_LONGLONG;
            params[0].buffer = &k;
            params[1].buffer_type = MYSQL_TYPE_STRING;
            params[1].buffer = const_cast<char*>(text);
            params[1].buffer_length = std::strlen(text);
            mysql_stmt_bind_param(ins, params);
            if (mysql_stmt_execute(ins)) die(mysql_stmt_error(ins));
        };
        return p;
    };
}

// The engine and SQL are taken by value, so they live in the coroutine's frame across its
// suspensions.
asio::awaitable<void> select_loop(std::shared_ptr<tarnwell::TarnWell> e, std::string sql, int caller, int n) {
    for (int i = 0; i < n; ++i) {
        // Spreads the callers over the filled keys: caller 1 starts at 7919 % 1000 = 919, counts
        // up to 999 and goes on at 0. The raw loop uses the same formula, so both sides read the
        // same keys.
        std::vector<core::Value> params{core::Value((caller * 7919 + i) % kRows)};
        auto rows = co_await e->execute_raw(sql, std::move(params));
        if (!rows || rows->size() != 1) die("engine select");
    }
}

asio::awaitable<void> insert_loop(std::shared_ptr<tarnwell::TarnWell> e, std::string sql, int base, int n) {
    for (int i = 0; i < n; ++i) {
        std::vector<core::Value> params{core::Value(base + i), core::Value("inserted value")};
        auto rows = co_await e->execute_raw(sql, std::move(params));
        if (!rows) die("engine insert: " + rows.error().to_string());
    }
}

void bench_backend(async::Runtime& rt, const char* name, const std::string& url, const PeerFactory& make_peer,
                   const std::string& table, std::atomic<int>& next_key) {
    tarnwell::TarnWellConfig config;
    config.database_url = url;
    // One connection for each of the 8 callers, to match the peer's connection per caller.
    config.pool_size = tarnwell::PoolSize::fixed(8);
    config.min_connections = 8;
    config.test_mode = true;
    auto opened = async::block_on(rt, tarnwell::TarnWell::open(config));
    if (!opened) die(opened.error().to_string());
    auto engine = *opened;
    auto must = [&](const std::string& sql) {
        if (!async::block_on(rt, engine->execute_statement(sql))) die("setup: " + sql);
    };
    must("DROP TABLE IF EXISTS " + table);
    must("CREATE TABLE " + table + " (id BIGINT PRIMARY KEY, v VARCHAR(64))");
    for (int i = 0; i < kRows; ++i) {
        if (!async::block_on(rt, engine->execute_raw("INSERT INTO " + table + " (id, v) VALUES (?, ?)",
                                                     {core::Value(i), core::Value("row value " + std::to_string(i))}))) {
            die("fill");
        }
    }
    // Written with ? for every backend, as the engine translates placeholders; the PostgreSQL peer
    // has to write $1 itself.
    const std::string sel = "SELECT id, v FROM " + table + " WHERE id = ?";
    const std::string ins = "INSERT INTO " + table + " (id, v) VALUES (?, ?)";
    // Engine and peer take turns, a few rounds each, and each keeps its best
    // round: on a shared machine the load changes from one second to the next.
    for (int callers : {1, 8}) {
        const int n = callers == 1 ? kOps1 : kOps8;
        std::vector<RawPeer> peers;
        // Made once the table exists and outside the timed part, then reused by all rounds at this
        // caller count, so connecting and preparing never count.
        for (int c = 0; c < callers; ++c) peers.push_back(make_peer());
        double ours_sel = 0, raw_sel = 0, ours_ins = 0, raw_ins = 0;
        for (int round = 0; round < kRounds; ++round) {
            ours_sel = std::max(ours_sel, rate(callers, n, [&](int c) { async::block_on(rt, select_loop(engine, sel, c, n)); }));
            raw_sel = std::max(raw_sel, rate(callers, n, [&](int c) {
                for (int i = 0; i < n; ++i) peers[c].select((c * 7919 + i) % kRows);
            }));
        }
        report("select by key", name, callers, ours_sel, raw_sel);
        // The inserted rows stay, so the selects with 8 callers run on a larger table than those
        // with one: 1000 rows plus 3 rounds of 4000 from each side make 25000. Engine and peer see
        // the same growth.
        for (int round = 0; round < kRounds; ++round) {
            std::vector<int> bases(callers), raw_bases(callers);
            for (int c = 0; c < callers; ++c) {
                // Reserves n consecutive keys for each caller on each side, so no insert hits the
                // primary key twice. In the first round on SQLite with one caller the engine gets
                // 1000 to 4999 and the peer 5000 to 8999.
                bases[c] = next_key.fetch_add(n);
                raw_bases[c] = next_key.fetch_add(n);
            }
            ours_ins = std::max(ours_ins, rate(callers, n, [&](int c) { async::block_on(rt, insert_loop(engine, ins, bases[c], n)); }));
            raw_ins = std::max(raw_ins, rate(callers, n, [&](int c) {
                for (int i = 0; i < n; ++i) peers[c].insert(raw_bases[c] + i);
            }));
        }
        report("insert one row", name, callers, ours_ins, raw_ins);
    }
    // The peers of each pass were destroyed at the end of the loop body, so their connections are
    // already closed when the table is dropped.
    must("DROP TABLE " + table);
    async::block_on(rt, engine->close());
}

}  // namespace

int main() {
    // As many workers as the most callers, as the peer has threads.
    async::RuntimeOptions options;
    options.worker_threads = 8;
    auto rt = async::Runtime::create(options);
    if (!rt) die(rt.error().message);
    const auto dir = std::filesystem::temp_directory_path() / ("vantiro-bench-tarnwell-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string file = (dir / "bench.db").string();
    // The servers can be shared by several runs, so the process id keeps their tables apart.
    const std::string table = "bench_tw_" + std::to_string(::getpid());
    // Starts just past the filled keys and is carried on from one backend to the next; each
    // backend uses up 72000 keys, which stays far within an int.
    std::atomic<int> next_key{kRows};

    std::printf("execute_raw against the C API (ratio = raw op/s / engine op/s; 1.00x is parity)\n");
    std::printf("%-14s %-11s %7s %12s %12s %8s\n", "operation", "backend", "callers", "engine op/s", "raw op/s", "ratio");
    // The engine's URL and the peer's plain path name the same file, so both work on one table.
    bench_backend(**rt, "sqlite-file", "sqlite:" + file + "?mode=rwc", sqlite_peer(file, table), table, next_key);
    if (const auto url = vantiro::bench::service_url("VANTIRO_TEST_PG_URL", "postgres.url"); !url.empty()) {
        bench_backend(**rt, "postgresql", url, postgres_peer(url, table), table, next_key);
    } else {
        std::printf("postgresql: skipped (start it with scripts/services.sh start)\n");
    }
    if (const auto url = vantiro::bench::service_url("VANTIRO_TEST_MYSQL_URL", "mariadb.url"); !url.empty()) {
        bench_backend(**rt, "mariadb", url, mysql_peer(url, table), table, next_key);
    } else {
        std::printf("mariadb: skipped (start it with scripts/services.sh start)\n");
    }
    // By now the SQLite engine and its peers are closed, so nothing holds the database file open.
    std::filesystem::remove_all(dir);
    return 0;
}
