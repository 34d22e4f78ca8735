// The engine on the three backends: one table of cases where the behaviour is
// backend-neutral (a SQLite file, and the TLS PostgreSQL and MariaDB servers).
#include <gtest/gtest.h>

#include <thread>

#include "base/diag/capture.hpp"
#include "engine_support.hpp"

using namespace vantiro;
using namespace vantiro::tarnwell;
using namespace vantiro::tarnwell::testing;

namespace {

class EngineTest : public BackendTest {
protected:
    std::string backend() const { return GetParam(); }
};

std::vector<core::Value> values(std::initializer_list<core::Value> v) { return std::vector<core::Value>(v); }

TEST_P(EngineTest, RawSqlWithQuestionMarksOnEveryDialect) {
    auto& e = *engine_;
    ASSERT_TRUE(run(e.execute_statement(fmt::format("CREATE TABLE {} (id INTEGER PRIMARY KEY, name VARCHAR(40), score DOUBLE PRECISION)", table_))));
    auto ins = run(e.execute_raw_params_affected(fmt::format("INSERT INTO {} (id, name, score) VALUES (?, ?, ?)", table_),
                                                 values({1, "it's ?", 1.5})));
    ASSERT_TRUE(ins) << ins.error().to_string();
    EXPECT_EQ(ins->rows_affected, 1u);
    ASSERT_TRUE(run(e.execute_raw_params_affected(fmt::format("INSERT INTO {} (id, name) VALUES (?, ?)", table_),
                                                  values({2, core::Value()}))));
    auto none = run(e.execute_raw_params_affected(fmt::format("UPDATE {} SET name = ? WHERE id = ?", table_),
                                                  values({"x", 99})));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->rows_affected, 0u);

    // A "?" inside a literal is no placeholder.
    auto rows = run(e.execute_raw(fmt::format("SELECT id, name, score, '?' AS q FROM {} WHERE id >= ? ORDER BY id", table_),
                                  values({1})));
    ASSERT_TRUE(rows) << rows.error().to_string();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].find("id")->as_int(), 1);
    EXPECT_EQ((*rows)[0].find("name")->as_string(), "it's ?");
    EXPECT_EQ((*rows)[0].find("score")->as_float(), 1.5);
    EXPECT_EQ((*rows)[0].find("q")->as_string(), "?");
    EXPECT_TRUE((*rows)[1].find("name")->is_null());
    // Without a lightweight pool the lightweight road is the primary's.
    auto light = run(e.execute_lightweight(fmt::format("SELECT COUNT(*) AS n FROM {}", table_), {}));
    ASSERT_TRUE(light);
    EXPECT_EQ((*light)[0].find("n")->as_int(), 2);
    // A statement without a result set yields no rows.
    auto ddl = run(e.execute_raw(fmt::format("CREATE INDEX {}_i ON {} (name)", table_, table_), {}));
    ASSERT_TRUE(ddl) << ddl.error().to_string();
    EXPECT_TRUE(ddl->empty());
}

