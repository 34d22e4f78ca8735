#include "base/sql/pool.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <source_location>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/join_all.hpp"
#include "base/async/sleep.hpp"
#include "base/async/spawn.hpp"
#include "sql_test_support.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace vantiro;
using namespace vantiro::sql;
using vantiro::sql::testing::connect;
using vantiro::sql::testing::run;
using vantiro::sql::testing::TempDir;

namespace {

template <class T>
T must(base::Result<T, SqlError> r, std::source_location at = std::source_location::current()) {
    if (!r) {
        ADD_FAILURE_AT(at.file_name(), static_cast<int>(at.line())) << r.error().display();
        throw std::runtime_error(r.error().display());
    }
    return std::move(*r);
}

// A table name no other test process uses at the same time.
std::string unique_table(const char* stem) {
    static std::mt19937_64 rng(std::random_device{}());
    return fmt::format("{}_{:x}", stem, rng() & 0xffffffffffull);
}

// Raises `peak` to `now` if that is higher.
template <class T>
void note_peak(std::atomic<T>& peak, T now) {
    T seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Both backends run the same cases.
class PoolTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        if (std::string(GetParam()) == "postgres") {
            auto url = vantiro::testing::postgres_test_url();
            if (!url) {
                if (vantiro::testing::services_required()) FAIL() << "PostgreSQL is not up (scripts/services.sh)";
                GTEST_SKIP() << "PostgreSQL not running: start it with scripts/services.sh start";
            }
            url_ = *url;
        } else {
            url_ = "sqlite:" + dir_.file("pool.db") + "?mode=rwc";
        }
        table_ = unique_table("pool_t");
    }
    void TearDown() override {
        if (std::string(GetParam()) == "postgres" && !url_.empty()) {
            if (auto pool = connect(url_)) (void)run((*pool)->execute(Query("DROP TABLE IF EXISTS " + table_)));
        }
    }
    bool postgres() const { return std::string(GetParam()) == "postgres"; }

    TempDir dir_;
    std::string url_;
    std::string table_;
};

TEST_P(PoolTest, TypedBindsRowsAffectedAndColumnsByName) {
    auto pool = must(connect(url_));
    EXPECT_EQ(pool->backend_name(), postgres() ? "PostgreSQL" : "SQLite");
    must(run(pool->execute(Query(fmt::format(
        "CREATE TABLE {} (id TEXT PRIMARY KEY, n BIGINT NOT NULL, x DOUBLE PRECISION, b BYTEA, note TEXT)",
        postgres() ? table_ : table_)))));
    for (int i = 0; i < 3; ++i) {
        auto r = must(run(pool->execute(Query(fmt::format("INSERT INTO {} (id, n, x, b, note) VALUES ($1, $2, $3, $4, $5)", table_))
                                            .bind(fmt::format("k{}", i))
                                            .bind(std::int64_t{1} << (40 + i))
                                            .bind(0.5 * i)
                                            .bind(Blob{0, 1, 255})
                                            .bind(i == 0 ? std::optional<std::string>() : std::optional<std::string>("it's")))));
        EXPECT_EQ(r.rows_affected, 1u);
    }
    // Out-of-order placeholders bind by number on both backends.
    auto rows = must(run(pool->execute(
        Query(fmt::format("SELECT id, n, x, b, note FROM {} WHERE n >= $2 AND id <> $1 ORDER BY id", table_))
            .bind("k2")
            .bind(std::int64_t{1} << 40))));
    ASSERT_EQ(rows.rows.size(), 2u);
    const Row& row = rows.rows[0];
    EXPECT_EQ(must(row.get<std::string>("id")), "k0");
    EXPECT_EQ(must(row.get<std::int64_t>("n")), std::int64_t{1} << 40);
    EXPECT_EQ(must(row.get<double>("x")), 0.0);
    EXPECT_EQ(must(row.get<Blob>("b")), (Blob{0, 1, 255}));
    EXPECT_EQ(must(row.get<std::optional<std::string>>("note")), std::nullopt);
    EXPECT_EQ(must(rows.rows[1].get<std::optional<std::string>>("note")), "it's");

    // Errors name the column, the expected and the found type.
    auto missing = row.get<std::string>("nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), SqlErrorKind::ColumnNotFound);
    EXPECT_EQ(missing.error().display(), "no column found for name: nope");
    auto wrong = row.get<std::string>("n");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind(), SqlErrorKind::ColumnDecode);
    EXPECT_EQ(wrong.error().display(), fmt::format("error occurred while decoding column n: mismatched types: "
                                                   "expected TEXT, found {}", postgres() ? "INT8" : "INTEGER"));
    auto null = row.get<std::string>("note");
    ASSERT_FALSE(null);
    EXPECT_NE(null.error().display().find("unexpected null"), std::string::npos);
    auto narrow = row.get<std::int32_t>("n");
    ASSERT_FALSE(narrow);
    EXPECT_EQ(narrow.error().kind(), SqlErrorKind::ColumnDecode);

    auto deleted = must(run(pool->execute(Query(fmt::format("DELETE FROM {} WHERE n > $1", table_)).bind(0))));
    EXPECT_EQ(deleted.rows_affected, 3u);
}

