// The SQL task queue and the fenced lock against the databases' own C APIs
// running the same statements:
//   - tasks claimed and completed per second on PostgreSQL with 1, 4 and 16
//     workers, each with its own queue object, against a libpq loop that runs
//     the same FOR UPDATE SKIP LOCKED claim and the same completion over as
//     many connections, on the same table;
//   - lock try_acquire + release pairs per second on PostgreSQL against the
//     same two statements over libpq;
//   - claims (and completions) per second on a SQLite file against a raw
//     sqlite3 loop of the same three claim statements and the completion.
//
// PostgreSQL comes from VANTIRO_TEST_PG_URL or build/services/postgres.url
// (scripts/services.sh start); without it those rows are skipped.
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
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

#include <fmt/format.h>

#include "base/async/block_on.hpp"
#include "base/async/runtime.hpp"
#include "base/hash/hash.hpp"
#include "base/time/time_text.hpp"
#include "core/stores/sql/infra_schema.hpp"
#include "core/stores/sql/sql_distributed_lock.hpp"
#include "core/stores/sql/sql_task_queue.hpp"
#include "sql_peers.hpp"

namespace {

using namespace vantiro;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

using bench::die;
using bench::rate;
using bench::RawPostgres;
using bench::RawSqlite;

// Each row is measured in rounds, ours and the peer alternating, and the best
// round of each is reported: the machine is shared, and the best round is
// the one least disturbed by other work.
constexpr int kRounds = 3;

// The ratio is ours over raw, so 1.00x is parity and 0.80x means ours reaches four fifths of the
// raw rate. The field widths match the heading that main prints, so the two have to change
// together.
void report(const char* op, const char* backend, int workers, double ours, double raw) {
    std::printf("%-26s %-11s %7d %12.0f %12.0f %7.2fx\n", op, backend, workers, ours, raw, ours / raw);
}

// --- statements of the raw peers (the queue's and the lock's own texts) ------------------

const char* kClaimPg =
    "UPDATE _vantiro_tasks SET status = 'running', worker_id = $1, claimed_at = $2, visibility_timeout = $3 "
    "WHERE task_id = (SELECT task_id FROM _vantiro_tasks WHERE status = 'pending' AND (visible_after IS NULL OR "
    "visible_after <= $2) ORDER BY priority ASC, submitted_at ASC LIMIT 1 FOR UPDATE SKIP LOCKED) RETURNING task_id, "
    "workflow_hash, inputs, priority, metadata, queue_name, status, worker_id, run_id, error, submitted_at, "
    "claimed_at, finished_at, visibility_timeout, attempt, retry_policy_json, time_limit_secs, soft_time_limit_secs";
// The status and worker_id conditions let a worker finish only a task it still holds. If the task
// has since gone to another worker, the update matches no row and changes nothing.
const char* kComplete =
    "UPDATE _vantiro_tasks SET status = 'completed', run_id = $1, finished_at = $2, visibility_timeout = NULL WHERE "
    "task_id = $3 AND status = 'running' AND worker_id = $4";
// This picks a candidate without reserving it, which is why a claim has to go on to kCasSqlite.
const char* kSelectSqlite =
    "SELECT task_id FROM _vantiro_tasks WHERE status = 'pending' AND (visible_after IS NULL OR visible_after <= ?1) "
    "ORDER BY priority ASC, submitted_at ASC LIMIT 1";
// The status test makes this a compare-and-set: if two workers picked the same task_id, the first
// update turns the row to running and the second matches nothing.
const char* kCasSqlite =
    "UPDATE _vantiro_tasks SET status = 'running', worker_id = ?1, claimed_at = ?2, visibility_timeout = ?3 WHERE "
    "task_id = ?4 AND status = 'pending'";
// The columns are those of kClaimPg's RETURNING list, in the same order, so a claim reads back the
// same data on both databases.
const char* kFetchSqlite =
    "SELECT task_id, workflow_hash, inputs, priority, metadata, queue_name, status, worker_id, run_id, error, "
    "submitted_at, claimed_at, finished_at, visibility_timeout, attempt, retry_policy_json, time_limit_secs, "
    "soft_time_limit_secs FROM _vantiro_tasks WHERE task_id = ?1";
const char* kCompleteSqlite =
    "UPDATE _vantiro_tasks SET status = 'completed', run_id = ?1, finished_at = ?2, visibility_timeout = NULL WHERE "
    "task_id = ?3 AND status = 'running' AND worker_id = ?4";
// A free key is inserted, and a key whose lease has run out is taken over by the update. A key
// still under lease fails the WHERE, so no row comes back, which the caller reads as a refusal. A
// takeover draws a new fence instead of keeping the old one. Gaps in the numbers are normal, since
// the insert that hits the conflict uses one up too.
const char* kLockAcquire =
    "INSERT INTO _vantiro_locks (lock_key, fence, holder, expires_at) VALUES ($1, nextval('_vantiro_lock_fence'), "
    "$2, now() + ($3 * INTERVAL '1 millisecond')) ON CONFLICT (lock_key) DO UPDATE SET fence = "
    "nextval('_vantiro_lock_fence'), holder = EXCLUDED.holder, expires_at = EXCLUDED.expires_at WHERE "
    "_vantiro_locks.expires_at < now() RETURNING fence";
// A holder whose lease ran out and was taken over still has the old fence, so its late release
// matches no row and leaves the new holder's lock in place.
const char* kLockRelease = "DELETE FROM _vantiro_locks WHERE lock_key = $1 AND fence = $2 AND holder = $3";

// --- the queue ---------------------------------------------------------------------------

std::shared_ptr<core::stores::SqlTaskQueue> open_queue(async::Runtime& rt, const std::string& url, std::string worker) {
    auto pool = async::block_on(rt, core::stores::connect_durability_pool(url));
    if (!pool) die(pool.error());
    // The 1800 is the same figure the raw loops pass to utc_seconds_from_now for
    // visibility_timeout.
    auto q = std::make_shared<core::stores::SqlTaskQueue>(*pool, std::move(worker), 1800);
    // This runs once per queue, mostly on a database where an earlier queue has already done it,
    // so init_schema has to accept a schema that exists.
    if (auto r = async::block_on(rt, q->init_schema()); !r) die(r.error().to_string());
    return q;
}

// Empties the table and submits `n` tasks.
void refill(async::Runtime& rt, core::stores::SqlTaskQueue& q, int n) {
    // Completed rows go as well, so every measurement starts from a table of the same size and the
    // task ids below can be used again.
    if (auto r = async::block_on(rt, q.pool()->execute(sql::Query("DELETE FROM _vantiro_tasks"))); !r) die(r.error().display());
    for (int i = 0; i < n; ++i) {
        core::WorkflowTask t;
        t.task_id = fmt::format("task-{:06}", i);
        t.workflow_hash = "bench-hash";
        t.inputs.insert_or_assign("n", core::Value(std::int64_t{i}));
        if (auto r = async::block_on(rt, q.submit(std::move(t))); !r) die(r.error().to_string());
    }
}

// The queue is taken by value so that the coroutine frame shares ownership of it across every
// suspension.
asio::awaitable<void> drain(std::shared_ptr<core::stores::SqlTaskQueue> q) {
    while (true) {
        auto t = co_await q->claim(q->worker_id());
        if (!t) die(t.error().to_string());
        // An error has already ended the run above; an empty result means there was nothing to
        // claim. Nobody submits during a measurement, so that is the end of this worker's share.
        if (!*t) co_return;
        if (auto r = co_await q->complete((*t)->task_id, "run"); !r) die(r.error().to_string());
    }
}

void bench_postgres_queue(async::Runtime& rt, const std::string& url) {
    auto admin = open_queue(rt, url, "bench-admin");
    for (int workers : {1, 4, 16}) {
        // The total grows more slowly than the number of workers: 2000, 1000 and 500 tasks each on
        // average. How many a worker really gets depends on how fast it claims.
        const int n = workers == 1 ? 2000 : workers == 4 ? 4000 : 8000;
        std::vector<std::shared_ptr<core::stores::SqlTaskQueue>> queues;
        for (int w = 0; w < workers; ++w) queues.push_back(open_queue(rt, url, fmt::format("w{}", w)));
        double ours = 0, raw = 0;
        for (int round = 0; round < kRounds; ++round) {
            // Either side leaves no pending task behind, so the table is filled again before each
            // of the two measurements, outside the timed call.
            refill(rt, *admin, n);
            ours = std::max(ours, rate(workers, n, [&](int w) { async::block_on(rt, drain(queues[w])); }));
            refill(rt, *admin, n);
            raw = std::max(raw, rate(workers, n, [&](int w) {
                RawPostgres pg(url);
                const std::string worker = fmt::format("w{}", w);
                while (true) {
                    const std::string now = base::utc_now_iso8601();
                    // One timestamp serves as $2 both for claimed_at and for the visible_after
                    // test. SKIP LOCKED makes concurrent workers pass over a row that another is
                    // claiming instead of waiting for it, so they spread over the pending tasks.
                    auto id = pg.run(kClaimPg, {worker, now, base::utc_seconds_from_now(1800)});
                    if (!id) return;
                    pg.run(kComplete, {"run", base::utc_now_iso8601(), *id, worker});
                }
            }));
        }
        report("claim+complete", "postgresql", workers, ours, raw);
    }
}

// The caller's number is part of the key, so callers don't compete for a lock. Each one cycles
// through 16 keys: for caller 0, i = 17 uses bench-0-1 again. The earlier lease on that key was
// released in its own turn, so a refusal here is an error and not contention.
asio::awaitable<void> lock_pairs(std::shared_ptr<core::stores::SqlDistributedLock> lock, int caller, int n) {
    for (int i = 0; i < n; ++i) {
        auto lease = co_await lock->try_acquire(fmt::format("bench-{}-{}", caller, i % 16), 30s);
        if (!lease || !*lease) die("try_acquire refused");
        if (auto r = co_await lock->release(**lease); !r) die(r.error().to_string());
    }
}

void raw_lock_pairs(const std::string& url, int caller, int n) {
    RawPostgres pg(url);
    for (int i = 0; i < n; ++i) {
        const std::string key = fmt::format("bench-{}-{}", caller, i % 16);
        const std::string holder = base::Uuid::v4().to_string();
        // The lease time is in milliseconds, and 30000 equals the 30s that lock_pairs asks for.
        auto fence = pg.run(kLockAcquire, {key, holder, "30000"});
        if (!fence) die("raw acquire refused");
        pg.run(kLockRelease, {key, *fence, holder});
    }
}

void bench_postgres_lock(async::Runtime& rt, const std::string& url) {
    auto pool = async::block_on(rt, core::stores::connect_durability_pool(url));
    if (!pool) die(pool.error());
    // All callers share this one lock object and its pool, while in the queue benchmark each
    // worker has its own.
    auto lock = std::make_shared<core::stores::SqlDistributedLock>(*pool);
    if (auto r = async::block_on(rt, lock->ensure_schema()); !r) die(r.error().to_string());
    constexpr int kPairs = 2000;
    for (int callers : {1, 4}) {
        // kPairs has to divide evenly by each caller count, because rate is given kPairs as the
        // total. With 1 and 4 callers it does (2000 and 500 each); 3 callers would run only 1998.
        const int per = kPairs / callers;
        double ours = 0, raw = 0;
        for (int round = 0; round < kRounds; ++round) {
            ours = std::max(ours, rate(callers, kPairs, [&](int c) { async::block_on(rt, lock_pairs(lock, c, per)); }));
            raw = std::max(raw, rate(callers, kPairs, [&](int c) { raw_lock_pairs(url, c, per); }));
        }
        report("lock try_acquire+release", "postgresql", callers, ours, raw);
    }
}

void raw_sqlite_drain(const std::string& path) {
    RawSqlite db(path);
    // The statements are prepared once and reused for every task, so the loop doesn't pay for
    // parsing SQL.
    sqlite3_stmt* select = db.prepare(kSelectSqlite);
    sqlite3_stmt* cas = db.prepare(kCasSqlite);
    sqlite3_stmt* fetch = db.prepare(kFetchSqlite);
    sqlite3_stmt* complete = db.prepare(kCompleteSqlite);
    while (true) {
        const std::string now = base::utc_now_iso8601();
        auto id = db.run(select, {now});
        if (!id) break;
        // With a single worker nobody can take the task between the select and this update, so its
        // outcome isn't examined.
        db.run(cas, {"w0", now, base::utc_seconds_from_now(1800), *id});
        // The row is read only for its cost, as part of the claim; its contents aren't used.
        db.run(fetch, {*id});
        db.run(complete, {"run", base::utc_now_iso8601(), *id, "w0"});
    }
    // The statements must go before db does, since SQLite won't fully close a connection that
    // still has unfinalized statements.
    for (sqlite3_stmt* s : {select, cas, fetch, complete}) sqlite3_finalize(s);
}

void bench_sqlite_queue(async::Runtime& rt, const std::string& path) {
    constexpr int kTasks = 2000;
    // mode=rwc lets SQLite create the file. This has to come before raw_sqlite_drain, which opens
    // the same path and expects the table to be there.
    auto q = open_queue(rt, "sqlite:" + path + "?mode=rwc", "w0");
    double ours = 0, raw = 0;
    for (int round = 0; round < kRounds; ++round) {
        refill(rt, *q, kTasks);
        ours = std::max(ours, rate(1, kTasks, [&](int) { async::block_on(rt, drain(q)); }));
        refill(rt, *q, kTasks);
        raw = std::max(raw, rate(1, kTasks, [&](int) { raw_sqlite_drain(path); }));
    }
    report("claim+complete", "sqlite-file", 1, ours, raw);
}

}  // namespace