// Rows take their keys from the column names of their own result, however
// many statements a thread alternates between and when a statement's
// columns change under the same text.
TEST_P(EngineTest, RowsKeepTheirOwnColumnNamesAcrossStatements) {
    auto& e = *engine_;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 12; ++i) {
            auto rows = run(e.execute_raw(fmt::format("SELECT {} AS c{}", i, i), {}));
            ASSERT_TRUE(rows) << rows.error().to_string();
            ASSERT_EQ(rows->size(), 1u);
            ASSERT_EQ((*rows)[0].size(), 1u);
            const core::Value* v = (*rows)[0].find(fmt::format("c{}", i));
            ASSERT_NE(v, nullptr) << "round " << round << ", statement " << i;
            EXPECT_EQ(v->as_int(), i);
        }
    }
    // The same text after each change of the table: the keys it must give.
    ASSERT_TRUE(run(e.execute_statement(fmt::format("CREATE TABLE {} (id INTEGER PRIMARY KEY)", table_))));
    ASSERT_TRUE(run(e.execute_statement(fmt::format("INSERT INTO {} (id) VALUES (1)", table_))));
    const struct {
        const char* change;  // none for the first read
        std::vector<std::string> keys;
    } cases[] = {
        {nullptr, {"id"}},
        {"ALTER TABLE {} ADD COLUMN note VARCHAR(20)", {"id", "note"}},
        {"ALTER TABLE {} RENAME COLUMN note TO remark", {"id", "remark"}},  // as many columns, one renamed
    };
    for (const auto& c : cases) {
        if (c.change) {
            ASSERT_TRUE(run(e.execute_statement(fmt::format(fmt::runtime(c.change), table_)))) << c.change;
        }
        auto rows = run(e.execute_raw(fmt::format("SELECT * FROM {}", table_), {}));
        ASSERT_TRUE(rows) << rows.error().to_string();
        std::vector<std::string> keys;
        for (const auto& [key, value] : (*rows)[0]) keys.emplace_back(key.view());
        EXPECT_EQ(keys, c.keys) << (c.change ? c.change : "before any change");
    }
}

TEST_P(EngineTest, TransactionsCommitRollBackAndRefuseADoubleFinish) {
    auto& e = *engine_;
    ASSERT_TRUE(run(e.execute_statement(fmt::format("CREATE TABLE {} (id INTEGER PRIMARY KEY)", table_))));
    auto count = [&] {
        auto r = run(e.execute_raw(fmt::format("SELECT COUNT(*) AS n FROM {}", table_), {}));
        return r ? (*r)[0].find("n")->as_int() : -1;
    };
    {
        auto tx = run(e.transaction_with_tenant(""));
        ASSERT_TRUE(tx) << tx.error().to_string();
        EXPECT_EQ(tx->tenant_id(), std::optional<std::string>(""));
        EXPECT_EQ(tx->dialect(), e.dialect());
        ASSERT_TRUE(run(tx->execute_raw(fmt::format("INSERT INTO {} (id) VALUES (?)", table_), values({1}))));
        ASSERT_TRUE(run(tx->commit()));
        EXPECT_TRUE(tx->is_finished());
        auto again = run(tx->commit());
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().to_string(), "transaction already committed or rolled back");
        EXPECT_FALSE(run(tx->rollback()));
        EXPECT_FALSE(run(tx->execute("SELECT 1")));
    }
    {
        auto tx = run(e.transaction());
        ASSERT_TRUE(tx);
        ASSERT_TRUE(run(tx->execute(fmt::format("INSERT INTO {} (id) VALUES (2)", table_))));
        // A failing statement leaves the transaction open for the caller.
        EXPECT_FALSE(run(tx->execute("SELECT no_such_column FROM " + table_)));
        ASSERT_TRUE(run(tx->rollback()));
    }
    EXPECT_EQ(count(), 1);
    {
        // Dropped open: rolled back, nothing of it stays.
        auto tx = run(e.transaction());
        ASSERT_TRUE(tx);
        ASSERT_TRUE(run(tx->execute(fmt::format("INSERT INTO {} (id) VALUES (3)", table_))));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(count(), 1);
}

