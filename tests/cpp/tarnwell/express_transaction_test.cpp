// Transactions of the express API on the three backends (a SQLite file, and
// the TLS PostgreSQL and MariaDB servers): what a commit shows and a rollback
// undoes, watched from outside through each database's own client; record
// operations inside a tenant's transaction; and transactions dropped
// unfinished, on a runtime and on a thread outside any, whose locks must not
// outlive them; the synchronous transaction and its drop on each kind of
// thread.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/async/sleep.hpp"
#include "engine_support.hpp"
#include "tarnwell/express/express.hpp"
#include "tarnwell/express/sync_transaction.hpp"
#include "tarnwell/express/transaction.hpp"

using namespace vantiro;
using namespace vantiro::tarnwell;
using namespace vantiro::tarnwell::testing;

namespace {

FieldDef column(std::string name, FieldType t, bool nullable = true) {
    FieldDef f(std::move(name), std::move(t));
    f.is_nullable = nullable;
    f.classification = DataClassification::Public;
    return f;
}

// Entries of one owner; accounts of many tenants.
ModelDefinition entry_model(const std::string& table) {
    ModelDefinition m("Entry", table);
    FieldDef id = column("id", FieldKind::Integer, false);
    id.is_primary_key = true;
    m.fields = {id, column("title", FieldKind::Text, false)};
    return m;
}

ModelDefinition account_model(const std::string& table) {
    ModelDefinition m("Account", table);
    FieldDef id = column("id", FieldKind::Integer, false);
    id.is_primary_key = true;
    m.fields = {id, column("name", FieldKind::Text, false), column("tenant_id", FieldKind::Text, false)};
    m.is_multi_tenant = true;
    return m;
}

std::string text_of(const std::optional<core::ValueMap>& row, std::string_view name) {
    if (!row) return "<no row>";
    const auto* v = row->find(name);
    return v && v->is_string() ? std::string(v->as_string()) : std::string("<none>");
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

class ExpressTransactionTest : public BackendTest {
protected:
    void configure(TarnWellConfig& config) override { config.enable_query_cache = true; }
    void SetUp() override {
        BackendTest::SetUp();
        if (!engine_) return;
        express_ = TarnWellExpress::over(engine_);
        entries_ = unique_name("tw_entries");
        accounts_ = unique_name("tw_accounts");
        auto e = express_->register_model(entry_model(entries_));
        auto a = express_->register_model(account_model(accounts_));
        ASSERT_TRUE(e && a);
        entry_ = *e;
        account_ = *a;
        auto created = run(express_->create_tables());
        ASSERT_TRUE(created) << created.error().to_string();
    }
    void TearDown() override {
        if (engine_)
            for (const auto& t : {entries_, accounts_}) (void)run(engine_->execute_statement("DROP TABLE IF EXISTS " + t));
        BackendTest::TearDown();
    }

    std::string watch(const std::string& sql) { return trimmed(outside(GetParam(), url_, sql)); }
    std::string count_outside(const std::string& table) { return watch("SELECT COUNT(*) FROM " + table); }
    // Writes the row with key `id` from outside, waiting for locks a little
    // while only: it fails while a transaction still holds that key.
    std::string write_outside(std::int64_t id) {
        const std::string insert = fmt::format("INSERT INTO {} (id, title) VALUES ({}, 'outside')", entries_, id);
        const std::string backend = GetParam();
        if (backend == "postgres") (void)watch("SET lock_timeout = '3s'; " + insert);
        else if (backend == "mysql") (void)watch("SET SESSION innodb_lock_wait_timeout = 3; " + insert);
        else (void)watch("PRAGMA busy_timeout = 3000; " + insert);
        return watch(fmt::format("SELECT title FROM {} WHERE id = {}", entries_, id));
    }
    TarnWellTransaction begin(std::optional<std::string> tenant = {}) {
        auto tx = tenant ? run(express_->transaction_with_tenant(*tenant)) : run(express_->transaction());
        EXPECT_TRUE(tx) << tx.error().to_string();
        return std::move(*tx);
    }
    // Waits until every connection of the pool is back (a dropped
    // transaction's rollback runs as a task of its own).
    bool pool_settled() {
        const auto& pool = express_->engine()->pool();
        for (int i = 0; i < 200; ++i) {
            if (pool->idle_count() == pool->size()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }

    std::shared_ptr<TarnWellExpress> express_;
    std::string entries_, accounts_;
    std::shared_ptr<const ModelDefinition> entry_, account_;
};

template <class T>
std::string error_text(const base::Result<T, TarnWellError>& r) {
    return r ? std::string("<succeeded>") : r.error().to_string();
}

TEST_P(ExpressTransactionTest, CommitShowsAndRollbackUndoesWhatTheTransactionWrote) {
    auto tx = begin();
    ASSERT_TRUE(run(tx.insert(*entry_, {{"id", 1}, {"title", "first"}})));
    ASSERT_TRUE(run(tx.create_row(*entry_, {{"id", 2}, {"title", "second"}})));
    // Inside, the rows are there; outside, nothing until the commit.
    EXPECT_EQ(text_of(*run(tx.read(*entry_, core::Value("1"))), "title"), "first");
    auto rows = run(tx.execute_raw_params("SELECT title FROM " + entries_ + " WHERE id = ?", {core::Value(2)}));
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(count_outside(entries_), "0");
    ASSERT_TRUE(run(tx.commit()));
    EXPECT_EQ(count_outside(entries_), "2");

    // A finished transaction refuses everything.
    for (const auto& text : {error_text(run(tx.commit())), error_text(run(tx.rollback())),
                             error_text(run(tx.execute_raw_params("SELECT 1", {}))),
                             error_text(run(tx.read(*entry_, core::Value(1))))})
        EXPECT_EQ(text, "transaction already committed or rolled back");

    auto undo = begin();
    ASSERT_TRUE(run(undo.upsert(*entry_, {{"id", 1}, {"title", "changed"}})));
    ASSERT_TRUE(run(undo.execute_raw_params("DELETE FROM " + entries_ + " WHERE id = ?", {core::Value(2)})));
    ASSERT_TRUE(run(undo.insert(*entry_, {{"id", 3}, {"title", "third"}})));
    EXPECT_EQ(text_of(*run(undo.read_row(*entry_, core::Value(1))), "title"), "changed");
    EXPECT_FALSE(*run(undo.read(*entry_, core::Value(2))));
    ASSERT_TRUE(run(undo.rollback()));
    EXPECT_EQ(watch("SELECT title FROM " + entries_ + " ORDER BY id"), "first\nsecond");

    // The shared state: commit empties the slot for good.
    auto state = TransactionState::make(begin());
    ASSERT_TRUE(run(state->insert(entry_, {{"id", 4}, {"title", "fourth"}})));
    EXPECT_TRUE(state->is_open());
    ASSERT_TRUE(run(state->commit()));
    EXPECT_FALSE(state->is_open());
    EXPECT_EQ(error_text(run(state->execute_raw_params("SELECT 1", {}))), "transaction already committed or rolled back");
    auto undone = TransactionState::make(begin());
    ASSERT_TRUE(run(undone->upsert(entry_, {{"id", 5}, {"title", "fifth"}})));
    ASSERT_TRUE(run(undone->rollback()));
    EXPECT_EQ(error_text(run(undone->commit())), "transaction already committed or rolled back");
    EXPECT_EQ(count_outside(entries_), "3");
    EXPECT_TRUE(pool_settled());
}

TEST_P(ExpressTransactionTest, TenantTransactionsStayInsideTheirTenant) {
    // The cached read of A's row, to be dropped by the commit below.
    auto seed = run(express_->create_with_tenant("Account", {{"id", 10}, {"name", "alpha"}}, "A"));
    ASSERT_TRUE(seed) << seed.error().to_string();
    EXPECT_EQ(text_of(*run(express_->read_with_tenant("Account", 10, "A")), "name"), "alpha");

    auto b = begin("B");
    EXPECT_FALSE(*run(b.read(*account_, core::Value(10))));
    const std::string hostile = "B' OR '1'='1";
    EXPECT_FALSE(*run(b.read(*account_, core::Value(10), std::string("B"))));
    EXPECT_EQ(error_text(run(b.read(*account_, core::Value(10), std::string("A")))),
              "query build error: transaction is scoped to one tenant; an operation on model Account named another");
    EXPECT_EQ(error_text(run(b.upsert(*account_, {{"id", 10}, {"name", "stolen"}}))),
              "not found: failed to read back upserted record with pk=10 — no row with that primary key is visible "
              "under this tenant's scope, so the conflict guard refused the write and nothing was created or updated");
    ASSERT_TRUE(run(b.insert(*account_, {{"id", 11}, {"name", "beta"}, {"tenant_id", "A"}})));
    ASSERT_TRUE(run(b.commit()));
    // B's insert went to B, whatever the record said; A's row is untouched.
    EXPECT_EQ(watch(fmt::format("SELECT tenant_id FROM {} WHERE id = 11", accounts_)), "B");
    EXPECT_EQ(watch(fmt::format("SELECT name FROM {} WHERE id = 10", accounts_)), "alpha");

    // Without a tenant, a multi-tenant model is refused; crafted tenants match nothing.
    auto none = begin();
    EXPECT_EQ(error_text(run(none.read(*account_, core::Value(10)))),
              "tenant required: model Account is multi-tenant but no tenant_id was provided");
    EXPECT_FALSE(*run(none.read(*account_, core::Value(10), hostile)));
    ASSERT_TRUE(run(none.rollback()));

    auto a = begin("A");
    ASSERT_TRUE(run(a.upsert(*account_, {{"id", 10}, {"name", "alpha2"}})));
    // The same values again change nothing and are still accepted.
    ASSERT_TRUE(run(a.upsert(*account_, {{"id", 10}, {"name", "alpha2"}})));
    ASSERT_TRUE(run(a.commit()));
    EXPECT_EQ(text_of(*run(express_->read_with_tenant("Account", 10, "A")), "name"), "alpha2");
}

TEST_P(ExpressTransactionTest, TransactionsDroppedUnfinishedLeaveNoTransactionBehind) {
    GlobalCapture capture;
    const auto& pool = express_->engine()->pool();

    // Dropped on a runtime: a task rolls back and hands the connection back,
    // for the engine's transactions and for those whose BEGIN it sent itself.
    for (bool raw : {true, false}) {
        const std::int64_t id = raw ? 1 : 4;
        // (No test macros nor braced lists inside the coroutine: GCC 12 miscompiles them there.)
        core::ValueMap row{{"id", id}, {"title", "dropped"}};
        auto begin_op = raw ? engine_->raw_transaction() : express_->transaction();
        const bool inserted = run([&]() -> boost::asio::awaitable<bool> {
            auto tx = co_await std::move(begin_op);
            if (!tx) co_return false;
            auto r = co_await tx->insert(*entry_, row);
            co_return r.has_value();
        }());
        EXPECT_TRUE(inserted);
        EXPECT_TRUE(pool_settled());
        EXPECT_EQ(write_outside(id), "outside");
    }
    EXPECT_EQ(capture.events_with_message("TarnWellTransaction (raw) dropped without commit or rollback -- scheduling "
                                          "ROLLBACK")
                  .size(),
              1u);
    EXPECT_EQ(capture.events_with_message("TarnWellTransaction dropped without commit or rollback -- implicit rollback "
                                          "will occur")
                  .size(),
              1u);

    // Dropped on a thread outside any runtime: nothing can be sent there, so
    // the connection is closed rather than pooled with its transaction open.
    for (bool raw : {true, false}) {
        const std::int64_t id = raw ? 2 : 3;
        {
            std::optional<TarnWellTransaction> tx;
            {
                auto begun = raw ? run(engine_->raw_transaction()) : run(express_->transaction());
                ASSERT_TRUE(begun);
                tx.emplace(std::move(*begun));
            }
            ASSERT_TRUE(run(tx->insert(*entry_, {{"id", id}, {"title", "abandoned"}})));
            EXPECT_EQ(tx->is_raw(), raw);
            const std::size_t open_before = pool->size();
            tx.reset();  // dropped on this thread
            EXPECT_EQ(pool->size(), open_before - 1) << "the connection must be closed, not pooled";
        }
        EXPECT_EQ(pool->idle_count(), pool->size());
        EXPECT_EQ(write_outside(id), "outside") << (raw ? "raw" : "driver");
    }
    EXPECT_EQ(capture.events_with_message("TarnWellTransaction (raw) dropped outside an asynchronous runtime: ROLLBACK "
                                          "skipped; its connection is closed, so the server rolls the transaction "
                                          "back, instead of going back to the pool with the transaction open")
                  .size(),
              1u);

    // Finished transactions log nothing when released.
    auto transaction_events = [&] {
        std::size_t n = 0;
        for (const auto& e : capture.events()) n += e.target == "vantiro_tarnwell::transaction";
        return n;
    };
    const std::size_t before = transaction_events();
    {
        auto tx = begin();
        ASSERT_TRUE(run(tx.rollback()));
    }
    EXPECT_EQ(transaction_events(), before);
}

TEST_P(ExpressTransactionTest, FailedRollbackOfADroppedTransactionIsLoggedAndTheConnectionReleased) {
    const std::string backend = GetParam();
    if (backend == "sqlite") GTEST_SKIP() << "no server to close the session";
    GlobalCapture capture;
    auto tx = begin();
    auto session = run(tx.execute_raw_params(backend == "postgres" ? "SELECT pg_backend_pid() AS s" : "SELECT CONNECTION_ID() AS s", {}));
    ASSERT_TRUE(session && session->size() == 1);
    const std::int64_t id = session->front().find("s")->as_int();
    (void)watch(backend == "postgres" ? fmt::format("SELECT pg_terminate_backend({})", id) : fmt::format("KILL {}", id));
    std::optional<TarnWellTransaction> held(std::move(tx));
    run([&]() -> boost::asio::awaitable<void> {
        held.reset();
        co_return;
    }());
    EXPECT_TRUE(pool_settled());
    std::vector<diag::CapturedEvent> failures;
    for (int i = 0; i < 200 && failures.empty(); ++i) {
        failures.clear();
        for (auto& e : capture.events())
            if (e.message.rfind("failed to rollback dropped transaction: ", 0) == 0) failures.push_back(std::move(e));
        if (failures.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures.front().level, diag::Level::Error);
    EXPECT_EQ(failures.front().target, "vantiro_tarnwell::transaction");
    // The pool lends working connections afterwards.
    EXPECT_TRUE(run(express_->engine()->execute_raw("SELECT 1", {})));
}

std::shared_ptr<async::Runtime> single_threaded_runtime() {
    async::RuntimeOptions options;
    options.flavor = async::RuntimeFlavor::CurrentThread;
    return std::move(*async::Runtime::create(options));
}

TEST_P(ExpressTransactionTest, SynchronousTransactionOnEveryKindOfThread) {
    GlobalCapture capture;
    auto own = single_threaded_runtime();
    std::optional<TarnWellTransactionSync> tx;
    auto begin_sync = [&] {
        tx.reset();
        auto begun = TarnWellTransactionSync::begin(express_, own);
        if (begun) tx.emplace(std::move(*begun));
        else ADD_FAILURE() << begun.error().to_string();
        return tx.has_value();
    };
    auto sync_events = [&] {
        std::vector<std::string> out;
        for (const auto& e : capture.events())
            if (e.target == "vantiro_tarnwell::express_sync") out.push_back(e.message);
        return out;
    };

    // Statements, their counts and rows; rollback undoes, commit keeps.
    ASSERT_TRUE(begin_sync());
    EXPECT_EQ(*tx->execute_raw(fmt::format("INSERT INTO {} (id, title) VALUES (1, 'a'), (2, 'b'), (3, 'c')", entries_)), 3u);
    EXPECT_EQ(*tx->execute_raw(fmt::format("UPDATE {} SET title = 'z'", entries_)), 3u);
    auto rows = tx->execute_raw_params(fmt::format("SELECT title FROM {} WHERE id > ? AND title <> '?'", entries_),
                                       {core::Value(1)});
    ASSERT_TRUE(rows) << rows.error().to_string();
    EXPECT_EQ(rows->size(), 2u);
    EXPECT_EQ(count_outside(entries_), "0");
    ASSERT_TRUE(tx->rollback_blocking());
    EXPECT_TRUE(tx->is_finished());
    for (const auto& text : {error_text(tx->commit_blocking()), error_text(tx->execute_raw("SELECT 1"))})
        EXPECT_EQ(text, "configuration error: transaction already consumed");
    EXPECT_EQ(count_outside(entries_), "0");
    ASSERT_TRUE(begin_sync());
    ASSERT_TRUE(tx->execute_raw_params(fmt::format("INSERT INTO {} (id, title) VALUES (?, ?)", entries_),
                                       {core::Value(1), core::Value("kept")}));
    ASSERT_TRUE(tx->commit_blocking());
    EXPECT_EQ(count_outside(entries_), "1");

    // Dropped open on a plain thread: rolled back before the drop returns.
    ASSERT_TRUE(begin_sync());
    ASSERT_TRUE(tx->execute_raw(fmt::format("INSERT INTO {} (id, title) VALUES (5, 'plain')", entries_)));
    tx.reset();
    EXPECT_EQ(write_outside(5), "outside");

    // Dropped open on a worker of a multi-threaded runtime: rolled back in place.
    ASSERT_TRUE(begin_sync());
    ASSERT_TRUE(tx->execute_raw(fmt::format("INSERT INTO {} (id, title) VALUES (6, 'worker')", entries_)));
    run([&]() -> boost::asio::awaitable<void> {
        tx.reset();
        co_return;
    }());
    EXPECT_EQ(write_outside(6), "outside");
    EXPECT_TRUE(sync_events().empty());

    // On a thread that drives a single-threaded runtime nothing may block:
    // calls are refused, and a drop leaves the rollback to a task there.
    auto other = single_threaded_runtime();
    ASSERT_TRUE(begin_sync());
    ASSERT_TRUE(tx->execute_raw(fmt::format("INSERT INTO {} (id, title) VALUES (7, 'driver')", entries_)));
    std::string refusal;
    async::block_on(*other, [&]() -> boost::asio::awaitable<void> {
        auto r = tx->execute_raw("SELECT 1");
        refusal = r ? std::string("<succeeded>") : r.error().to_string();
        tx.reset();
        co_return;
    }());
    EXPECT_EQ(refusal, "configuration error: " + std::string(kNestedRuntimeRefusal));
    // The runtime runs its task when next driven.
    async::block_on(*other, [&]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < 200 && express_->engine()->pool()->idle_count() != express_->engine()->pool()->size(); ++i)
            co_await async::sleep_for(std::chrono::milliseconds(25));
    }());
    EXPECT_EQ(write_outside(7), "outside");
    EXPECT_EQ(sync_events(), std::vector<std::string>{"TarnWellTransactionSync dropped inside a current-thread runtime "
                                                      "\xe2\x80\x94 scheduling rollback asynchronously"});
    other->shutdown();
    own->shutdown();
}

TEST_P(ExpressTransactionTest, BoundReservoirRefusesExpressTransactionsBeforeAnyConnectionIsTaken) {
    express_->bind_reservoir(std::string("ledger"));
    const std::size_t idle = engine_->pool()->idle_count();
    EXPECT_EQ(error_text(run(express_->transaction())), "access denied");
    EXPECT_EQ(error_text(run(express_->transaction_with_tenant("A"))), "access denied");
    EXPECT_EQ(engine_->pool()->idle_count(), idle);
    // The engine's own begin has no such check.
    auto tx = run(engine_->transaction());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(run(tx->rollback()));
}

INSTANTIATE_TEST_SUITE_P(Backends, ExpressTransactionTest, ::testing::Values("sqlite", "postgres", "mysql"));

}  // namespace