int main() {
    async::RuntimeOptions options;
    options.worker_threads = 4;
    auto rt = async::Runtime::create(options);
    if (!rt) die(rt.error().message);
    // The process id keeps two runs on the same machine from sharing a directory; the database
    // name below uses it in the same way.
    const auto dir = std::filesystem::temp_directory_path() / ("vantiro-bench-tq-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);

    std::printf("%-26s %-11s %7s %12s %12s %8s\n", "operation", "backend", "workers", "ours/s", "raw/s", "ratio");
    bench_sqlite_queue(**rt, (dir / "queue.db").string());
    if (const std::string admin = bench::postgres_url(); !admin.empty()) {
        // A database of its own, so the table holds only the bench's tasks.
        const std::string name = fmt::format("vt_bench_tq_{}", ::getpid());
        // The name is formatted into the text because CREATE DATABASE takes no bind parameters.
        RawPostgres(admin).run(fmt::format("CREATE DATABASE {}", name).c_str(), {});
        // Everything after the last slash is replaced, so a URL ending in /postgres ends in, say,
        // /vt_bench_tq_4711. Options after the database name would be dropped with it.
        const std::string url = admin.substr(0, admin.rfind('/') + 1) + name;
        bench_postgres_queue(**rt, url);
        bench_postgres_lock(**rt, url);
        // FORCE makes the server end sessions still connected to the database; without it a single
        // leftover connection would make the drop fail.
        RawPostgres(admin).run(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name).c_str(), {});
    } else {
        std::printf("postgresql: skipped (start it with scripts/services.sh start)\n");
    }
    std::filesystem::remove_all(dir);
    return 0;
}
