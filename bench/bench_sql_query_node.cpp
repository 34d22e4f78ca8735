// SQLQueryNode fetching 100,000 rows of five typed columns (integer, float,
// boolean, text, bytes) into row objects, on a SQLite file and on
// PostgreSQL, against Python's own database clients on the same table in the
// same run: the sqlite3 module and psycopg2 (RealDictCursor), both making a
// dict of each row. Best of several rounds each, in milliseconds.
//
// PostgreSQL comes from VANTIRO_TEST_PG_URL or build/services/postgres.url
// (scripts/services.sh start); without it that row is skipped.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/async/block_on.hpp"
#include "base/async/runtime.hpp"
#include "bench_support.hpp"
#include "core/node_api/execution_context.hpp"
#include "nodes/sql/pool_registry.hpp"
#include "nodes/sql/sql_nodes.hpp"

namespace {

using namespace vantiro;
using Clock = std::chrono::steady_clock;
// Both sides use this count: the loop in run_database and, passed as its last argument, the Python
// script.
constexpr int kRounds = 7;

// Goes to stderr so that stdout holds result lines only. std::exit skips the destructors of
// locals, so a failed run leaves its pool and table as they are.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::exit(1);
}

// Inside single quotes the shell takes every character literally except the quote itself, so each
// quote closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// The peer's best round in seconds, from a subprocess under Debian's Python.
double python_peer(const char* backend, const std::string& target) {
    const std::string command = fmt::format("/usr/bin/python3 {}/bench/sql_query_rows.py {} {} {}", VANTIRO_SOURCE_DIR,
                                            backend, shell_quote(target), kRounds);
    // The peer opens the database by itself from the target, so the table must be filled before
    // this call and dropped only after it.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) die("cannot start the Python peer");
    char buf[64] = {};
    const bool read = std::fgets(buf, sizeof buf, pipe) != nullptr;
    // pclose stands first so that the child is waited for even when nothing was read; a non-zero
    // exit status counts as failure even if a number was printed.
    if (::pclose(pipe) != 0 || !read) die(fmt::format("the Python peer failed ({})", backend));
    return std::atof(buf);
}

void run_database(async::Runtime& rt, const char* label, const std::string& url, const std::string& file) {
    const bool sqlite = !file.empty();
    core::ExecutionContext ctx;
    // Both node kinds reach the pool through this registry: the connection node stores it under
    // the key "bench", and later queries name that key.
    auto extensions = std::make_shared<core::Extensions>();
    auto registry = std::make_shared<nodes::sql::PoolRegistry>();
    extensions->set(nodes::sql::PoolRegistryHandle{registry});
    ctx.extensions = extensions;
    // Makes a fresh node for each call, so a timed query includes creating its node and starting
    // the coroutine as well as the fetch. An error from either step ends the program.
    const auto execute = [&](const core::NodeFactory& factory, core::ValueMap config, core::ValueMap in) {
        auto node = factory.create(std::move(config));
        if (!node) die(node.error().to_string());
        auto r = async::block_on(rt, (*node)->execute(std::move(in), ctx));
        if (!r) die(r.error().to_string());
        return std::move(*r);
    };
    auto connection = nodes::sql::make_database_connection_factory();
    auto query = nodes::sql::make_sql_query_factory();
    execute(*connection, core::ValueMap{{"connection_string", core::Value(url)}, {"pool_key", core::Value("bench")}},
            core::ValueMap{{"action", core::Value("connect")}});
    const auto sql = [&](std::string text) {
        return execute(*query, {}, core::ValueMap{{"pool", core::Value("bench")}, {"query", core::Value(text)}});
    };
    // Clears a table left behind by a run that stopped before its final drop, which would make
    // CREATE TABLE fail.
    sql("DROP TABLE IF EXISTS bench_rows");
    if (sqlite) {
        sql("CREATE TABLE bench_rows (id INTEGER PRIMARY KEY, f REAL, b BOOLEAN, s TEXT, y BLOB)");
        // The recursion starts at 1 and stops once x reaches 100000, giving exactly that many
        // rows. Row 3, for example, holds 1.5, true and 'row text 3' besides its key and 16 random
        // bytes.
        sql("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 100000) "
            "INSERT INTO bench_rows SELECT x, x * 0.5, x % 2, 'row text ' || x, randomblob(16) FROM n");
    } else {
        sql("CREATE TABLE bench_rows (id BIGINT PRIMARY KEY, f DOUBLE PRECISION, b BOOLEAN, s TEXT, y BYTEA)");
        // PostgreSQL does not assign an integer to a boolean column, hence the comparison. The 32
        // hex digits of an md5 decode to 16 bytes, the same blob size as on SQLite.
        sql("INSERT INTO bench_rows SELECT x, x * 0.5, x % 2 = 0, 'row text ' || x, "
            "decode(md5(x::text), 'hex') FROM generate_series(1, 100000) AS x");
    }
    double ours = 1e9;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = Clock::now();
        auto out = sql("SELECT id, f, b, s, y FROM bench_rows");
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // Checked after the clock is read, so neither the check nor freeing the rows at the end of
        // the round is counted.
        if (out.find("row_count")->as_int() != 100000) die("short result");
        ours = std::min(ours, seconds);
    }
    const double peer = python_peer(sqlite ? "sqlite" : "postgres", sqlite ? file : url);
    // Times are in seconds here, so a ratio above 1 means the node is faster: 0.100 s against
    // 0.250 s prints 2.50x.
    std::printf("SQLQueryNode 100000 rows x 5 columns [%s]: ours %.1f ms, peer (Python %s, dict rows) %.1f ms, "
                "peer/ours %.2fx\n",
                label, ours * 1e3, sqlite ? "sqlite3" : "psycopg2", peer * 1e3, peer / ours);
    sql("DROP TABLE bench_rows");
    execute(*connection, core::ValueMap{{"pool_key", core::Value("bench")}},
            core::ValueMap{{"action", core::Value("disconnect")}});
}

}  // namespace

int main() {
    async::RuntimeOptions options;
    options.worker_threads = 2;
    auto rt = async::Runtime::create(options);
    if (!rt) die("runtime");
    bench::for_each_database("sql-query-node", [&](const char* label, const std::string& url, const std::string& file) {
        run_database(**rt, label, url, file);
    });
    return 0;
}