TEST_P(EngineTest, DdlBatchStopsAtTheFailingStatement) {
    GlobalCapture capture;
    auto results = run(engine_->execute_ddl_batch({
        fmt::format("CREATE TABLE {} (id INTEGER PRIMARY KEY, v INTEGER)", table_),
        fmt::format("INSERT INTO {} (id, v) VALUES (1, 1)", table_),
        fmt::format("INSERT INTO {} (id, v) VALUES (1, 424242)", table_),  // duplicate key
        fmt::format("DROP TABLE {}", table_),
    }));
    ASSERT_TRUE(results) << results.error().to_string();
    ASSERT_EQ(results->size(), 3u);
    EXPECT_TRUE((*results)[0].success);
    EXPECT_TRUE((*results)[1].success);
    EXPECT_FALSE((*results)[2].success);
    ASSERT_TRUE((*results)[2].error);
    EXPECT_EQ((*results)[2].error->find("424242"), std::string::npos) << *(*results)[2].error;
    // The fourth never ran: the table is still there.
    EXPECT_TRUE(run(engine_->execute_raw("SELECT * FROM " + table_, {})));
    const auto events = capture.events_with_message("DDL statement failed in batch");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].value("event"), std::optional<std::string>("tarnwell.ddl_batch.statement_failed"));
    EXPECT_FALSE(events[0].value("sql").has_value());
    // An empty batch still succeeds with no records.
    auto empty = run(engine_->execute_ddl_batch({}));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST_P(EngineTest, BlockingBridgeFromEveryKindOfThread) {
    const std::string sql = "SELECT ? AS v";
    auto check = [&](const base::Result<Rows, TarnWellError>& r) {
        ASSERT_TRUE(r) << r.error().to_string();
        ASSERT_EQ(r->size(), 1u);
        const core::Value* v = (*r)[0].find("v");
        ASSERT_TRUE(v);
        // PostgreSQL types an untyped parameter as text.
        if (v->is_string()) {
            EXPECT_EQ(v->as_string(), "7");
        } else {
            EXPECT_EQ(v->as_int(), 7);
        }
    };
    // A plain thread.
    check(engine_->execute_raw_blocking(sql, values({7})));
    check(engine_->execute_lightweight_blocking(sql, values({7})));
    // A worker of a multi-threaded runtime (every worker busy in a bridge).
    {
        std::vector<base::Result<Rows, TarnWellError>> results;
        std::mutex m;
        auto work = [&]() -> boost::asio::awaitable<void> {
            auto r = engine_->execute_raw_blocking(sql, values({7}));
            std::lock_guard lock(m);
            results.push_back(std::move(r));
            co_return;
        };
        async::RuntimeOptions o;
        o.worker_threads = 2;
        auto rt = std::move(*async::Runtime::create(o));
        std::vector<std::thread> callers;
        for (int i = 0; i < 4; ++i) callers.emplace_back([&] { async::block_on(*rt, work()); });
        for (auto& t : callers) t.join();
        ASSERT_EQ(results.size(), 4u);
        for (auto& r : results) check(r);
    }
    // A thread driving a single-threaded runtime: the work goes to a bridge thread.
    {
        async::RuntimeOptions o;
        o.flavor = async::RuntimeFlavor::CurrentThread;
        auto rt = std::move(*async::Runtime::create(o));
        std::string bridge_name;
        auto r = async::block_on(*rt, [&]() -> boost::asio::awaitable<base::Result<Rows, TarnWellError>> {
            co_return engine_->execute_raw_blocking(sql, values({7}));
        }());
        check(r);
    }
    // A failing statement reports its error event with a latency.
    diag::ScopedCapture capture;
    auto bad = engine_->execute_raw_blocking("SELECT * FROM no_such_table_here", {});
    EXPECT_FALSE(bad);
    const auto events = capture.events_with_message("tarnwell.execute_raw_blocking.error");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].value("latency_us").has_value());
    EXPECT_EQ(events[0].value("sql_fingerprint")->find("sql=SELECT+len="), 0u);
}

TEST_P(EngineTest, CloseRefusesNewWorkButNeverWaitsOnAHeldTransaction) {
    auto tx = run(engine_->transaction());
    ASSERT_TRUE(tx);
    const auto start = std::chrono::steady_clock::now();
    run(engine_->close());  // returns although the transaction holds a connection
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(engine_->pool()->is_closed());
    auto refused = run(engine_->execute_raw("SELECT 1", {}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().driver_error()->kind(), sql::SqlErrorKind::PoolClosed);
    // The held connection still finishes its work.
    EXPECT_TRUE(run(tx->rollback()));
    run(engine_->close());  // again: harmless
    engine_.reset();
}

INSTANTIATE_TEST_SUITE_P(Backends, EngineTest, ::testing::Values("sqlite", "postgres", "mysql"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
