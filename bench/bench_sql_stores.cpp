// The SQL stores against the database's own C API on the same statements:
// checkpoint save and load_latest (a checkpoint of 20 completed nodes) and
// idempotency put and get, for one caller and for 8 callers, on a SQLite
// file and on PostgreSQL. The peer is a loop of sqlite3 prepare/bind/step
// (statements prepared once) or libpq PQexecParams over the same pre-encoded
// rows, one connection per caller; the stores also encode and decode records.
//
// PostgreSQL comes from VANTIRO_TEST_PG_URL or build/services/postgres.url
// (scripts/services.sh start); without it those rows are skipped.
#include <libpq-fe.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/block_on.hpp"
#include "base/async/runtime.hpp"
#include "base/time/time_text.hpp"
#include "bench_support.hpp"
#include "core/stores/sql/infra_schema.hpp"
#include "core/stores/sql/sql_checkpoint_store.hpp"
#include "core/stores/sql/sql_idempotency_store.hpp"
#include "core/stores/sql/sqlite_checkpoint_store.hpp"
#include "sql_peers.hpp"

namespace {

using namespace vantiro;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

// Counts are per caller: one caller performs 2000 operations, eight callers 3200 together.
constexpr int kOpsPerCaller1 = 2000;
constexpr int kOpsPerCaller8 = 400;

using bench::die;
using bench::RawPostgres;
using bench::RawSqlite;

// Spreads the checkpoints over 50 run ids. Callers pass caller * 100000 + i, and 100000 is a
// multiple of 50, so caller 3 at i = 7 lands on bench-run-7 just as caller 0 does: all callers
// write to the same runs.
core::WorkflowCheckpoint sample_checkpoint(int i) {
    auto cp = core::WorkflowCheckpoint::create("bench-run-" + std::to_string(i % 50), "bench-hash");
    for (int n = 0; n < 20; ++n) {
        core::ValueMap out;
        out.insert_or_assign("result", core::Value("node output text number " + std::to_string(n)));
        out.insert_or_assign("count", core::Value(std::int64_t{n * 17}));
        // The divisor is a double, so node 1 gets 0.333... and not the 0 of integer division.
        out.insert_or_assign("ratio", core::Value(n / 3.0));
        cp.completed_nodes.emplace("node-" + std::to_string(n), std::move(out));
    }
    cp.pending_node_ids = {"node-20", "node-21"};
    cp.current_level = 3;
    return cp;
}

// Must hold the same two fields as result_json in bench_backend, or the stores and the raw peers
// would write different results.
core::ValueMap sample_output() {
    core::ValueMap out;
    out.insert_or_assign("answer", core::Value("cached node output"));
    out.insert_or_assign("n", core::Value(std::int64_t{42}));
    return out;
}

// Ops per second of `callers` threads each running `body(caller)`, which
// performs `per_caller` operations.
double rate(int callers, int per_caller, const std::function<void(int)>& body) {
    // The shared helper takes the total number of operations, not the number per caller, so 8
    // callers of 400 pass 3200.
    return bench::rate(callers, static_cast<double>(callers) * per_caller, body);
}

// Both figures are rates, so a ratio below 1 is the cost of the store layer: 5000 op/s against a
// raw 10000 prints 0.50x.
void report(const char* op, const char* backend, int callers, double ours, double raw) {
    std::printf("%-22s %-11s %7d %12.0f %12.0f %7.2fx\n", op, backend, callers, ours, raw, ours / raw);
}

// One text serves both databases. PostgreSQL reads $1 as a position, while SQLite reads it as a
// name and numbers names by first appearance; the parameters must therefore first appear in
// ascending order for the bound indexes to agree.
const char* kSaveSql =
    "INSERT INTO _vantiro_checkpoints (checkpoint_id, run_id, workflow_hash, data, current_level, is_complete, "
    "created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT(checkpoint_id) DO UPDATE SET data = "
    "excluded.data, current_level = excluded.current_level, is_complete = excluded.is_complete, updated_at = "
    "excluded.updated_at";
// The highest level wins, then the newest row. Every sample checkpoint has level 3, so here the
// timestamps decide.
const char* kLatestSql =
    "SELECT data FROM _vantiro_checkpoints WHERE run_id = $1 ORDER BY current_level DESC, created_at DESC, "
    "updated_at DESC LIMIT 1";
// On a repeated key only the result and the expiry change; node, hash and creation time keep their
// first values.
const char* kPutPg =
    "INSERT INTO _vantiro_idempotency (idempotency_key, node_id, workflow_hash, result, created_at, expires_at) "
    "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT(idempotency_key) DO UPDATE SET result = EXCLUDED.result, "
    "expires_at = EXCLUDED.expires_at";
// REPLACE deletes the row with the same key and inserts a new one, so unlike the PostgreSQL form
// it also renews created_at.
const char* kPutSqlite =
    "INSERT OR REPLACE INTO _vantiro_idempotency (idempotency_key, node_id, workflow_hash, result, created_at, "
    "expires_at) VALUES ($1, $2, $3, $4, $5, $6)";
// The second parameter is the current time, so a row past its expiry is not returned. The rows put
// here expire an hour ahead and stay visible during the run.
const char* kGetSql = "SELECT result FROM _vantiro_idempotency WHERE idempotency_key = $1 AND expires_at >= $2";

// --- the stores -----------------------------------------------------------------------

struct Stores {
    std::shared_ptr<core::CheckpointStore> checkpoints;
    std::shared_ptr<core::IdempotencyStore> idempotency;
};

// Opens one pool and builds both stores on it. The Postgres-named classes are used for the SQLite
// URL too, so one path serves both backends. Any failure ends the program, and the callers can use
// both pointers without a check.
Stores open_stores(async::Runtime& rt, const std::string& url) {
    auto pool = async::block_on(rt, core::stores::connect_durability_pool(url));
    if (!pool) die(pool.error());
    auto cps = async::block_on(rt, core::stores::PostgresCheckpointStore::create(*pool));
    if (!cps) die(cps.error().to_string());
    auto idem = async::block_on(rt, core::stores::PostgresIdempotencyStore::create(*pool));
    if (!idem) die(idem.error().to_string());
    return {*cps, *idem};
}

// The store is taken by value so that the coroutine frame keeps its own reference across each
// co_await.
asio::awaitable<void> save_loop(std::shared_ptr<core::CheckpointStore> store, int caller, int n) {
    for (int i = 0; i < n; ++i) {
        // The caller number times 100000 keeps the index ranges of the callers apart, as n stays
        // far below that. Building the checkpoint is part of the measured work.
        auto r = co_await store->save(sample_checkpoint(caller * 100000 + i));
        if (!r) die(r.error().to_string());
    }
}
asio::awaitable<void> latest_loop(std::shared_ptr<core::CheckpointStore> store, int n) {
    for (int i = 0; i < n; ++i) {
        auto r = co_await store->load_latest("bench-run-" + std::to_string(i % 50));
        // Two separate failures: the first test is an error from the store, the second a
        // successful call with no checkpoint. The latter cannot be expected here, since each
        // caller has saved at least 400 checkpoints over the 50 run ids before this loop starts.
        if (!r || !*r) die("load_latest found nothing");
    }
}
asio::awaitable<void> put_loop(std::shared_ptr<core::IdempotencyStore> store, int caller, int n) {
    for (int i = 0; i < n; ++i) {
        // Keys repeat after 200 puts, so one caller's 2000 operations insert 200 rows and then
        // overwrite each nine times. The caller number in the key keeps threads off each other's
        // rows.
        auto r = co_await store->put(fmt::format("key-{}-{}", caller, i % 200), "node", "hash", sample_output(), 3600);
        if (!r) die(r.error().to_string());
    }
}
asio::awaitable<void> get_loop(std::shared_ptr<core::IdempotencyStore> store, int caller, int n) {
    for (int i = 0; i < n; ++i) {
        // Asks for the same keys that put_loop wrote for this caller, so the put step has to run
        // first.
        auto r = co_await store->get(fmt::format("key-{}-{}", caller, i % 200));
        if (!r) die(r.error().to_string());
    }
}

// Checkpoint rows as the stores write them, encoded once for the raw peers.
std::vector<std::string> save_params(int i, const std::string& data) {
    auto cp = sample_checkpoint(i);
    // The order must follow the columns of kSaveSql. "3" repeats the current_level of the sample
    // and "0" stands for not complete; data is passed in, so the JSON is not encoded again for
    // each row.
    return {cp.checkpoint_id, cp.run_id, cp.workflow_hash, data, "3", "0", cp.created_at, base::utc_now_iso8601()};
}

void bench_backend(async::Runtime& rt, const char* backend, const std::string& url, bool postgres,
                   const std::string& sqlite_path) {
    // Opened before the raw peers run, since those write to the same tables by name and this
    // function has no statement that creates them.
    Stores stores = open_stores(rt, url);
    // Encoded once and reused for every raw save, so the peer's figure leaves out JSON encoding
    // while the store's includes it.
    const std::string data = core::WorkflowCheckpoint::to_json(sample_checkpoint(0));
    const std::string result_json = R"({"answer":"cached node output","n":42})";
    // The four operations follow a fixed order inside each pass, because load_latest reads what
    // save wrote and get reads what put wrote. Rows of the first pass are still there in the
    // second.
    for (int callers : {1, 8}) {
        const int n = callers == 1 ? kOpsPerCaller1 : kOpsPerCaller8;
        // save
        const double ours_save = rate(callers, n, [&](int c) { async::block_on(rt, save_loop(stores.checkpoints, c, n)); });
        const double raw_save = rate(callers, n, [&](int c) {
            if (postgres) {
                // Opened inside the body, so each caller thread has a connection of its own; one
                // libpq connection cannot be used by several threads at once.
                RawPostgres pg(url);
                for (int i = 0; i < n; ++i) pg.run(kSaveSql, save_params(c * 100000 + i, data));
            } else {
                RawSqlite db(sqlite_path);
                // Prepared once per caller and reused for all its rows, then finalized before the
                // connection goes out of scope. A statement belongs to the connection that
                // prepared it.
                sqlite3_stmt* s = db.prepare(kSaveSql);
                for (int i = 0; i < n; ++i) {
                    db.run(s, save_params(c * 100000 + i, data), {false, false, false, false, true, true});
                }
                sqlite3_finalize(s);
            }
        });
        report("checkpoint save", backend, callers, ours_save, raw_save);
        // load_latest
        const double ours_latest = rate(callers, n, [&](int) { async::block_on(rt, latest_loop(stores.checkpoints, n)); });
        const double raw_latest = rate(callers, n, [&](int) {
            if (postgres) {
                RawPostgres pg(url);
                // Uses the same run ids in the same order as latest_loop, so both sides look up
                // the same runs.
                for (int i = 0; i < n; ++i) pg.run(kLatestSql, {"bench-run-" + std::to_string(i % 50)});
            } else {
                RawSqlite db(sqlite_path);
                sqlite3_stmt* s = db.prepare(kLatestSql);
                for (int i = 0; i < n; ++i) db.run(s, {"bench-run-" + std::to_string(i % 50)});
                sqlite3_finalize(s);
            }
        });
        report("checkpoint load_latest", backend, callers, ours_latest, raw_latest);
        // put
        const double ours_put = rate(callers, n, [&](int c) { async::block_on(rt, put_loop(stores.idempotency, c, n)); });
        const double raw_put = rate(callers, n, [&](int c) {
            // Builds the row for kPutPg and kPutSqlite alike, as their columns stand in the same
            // order. Keys follow put_loop, so the raw puts overwrite the rows that the store has
            // just written.
            auto params = [&](int i) {
                return std::vector<std::string>{fmt::format("key-{}-{}", c, i % 200), "node", "hash", result_json,
                                                base::utc_now_iso8601(), base::utc_seconds_from_now(3600)};
            };
            if (postgres) {
                RawPostgres pg(url);
                for (int i = 0; i < n; ++i) pg.run(kPutPg, params(i));
            } else {
                RawSqlite db(sqlite_path);
                sqlite3_stmt* s = db.prepare(kPutSqlite);
                for (int i = 0; i < n; ++i) db.run(s, params(i));
                sqlite3_finalize(s);
            }
        });
        report("idempotency put", backend, callers, ours_put, raw_put);
        // get
        const double ours_get = rate(callers, n, [&](int c) { async::block_on(rt, get_loop(stores.idempotency, c, n)); });
        const double raw_get = rate(callers, n, [&](int c) {
            // The time is taken anew for each get, as the expiry test needs the current moment and
            // not the start of the loop.
            auto params = [&](int i) {
                return std::vector<std::string>{fmt::format("key-{}-{}", c, i % 200), base::utc_now_iso8601()};
            };
            if (postgres) {
                RawPostgres pg(url);
                for (int i = 0; i < n; ++i) pg.run(kGetSql, params(i));
            } else {
                RawSqlite db(sqlite_path);
                sqlite3_stmt* s = db.prepare(kGetSql);
                for (int i = 0; i < n; ++i) db.run(s, params(i));
                sqlite3_finalize(s);
            }
        });
        report("idempotency get", backend, callers, ours_get, raw_get);
    }
}

}  // namespace

int main() {
    // Four workers serve up to eight callers; the caller threads themselves come from the rate
    // helper and only wait.
    async::RuntimeOptions options;
    options.worker_threads = 4;
    auto rt = async::Runtime::create(options);
    if (!rt) die(rt.error().message);
    std::printf("%-22s %-11s %7s %12s %12s %8s\n", "operation", "backend", "callers", "store op/s", "raw op/s", "ratio");
    bench::for_each_database("sql", [&](const char* backend, const std::string& url, const std::string& file) {
        // An empty file name is how for_each_database marks PostgreSQL, so it doubles as the
        // backend flag.
        bench_backend(**rt, backend, url, file.empty(), file);
    });
    return 0;
}