TEST_P(PoolTest, ServerErrorsCarryTheirCode) {
    auto pool = must(connect(url_));
    must(run(pool->execute(Query(fmt::format("CREATE TABLE {} (id TEXT PRIMARY KEY)", table_)))));
    must(run(pool->execute(Query(fmt::format("INSERT INTO {} (id) VALUES ($1)", table_)).bind("a"))));
    auto dup = run(pool->execute(Query(fmt::format("INSERT INTO {} (id) VALUES ($1)", table_)).bind("a")));
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().kind(), SqlErrorKind::Database);
    ASSERT_TRUE(dup.error().code());
    EXPECT_EQ(*dup.error().code(), postgres() ? "23505" : "1555");  // unique / primary-key violation
    EXPECT_TRUE(dup.error().display().starts_with("error returned from database: "));
    // The failed statement leaves the connection usable.
    auto count = must(run(pool->execute(Query(fmt::format("SELECT COUNT(*) AS c FROM {}", table_)))));
    EXPECT_EQ(must(count.rows[0].get<std::int64_t>("c")), 1);
}

TEST_P(PoolTest, WaitersAreServedInArrivalOrder) {
    PoolOptions options;
    options.max_connections = 1;
    auto pool = must(connect(url_, options));
    std::vector<int> order;
    // Set by each waiter as it asks for the connection.
    std::array<std::atomic<bool>, 5> asked{};
    run([](std::shared_ptr<Pool> pool, std::vector<int>& order,
           std::array<std::atomic<bool>, 5>& asked) -> asio::awaitable<void> {
        auto held = co_await pool->acquire();
        EXPECT_TRUE(held);
        std::vector<asio::awaitable<void>> waiters;
        for (int i = 0; i < 5; ++i) {
            waiters.push_back([](std::shared_ptr<Pool> pool, int i, std::vector<int>& order,
                                 std::array<std::atomic<bool>, 5>& asked) -> asio::awaitable<void> {
                // They arrive one after another: each asks only some time
                // after the one before it did, however late a loaded
                // machine fires the timers.
                if (i > 0) {
                    while (!asked[i - 1].load()) co_await sleep_for(1ms);
                    co_await sleep_for(5ms);
                }
                asked[i].store(true);
                auto conn = co_await pool->acquire();
                EXPECT_TRUE(conn);
                order.push_back(i);
                co_await sleep_for(2ms);
            }(pool, i, order, asked));
        }
        waiters.push_back([](PooledConnection) -> asio::awaitable<void> {
            co_await sleep_for(100ms);  // every waiter is queued by now
        }(std::move(*held)));
        co_await async::join_all(std::move(waiters));
    }(pool, order, asked));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(pool->size(), 1u);
}

