// Row streams on the three backends (a SQLite file, and the TLS PostgreSQL
// and MariaDB servers) over a table of 10,000 rows: every row read once in
// key order by cursor, offset and keyset paging; rows changed by others in
// the middle of an offset read neither skipped nor repeated; and streams
// closed, dropped on a runtime and abandoned outside any, each leaving its
// connection released and no transaction open; the synchronous stream.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "engine_support.hpp"
#include "tarnwell/express/row_stream.hpp"
#include "tarnwell/express/sync_row_stream.hpp"

using namespace vantiro;
using namespace vantiro::tarnwell;
using namespace vantiro::tarnwell::testing;

namespace {

constexpr std::int64_t kRows = 10'000;

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

std::int64_t int_of(const core::ValueMap& row, std::string_view name) {
    const auto* v = row.find(name);
    return v && v->is_int() ? v->as_int() : -1;
}

class StreamTest : public BackendTest {
protected:
    void SetUp() override {
        BackendTest::SetUp();
        if (!engine_) return;
        ASSERT_TRUE(run(engine_->execute_statement(
            fmt::format("CREATE TABLE {} (id BIGINT PRIMARY KEY, n BIGINT NOT NULL)", table_))));
        // 10,000 rows from four tables of ten digits.
        const std::string digits =
            "(SELECT 0 AS x UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 UNION ALL "
            "SELECT 5 UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL SELECT 9)";
        auto filled = run(engine_->execute_statement(fmt::format(
            "INSERT INTO {0} (id, n) SELECT a.x + 10 * b.x + 100 * c.x + 1000 * d.x + 1, 2 * (a.x + 10 * b.x + 100 * "
            "c.x + 1000 * d.x + 1) FROM {1} a CROSS JOIN {1} b CROSS JOIN {1} c CROSS JOIN {1} d",
            table_, digits)));
        ASSERT_TRUE(filled) << filled.error().to_string();
    }

    bool postgres() const { return GetParam() == std::string("postgres"); }
    bool mysql() const { return GetParam() == std::string("mysql"); }

    // The statement with the server session's id beside each row.
    std::string statement() const {
        const char* session = postgres() ? "pg_backend_pid()" : mysql() ? "CONNECTION_ID()" : "0";
        return fmt::format("SELECT id, n, {} AS session FROM {} WHERE n > ? ORDER BY id", session, table_);
    }
    base::Result<RowStream, TarnWellError> open(std::optional<std::string> key = {}, std::size_t batch = 1000) {
        return run(RowStream::open(engine_->pool(), engine_->dialect(), statement(), {core::Value(0)}, batch,
                                   std::move(key)));
    }