TEST_P(PoolTest, AcquireTimesOutWhileEveryConnectionIsLent) {
    PoolOptions options;
    options.max_connections = 1;
    // Wide enough for the first acquire to open its connection on a loaded
    // machine: the time-out also bounds that opening.
    options.acquire_timeout = 1s;
    auto pool = must(connect(url_, options));
    auto held = must(run(pool->acquire()));
    const auto start = std::chrono::steady_clock::now();
    auto second = run(pool->acquire());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), SqlErrorKind::PoolTimedOut);
    EXPECT_EQ(second.error().display(), "pool timed out while waiting for an open connection");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 950ms);
    { PooledConnection released = std::move(held); }
    EXPECT_TRUE(run(pool->acquire()));
}

TEST_P(PoolTest, NoConnectionIsLentInsideAnOpenTransaction) {
    PoolOptions options;
    options.max_connections = 1;
    auto pool = must(connect(url_, options));
    must(run(pool->execute(Query(fmt::format("CREATE TABLE {} (id TEXT PRIMARY KEY)", table_)))));
    {
        auto conn = must(run(pool->acquire()));
        must(run(conn.begin()));
        must(run(conn.execute(Query(fmt::format("INSERT INTO {} (id) VALUES ($1)", table_)).bind("left open"))));
        EXPECT_TRUE(conn.in_transaction());
    }  // given back without commit
    auto conn = must(run(pool->acquire()));
    EXPECT_FALSE(conn.in_transaction());
    auto rows = must(run(conn.execute(Query(fmt::format("SELECT COUNT(*) AS c FROM {}", table_)))));
    EXPECT_EQ(must(rows.rows[0].get<std::int64_t>("c")), 0);
    // Nor does a statement the pool runs itself see it (a read that SQLite,
    // having run it quickly before, runs in place included).
    { PooledConnection released = std::move(conn); }
    for (int i = 0; i < 2; ++i) {
        {
            auto left = must(run(pool->acquire()));
            must(run(left.begin()));
            must(run(left.execute(Query(fmt::format("INSERT INTO {} (id) VALUES ($1)", table_)).bind("left open"))));
        }
        auto counted = must(run(pool->execute(Query(fmt::format("SELECT COUNT(*) AS c FROM {}", table_)))));
        EXPECT_EQ(must(counted.rows[0].get<std::int64_t>("c")), 0) << "statement " << i;
    }
    conn = must(run(pool->acquire()));
    EXPECT_FALSE(conn.in_transaction());
    // A committed transaction stays.
    must(run(conn.begin()));
    must(run(conn.execute(Query(fmt::format("INSERT INTO {} (id) VALUES ($1)", table_)).bind("kept"))));
    must(run(conn.commit()));
    EXPECT_FALSE(conn.in_transaction());
}

TEST_P(PoolTest, ClosedPoolRefusesAcquisitions) {
    auto pool = must(connect(url_));
    must(run(pool->execute(Query("SELECT 1 AS one"))));  // an idle connection, a statement seen before
    pool->close();
    auto r = run(pool->acquire());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), SqlErrorKind::PoolClosed);
    auto statement = run(pool->execute(Query("SELECT 1 AS one")));
    ASSERT_FALSE(statement);
    EXPECT_EQ(statement.error().kind(), SqlErrorKind::PoolClosed);
}

TEST_P(PoolTest, ManyThreadsStayWithinTheLimitAndEveryConnectionComesBack) {
    PoolOptions options;
    options.max_connections = 3;
    auto pool = must(connect(url_, options));
    constexpr int kThreads = 8;
    constexpr int kRounds = 150;
    std::atomic<int> lent{0};
    std::atomic<int> peak{0};
    std::atomic<std::size_t> largest{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                auto conn = run(pool->acquire());
                if (!conn) {
                    failures.fetch_add(1);
                    continue;
                }
                note_peak(peak, lent.fetch_add(1) + 1);
                note_peak(largest, pool->size());
                // Every other round runs a statement, so that both short and longer leases overlap.
                if (i % 2 == 0 && !run(conn->execute(Query("SELECT 1 AS one")))) failures.fetch_add(1);
                lent.fetch_sub(1);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LE(peak.load(), 3);
    EXPECT_LE(largest.load(), 3u);
    EXPECT_EQ(pool->size(), pool->idle_count());
    EXPECT_GE(pool->size(), 1u);
}

TEST_P(PoolTest, IdleConnectionsPastTheirIdleTimeAreClosed) {
    PoolOptions options;
    options.max_connections = 3;
    options.idle_timeout = 100ms;
    auto pool = must(connect(url_, options));
    std::vector<PooledConnection> held;
    for (int i = 0; i < 3; ++i) held.push_back(must(run(pool->acquire())));
    held.pop_back();
    held.pop_back();
    EXPECT_EQ(pool->size(), 3u);
    EXPECT_EQ(pool->idle_count(), 2u);
    std::this_thread::sleep_for(150ms);
    // Giving back the last one closes the two that sat idle too long.
    held.clear();
    EXPECT_EQ(pool->size(), 1u);
    EXPECT_EQ(pool->idle_count(), 1u);
    // And a lease that finds only expired connections opens a fresh one.
    std::this_thread::sleep_for(150ms);
    must(run(pool->execute(Query("SELECT 1 AS one"))));
    EXPECT_EQ(pool->size(), 1u);
}

TEST_P(PoolTest, ALentConnectionOutlivesItsPool) {
    auto pool = must(connect(url_));
    auto conn = must(run(pool->acquire()));
    pool.reset();
    auto rows = must(run(conn.execute(Query("SELECT 1 AS one"))));
    EXPECT_EQ(must(rows.rows[0].get<std::int64_t>("one")), 1);
    { PooledConnection last = std::move(conn); }  // given back to the closed pool, which goes with it
}

INSTANTIATE_TEST_SUITE_P(Backends, PoolTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return std::string(info.param); });

TEST(PostgresPool, ConnectionTerminatedByTheServerIsReplacedBeforeItIsLent) {
    VANTIRO_POSTGRES_URL_OR_SKIP(url);
    PoolOptions options;
    options.max_connections = 1;
    auto pool = must(connect(url, options));
    auto pid_of = [&] {
        auto r = must(run(pool->execute(Query("SELECT pg_backend_pid() AS pid"))));
        return must(r.rows[0].get<std::int32_t>("pid"));
    };
    const auto first = pid_of();
    auto admin = must(connect(url));
    must(run(admin->execute(Query("SELECT pg_terminate_backend($1)").bind(first))));
    // Wait until the server has ended the session.
    for (int i = 0; i < 200; ++i) {
        auto r = must(run(admin->execute(Query("SELECT COUNT(*) AS c FROM pg_stat_activity WHERE pid = $1").bind(first))));
        if (must(r.rows[0].get<std::int64_t>("c")) == 0) break;
        std::this_thread::sleep_for(10ms);
    }
    const auto second = pid_of();  // no error: the dead connection never reached the caller
    EXPECT_NE(second, first);
    EXPECT_EQ(pool->size(), 1u);
}

TEST(PostgresPool, ConnectionsOutliveTheRuntimeThatOpenedThem) {
    VANTIRO_POSTGRES_URL_OR_SKIP(url);
    std::shared_ptr<Pool> pool;
    {
        async::RuntimeOptions options;
        options.worker_threads = 1;
        auto first = std::move(*async::Runtime::create(options));
        pool = must(async::block_on(*first, Pool::connect(url)));
        must(async::block_on(*first, pool->execute(Query("SELECT 1"))));
        first->shutdown();
    }
    // The same pooled connection now serves callers of another runtime.
    auto r = must(run(pool->execute(Query("SELECT 2 AS two"))));
    EXPECT_EQ(must(r.rows.at(0).get<std::int32_t>("two")), 2);
    EXPECT_EQ(pool->size(), 1u);
}