    // Whether the server still has a transaction open for the session
    // (SQLite: whether any reader still holds a snapshot of the file).
    bool transaction_open(std::int64_t session) {
        if (postgres())
            return trimmed(outside("postgres", url_,
                                   fmt::format("SELECT COUNT(*) FROM pg_stat_activity WHERE pid = {} AND state LIKE "
                                               "'idle in transaction%'",
                                               session))) != "0";
        if (mysql())
            return trimmed(outside("mysql", url_,
                                   fmt::format("SELECT COUNT(*) FROM information_schema.innodb_trx WHERE "
                                               "trx_mysql_thread_id = {}",
                                               session))) != "0";
        // A full checkpoint cannot finish (busy = 1) while a reader holds a snapshot.
        return trimmed(outside("sqlite", url_, "PRAGMA wal_checkpoint(TRUNCATE)")).rfind("1|", 0) == 0;
    }
    bool pool_settled() {
        for (int i = 0; i < 200; ++i) {
            if (engine_->pool()->idle_count() == engine_->pool()->size()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }
    bool eventually_closed(std::int64_t session) {
        for (int i = 0; i < 100; ++i) {
            if (!transaction_open(session)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
};

TEST_P(StreamTest, EveryRowOnceInKeyOrderThenTheConnectionGoesBack) {
    for (std::optional<std::string> key : {std::optional<std::string>(), std::optional<std::string>("id")}) {
        SCOPED_TRACE(key ? "keyset" : "offset");
        auto stream = open(key);
        ASSERT_TRUE(stream) << stream.error().to_string();
        std::int64_t expected = 1;
        std::size_t batches = 0;
        while (true) {
            auto batch = run(stream->next_batch());
            ASSERT_TRUE(batch) << batch.error().to_string();
            if (!*batch) break;
            EXPECT_LE((*batch)->size(), 1000u);
            ++batches;
            for (const auto& row : **batch) {
                ASSERT_EQ(int_of(row, "id"), expected);
                EXPECT_EQ(int_of(row, "n"), expected * 2);
                ++expected;
            }
        }
        EXPECT_EQ(expected - 1, kRows);
        EXPECT_EQ(batches, 10u);
        EXPECT_EQ(stream->rows_read(), static_cast<std::uint64_t>(kRows));
        // The empty last batch ended the read and gave the connection back.
        EXPECT_FALSE(stream->holds_connection());
        EXPECT_EQ(engine_->pool()->idle_count(), engine_->pool()->size());
        EXPECT_FALSE(*run(stream->next_batch()));
        EXPECT_TRUE(run(stream->close()));
        EXPECT_TRUE(run(stream->close()));
    }
}

TEST_P(StreamTest, RowsChangedByOthersDuringAnOffsetReadAreNeitherSkippedNorRepeated) {
    auto stream = open();
    ASSERT_TRUE(stream);
    std::multiset<std::int64_t> seen;
    auto first = run(stream->next_batch());
    ASSERT_TRUE(first && *first);
    for (const auto& row : **first) seen.insert(int_of(row, "id"));
    // Behind the read position: ten rows go, five come; after it, five come.
    ASSERT_TRUE(run(engine_->execute_statement(fmt::format("DELETE FROM {} WHERE id <= 10", table_))));
    ASSERT_TRUE(run(engine_->execute_statement(
        fmt::format("INSERT INTO {} (id, n) VALUES (-4, 1), (-3, 1), (-2, 1), (-1, 1), (0, 1), (20001, 1), (20002, 1), "
                    "(20003, 1), (20004, 1), (20005, 1)",
                    table_))));
    while (true) {
        auto batch = run(stream->next_batch());
        ASSERT_TRUE(batch) << batch.error().to_string();
        if (!*batch) break;
        for (const auto& row : **batch) seen.insert(int_of(row, "id"));
    }
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kRows));
    EXPECT_EQ(*seen.begin(), 1);
    EXPECT_EQ(*seen.rbegin(), kRows);
    EXPECT_EQ(std::set<std::int64_t>(seen.begin(), seen.end()).size(), static_cast<std::size_t>(kRows));
    ASSERT_TRUE(run(stream->close()));
}

TEST_P(StreamTest, ClosedDroppedAndAbandonedStreamsReleaseTheirConnection) {
    GlobalCapture capture;
    const auto& pool = engine_->pool();
    const auto dropped_warnings = [&] {
        return capture.events_with_message("RowStream dropped without close(); the open cursor transaction will be "
                                           "rolled back when the connection returns to the pool. Prefer calling "
                                           "close() for a clean COMMIT.")
            .size();
    };

    // Closed in the middle of the read.
    std::int64_t session = 0;
    {
        auto stream = open();
        ASSERT_TRUE(stream);
        auto batch = run(stream->next_batch());
        ASSERT_TRUE(batch && *batch);
        session = int_of((*batch)->front(), "session");
        EXPECT_TRUE(transaction_open(session));
        ASSERT_TRUE(run(stream->close()));
        EXPECT_FALSE(stream->holds_connection());
        EXPECT_FALSE(*run(stream->next_batch()));
    }
    EXPECT_EQ(pool->idle_count(), pool->size());
    // (MariaDB's view of running transactions lags up to a tenth of a second.)
    EXPECT_TRUE(eventually_closed(session));
    EXPECT_EQ(dropped_warnings(), 0u);

    // Dropped on a runtime in the middle of the read: a task rolls back.
    // (No test macros nor braced lists inside the coroutine: GCC 12 miscompiles them there.)
    std::vector<core::Value> params{core::Value(0)};
    const bool read = run([&]() -> boost::asio::awaitable<bool> {
        auto stream = co_await RowStream::open(pool, engine_->dialect(), statement(), params, 1000, std::nullopt);
        if (!stream) co_return false;
        auto batch = co_await stream->next_batch();
        if (!batch || !*batch) co_return false;
        session = int_of((*batch)->front(), "session");
        co_return true;
    }());
    EXPECT_TRUE(read);
    EXPECT_TRUE(pool_settled());
    EXPECT_TRUE(eventually_closed(session));
    EXPECT_EQ(dropped_warnings(), postgres() ? 1u : 0u);

    // Abandoned on a thread outside any runtime: the connection is closed.
    {
        std::optional<RowStream> stream;
        {
            auto opened = open();
            ASSERT_TRUE(opened);
            stream.emplace(std::move(*opened));
        }
        auto batch = run(stream->next_batch());
        ASSERT_TRUE(batch && *batch);
        session = int_of((*batch)->front(), "session");
        const std::size_t open_before = pool->size();
        stream.reset();
        EXPECT_EQ(pool->size(), open_before - 1);
    }
    EXPECT_EQ(pool->idle_count(), pool->size());
    EXPECT_TRUE(eventually_closed(session));
    EXPECT_EQ(dropped_warnings(), postgres() ? 2u : 0u);

    // A keyset stream outside PostgreSQL holds no transaction at all.
    if (!postgres()) {
        auto stream = open(std::string("id"));
        ASSERT_TRUE(stream);
        auto batch = run(stream->next_batch());
        ASSERT_TRUE(batch && *batch);
        EXPECT_FALSE(transaction_open(int_of((*batch)->front(), "session")));
        ASSERT_TRUE(run(stream->close()));
    }
}

TEST_P(StreamTest, KeyColumnIsCheckedBeforeAnyConnectionIsTaken) {
    const std::size_t idle = engine_->pool()->idle_count();
    for (const char* key : {"id; DROP TABLE x", "", "1id", "id--"}) {
        auto stream = open(std::string(key));
        ASSERT_FALSE(stream) << key;
        EXPECT_EQ(stream.error().kind(), TarnWellErrorKind::InvalidIdentifier) << key;
        EXPECT_EQ(stream.error().to_string().rfind("invalid SQL identifier: ", 0), 0u) << key;
    }
    EXPECT_EQ(engine_->pool()->idle_count(), idle);
    // A statement the server refuses leaves no transaction behind either.
    auto bad = run(RowStream::open(engine_->pool(), engine_->dialect(), "SELECT nope FROM " + table_, {}, 0, {}));
    if (bad) {
        EXPECT_EQ(bad->batch_size(), RowStream::kDefaultBatchSize);
        EXPECT_FALSE(run(bad->next_batch()));
        EXPECT_TRUE(run(bad->close()));
    } else {
        EXPECT_TRUE(postgres()) << bad.error().to_string();
    }
    EXPECT_EQ(engine_->pool()->idle_count(), engine_->pool()->size());
}

TEST_P(StreamTest, SynchronousStreamsBehindTheReservoirCheck) {
    auto express = TarnWellExpress::over(engine_);
    async::RuntimeOptions options;
    options.flavor = async::RuntimeFlavor::CurrentThread;
    auto own = std::move(*async::Runtime::create(options));

    auto stream = RowStreamSync::open(express, own, statement(), {core::Value(0)}, 0, std::string("id"));
    ASSERT_TRUE(stream) << stream.error().to_string();
    std::int64_t rows = 0;
    // One batch from a thread that drives another single-threaded runtime:
    // it waits on a helper thread instead of stalling that runtime.
    auto other = std::move(*async::Runtime::create(options));
    std::size_t first = 0;
    async::block_on(*other, [&]() -> boost::asio::awaitable<void> {
        auto batch = (*stream)->next_batch();
        if (batch && *batch) first = (*batch)->size();
        co_return;
    }());
    EXPECT_EQ(first, RowStream::kDefaultBatchSize);
    rows += static_cast<std::int64_t>(first);
    while (true) {
        auto batch = (*stream)->next_batch();
        ASSERT_TRUE(batch) << batch.error().to_string();
        if (!*batch) break;
        rows += static_cast<std::int64_t>((*batch)->size());
    }
    EXPECT_EQ(rows, kRows);
    EXPECT_TRUE((*stream)->close());
    EXPECT_TRUE((*stream)->is_closed());
    EXPECT_TRUE((*stream)->close());
    EXPECT_FALSE(*(*stream)->next_batch());
    EXPECT_EQ(engine_->pool()->idle_count(), engine_->pool()->size());

    // A bad key column passes the reservoir check and fails in the open;
    // a bound reservoir refuses before either.
    auto bad = RowStreamSync::open(express, own, statement(), {core::Value(0)}, 10, std::string("id desc"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(),
              "invalid SQL identifier: SQL identifier contains invalid characters (must match [a-zA-Z_][a-zA-Z0-9_]*)");
    express->bind_reservoir(std::string("ledger"));
    for (std::optional<std::string> key : {std::optional<std::string>(), std::optional<std::string>("id desc")}) {
        auto denied = RowStreamSync::open(express, own, statement(), {core::Value(0)}, 10, key);
        ASSERT_FALSE(denied);
        EXPECT_EQ(denied.error().to_string(), "access denied");
    }
    other->shutdown();
    own->shutdown();
}

INSTANTIATE_TEST_SUITE_P(Backends, StreamTest, ::testing::Values("sqlite", "postgres", "mysql"));

}  // namespace