// Statements run more than once are prepared on the server; a changed
// table, statements deallocated behind the pool's back and a full cache all
// leave the results as they would be unprepared.
TEST(PostgresPool, PreparedStatementsSurviveSchemaChangesAndDeallocation) {
    VANTIRO_POSTGRES_URL_OR_SKIP(url);
    PoolOptions options;
    options.max_connections = 1;
    auto pool = must(connect(url, options));
    const std::string table = unique_table("prep_t");
    must(run(pool->execute(Query("CREATE TABLE " + table + " (id BIGINT PRIMARY KEY, v INTEGER)"))));
    must(run(pool->execute(Query("INSERT INTO " + table + " VALUES (1, 10)"))));
    const std::string select = "SELECT v FROM " + table + " WHERE id = $1";
    auto prepared_count = [&] {
        auto r = must(run(pool->execute(Query("SELECT COUNT(*) AS c FROM pg_prepared_statements"))));
        return must(r.rows[0].get<std::int64_t>("c"));
    };
    for (int i = 0; i < 3; ++i) {
        auto r = must(run(pool->execute(Query(select).bind(1))));
        EXPECT_EQ(must(r.rows.at(0).get<std::int32_t>("v")), 10);
    }
    EXPECT_EQ(prepared_count(), 1);
    // The column's type changes under the prepared plan.
    must(run(pool->execute(Query("ALTER TABLE " + table + " ALTER COLUMN v TYPE TEXT"))));
    auto changed = must(run(pool->execute(Query(select).bind(1))));
    EXPECT_EQ(must(changed.rows.at(0).get<std::string>("v")), "10");
    // Every prepared statement of the session goes away.
    must(run(pool->execute(Query("DEALLOCATE ALL"))));
    for (int i = 0; i < 2; ++i) {
        auto again = must(run(pool->execute(Query(select).bind(1))));
        EXPECT_EQ(must(again.rows.at(0).get<std::string>("v")), "10");
    }
    // Many distinct statements: the oldest are dropped on the server too.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 80; ++i) {
            auto r = must(run(pool->execute(Query(fmt::format("SELECT $1::int + {} AS n", i)).bind(1))));
            EXPECT_EQ(must(r.rows.at(0).get<std::int32_t>("n")), i + 1);
        }
    }
    EXPECT_LE(prepared_count(), 64);
    // A failing statement is reported the same on each use.
    for (int i = 0; i < 3; ++i) {
        auto bad = run(pool->execute(Query("SELECT v FROM " + table + " WHERE id = $1 AND nope = 1").bind(1)));
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().code(), std::optional<std::string>("42703"));
    }
    must(run(pool->execute(Query("DROP TABLE " + table))));
}

TEST(PostgresPool, RefusedConnectionsFailAtConnect) {
    auto refused = connect("postgres://user:secret@127.0.0.1:1/db");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), SqlErrorKind::Io);
    auto bad_option = connect("postgres://127.0.0.1/db?bogus_option=1");
    ASSERT_FALSE(bad_option);
    EXPECT_EQ(bad_option.error().kind(), SqlErrorKind::Configuration);
    auto scheme = connect("mongodb://localhost/db");
    ASSERT_FALSE(scheme);
    EXPECT_EQ(scheme.error().kind(), SqlErrorKind::Configuration);
}

TEST(SqlitePool, UrlsAsWritten) {
    TempDir dir;
    // Without mode=rwc a missing file is not created.
    auto missing = connect("sqlite:" + dir.file("missing.db"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), SqlErrorKind::Database);
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing.db")));

    auto file = must(connect("sqlite://" + dir.file("made.db") + "?mode=rwc"));
    auto mode = must(run(file->execute(Query("PRAGMA journal_mode"))));
    EXPECT_EQ(must(mode.rows[0].get<std::string>("journal_mode")), "wal");
    EXPECT_TRUE(std::filesystem::exists(dir.file("made.db")));

    // sqlite::memory: is one database per pool, shared by all its holders.
    auto a = must(connect("sqlite::memory:"));
    auto b = must(connect("sqlite::memory:"));
    must(run(a->execute(Query("CREATE TABLE t (x INTEGER)"))));
    must(run(a->execute(Query("INSERT INTO t VALUES ($1)").bind(7))));
    auto seen = must(run(a->execute(Query("SELECT x FROM t"))));
    EXPECT_EQ(must(seen.rows[0].get<std::int64_t>("x")), 7);
    EXPECT_FALSE(run(b->execute(Query("SELECT x FROM t"))));

    auto unknown = connect("sqlite:x.db?cache=weird");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind(), SqlErrorKind::Configuration);
}

TEST(SqlitePool, TwoPoolsShareOneFile) {
    TempDir dir;
    const std::string url = "sqlite:" + dir.file("shared.db") + "?mode=rwc";
    auto a = must(connect(url));
    auto b = must(connect(url));
    must(run(a->execute(Query("CREATE TABLE t (x INTEGER)"))));
    std::vector<std::thread> writers;
    for (auto* pool : {&a, &b}) {
        writers.emplace_back([pool] {
            for (int i = 0; i < 50; ++i) must(run((*pool)->execute(Query("INSERT INTO t VALUES ($1)").bind(i))));
        });
    }
    for (auto& w : writers) w.join();
    auto count = must(run(b->execute(Query("SELECT COUNT(*) AS c FROM t"))));
    EXPECT_EQ(must(count.rows[0].get<std::int64_t>("c")), 100);
}

// Statements of callers on runtimes made for one call each: every runtime
// ends right after its call, while the connection's thread may still be
// handing the result back.
TEST(SqlitePool, StatementsFromShortLivedRuntimes) {
    TempDir dir;
    auto pool = must(connect("sqlite:" + dir.file("short.db") + "?mode=rwc"));
    must(run(pool->execute(Query("CREATE TABLE t (x INTEGER)"))));
    for (int i = 0; i < 200; ++i) {
        async::RuntimeOptions options;
        options.flavor = async::RuntimeFlavor::CurrentThread;
        auto rt = std::move(*async::Runtime::create(options));
        must(async::block_on(*rt, pool->execute(Query("INSERT INTO t VALUES ($1)").bind(i))));
        rt->shutdown();
    }
    auto count = must(run(pool->execute(Query("SELECT COUNT(*) AS c FROM t"))));
    EXPECT_EQ(must(count.rows[0].get<std::int64_t>("c")), 200);
}

// Nothing in this process starts SQLite before a pool's driver does, so the
// library runs without its allocation statistics (and the mutex that keeps
// them) from the start: the count of memory in use stays at zero.
TEST(SqlitePool, LibraryKeepsNoAllocationStatistics) {
    TempDir dir;
    auto pool = must(connect("sqlite:" + dir.file("stats.db") + "?mode=rwc"));
    must(run(pool->execute(Query("CREATE TABLE t (v TEXT)"))));
    must(run(pool->execute(Query("INSERT INTO t VALUES ($1)").bind(std::string(4096, 'x')))));
    EXPECT_EQ(sqlite3_memory_used(), 0);
}

// Reads that ran quickly before run on their caller's thread: a writer
// holding the file's write lock never holds them up (WAL), from a runtime
// worker, a one-worker runtime or a plain thread.
TEST(SqlitePool, RepeatedReadsNeverWaitForAWriter) {
    TempDir dir;
    const std::string url = "sqlite:" + dir.file("reads.db") + "?mode=rwc";
    PoolOptions options;
    options.max_connections = 2;
    auto pool = must(connect(url, options));
    must(run(pool->execute(Query("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"))));
    must(run(pool->execute(Query("INSERT INTO t VALUES (1, 'one')"))));
    auto writer = must(run(pool->acquire()));
    must(run(writer.begin()));
    must(run(writer.execute(Query("INSERT INTO t VALUES (2, 'two')"))));  // holds the write lock
    const auto start = std::chrono::steady_clock::now();
    auto read = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 50; ++i) {
            auto r = must(co_await pool->execute(Query("SELECT v FROM t WHERE id = $1").bind(1)));
            EXPECT_EQ(must(r.rows.at(0).get<std::string>("v")), "one");
            auto missing = must(co_await pool->execute(Query("SELECT v FROM t WHERE id = $1").bind(2)));
            EXPECT_TRUE(missing.rows.empty());  // not committed yet
        }
    };
    run(read());
    std::thread plain([&] { run(read()); });
    plain.join();
    async::RuntimeOptions single;
    single.worker_threads = 1;
    auto rt = std::move(*async::Runtime::create(single));
    async::block_on(*rt, read());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    must(run(writer.commit()));
    auto after = must(run(pool->execute(Query("SELECT v FROM t WHERE id = $1").bind(2))));
    EXPECT_EQ(must(after.rows.at(0).get<std::string>("v")), "two");
}

// execute_now runs only what the driver runs in place (a quick prepared
// read), with a connection at hand, and gives the connection back; anything
// else it leaves unrun, for execute.
TEST(SqlitePool, StatementsRunNowOnlyWhereTheyNeedNoWait) {
    TempDir dir;
    PoolOptions options;
    options.max_connections = 1;
    auto pool = must(connect("sqlite:" + dir.file("now.db") + "?mode=rwc", options));
    must(run(pool->execute(Query("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"))));
    const Query read = Query("SELECT v FROM t WHERE id = $1").bind(1);
    const Query write = Query("INSERT INTO t VALUES ($1, 'one')").bind(1);
    EXPECT_FALSE(pool->execute_now(read).has_value());  // not prepared yet
    EXPECT_FALSE(pool->execute_now(write).has_value());
    must(run(pool->execute(read)));
    auto empty = pool->execute_now(read);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(must(std::move(*empty)).rows.empty());  // the write above never ran
    must(run(pool->execute(write)));
    auto found = pool->execute_now(read);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(must(must(std::move(*found)).rows.at(0).get<std::string>("v")), "one");
    EXPECT_EQ(pool->idle_count(), 1u);  // given back
    {
        auto held = must(run(pool->acquire()));
        EXPECT_FALSE(pool->execute_now(read).has_value());  // no connection at hand
    }
    EXPECT_TRUE(pool->execute_now(read).has_value());
}

// A read that ran long doing much work runs on its connection's thread the
// next time too, never on its caller's: on a one-worker runtime the worker
// stays free meanwhile, so a timer beside the read keeps its time.
TEST(SqlitePool, ReadsThatRanLongStayOffTheCallersThread) {
    TempDir dir;
    auto pool = must(connect("sqlite:" + dir.file("long.db") + "?mode=rwc"));
    const char* slow =
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000) SELECT count(*) AS n FROM c";
    async::RuntimeOptions single;
    single.worker_threads = 1;
    auto rt = std::move(*async::Runtime::create(single));
    struct Seen {
        std::chrono::steady_clock::duration read{};
        std::chrono::steady_clock::duration worst_late{};
    };
    auto op = [&]() -> asio::awaitable<Seen> {
        must(co_await pool->execute(Query(slow)));  // prepared and timed
        Seen seen;
        auto done = std::make_shared<std::atomic<bool>>(false);
        const auto start = std::chrono::steady_clock::now();
        auto read = [](std::shared_ptr<Pool> p, const char* sql,
                       std::shared_ptr<std::atomic<bool>> d) -> asio::awaitable<void> {
            co_await async::sleep_for(1ms);  // after the timer below has started
            auto r = co_await p->execute(Query(sql));
            EXPECT_TRUE(r) << r.error().display();
            d->store(true);
        };
        async::spawn(*rt, read(pool, slow, done));
        while (!done->load()) {
            const auto before = std::chrono::steady_clock::now();
            co_await async::sleep_for(5ms);
            seen.worst_late = std::max(seen.worst_late, std::chrono::steady_clock::now() - before - 5ms);
        }
        seen.read = std::chrono::steady_clock::now() - start;
        co_return seen;
    };
    const Seen seen = async::block_on(*rt, op());
    // (Meaningful only when the read lasts well beyond a timer's lateness on a busy machine.)
    if (seen.read > 300ms) EXPECT_LT(seen.worst_late, seen.read / 2);
}

// A prepared write runs on its caller's thread only while it need not wait:
// one that meets another connection's write lock waits for it on the
// connection's thread (the busy time-out), and succeeds once the lock is
// given up. Commits that leave the WAL long have it checkpointed, so it stops
// growing.
TEST(SqlitePool, WritesWaitForAnotherWritersLockAndTheWalIsCheckpointed) {
    TempDir dir;
    const std::string file = dir.file("writes.db");
    const std::string url = "sqlite:" + file + "?mode=rwc";
    auto a = must(connect(url));
    auto b = must(connect(url));
    must(run(a->execute(Query("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"))));
    const char* insert = "INSERT INTO t (v) VALUES ($1)";
    must(run(b->execute(Query(insert).bind("first"))));  // prepared from here on

    auto holder = must(run(a->acquire()));
    must(run(holder.execute(Query("BEGIN IMMEDIATE"))));
    std::thread release([&] {
        std::this_thread::sleep_for(300ms);
        must(run(holder.commit()));
    });
    const auto start = std::chrono::steady_clock::now();
    auto waited = run(b->execute(Query(insert).bind("second")));
    const auto took = std::chrono::steady_clock::now() - start;
    release.join();
    ASSERT_TRUE(waited) << waited.error().display();
    EXPECT_EQ(waited->rows_affected, 1u);
    EXPECT_GE(took, 250ms);

    const std::string long_text(3000, 'x');
    auto writer = must(run(b->acquire()));
    must(run(writer.execute(Query("PRAGMA synchronous=NORMAL"))));  // no sync per commit: the test stays quick
    auto write_all = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3000; ++i) must(co_await writer.execute(Query(insert).bind(long_text)));
    };
    run(write_all());
    auto count = must(run(a->execute(Query("SELECT COUNT(*) AS c FROM t"))));
    EXPECT_EQ(must(count.rows[0].get<std::int64_t>("c")), 3002);
    // Unchecked, the WAL would hold every one of the 3000 commits' pages.
    EXPECT_LT(std::filesystem::file_size(file + "-wal"), 8u << 20);
}

// Several writers of one pool keep the WAL past the checkpoint threshold
// (one of them always reads from it, so it never starts over), and nearly
// every commit asks for a checkpoint; only one connection at a time runs
// one. The pages still reach the database file as the writers go on, and
// every row is there.
TEST(SqlitePool, ConcurrentWritersOfOnePoolStillCheckpoint) {
    TempDir dir;
    const std::string file = dir.file("writers.db");
    PoolOptions options;
    options.max_connections = 8;
    options.min_connections = 8;
    options.after_connect = {"PRAGMA synchronous=NORMAL"};  // no sync per commit: the test stays quick
    auto pool = must(connect("sqlite:" + file + "?mode=rwc", options));
    must(run(pool->execute(Query("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"))));
    constexpr int kWriters = 8;
    constexpr int kRowsEach = 300;
    const std::string long_text(3000, 'x');
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&] {
            for (int i = 0; i < kRowsEach; ++i) must(run(pool->execute(Query("INSERT INTO t (v) VALUES ($1)").bind(long_text))));
        });
    }
    for (auto& w : writers) w.join();
    auto count = must(run(pool->execute(Query("SELECT COUNT(*) AS c FROM t"))));
    EXPECT_EQ(must(count.rows[0].get<std::int64_t>("c")), kWriters * kRowsEach);
    // One checkpoint alone (the first, say, were the others all skipped)
    // would have copied about a fifth of the rows into the file.
    EXPECT_GT(std::filesystem::file_size(file), std::uintmax_t{kWriters * kRowsEach} * long_text.size() * 6 / 10);
}

}  // namespace
