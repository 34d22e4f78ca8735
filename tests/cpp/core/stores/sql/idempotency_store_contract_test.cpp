// The IdempotencyStore contract on every implementation: in memory and the SQL
// store on SQLite and on PostgreSQL.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "base/redact/driver_error_redact.hpp"
#include "base/time/time_text.hpp"
#include "core/stores/in_memory_idempotency_store.hpp"
#include "core/stores/sql/sql_idempotency_store.hpp"
#include "store_backends.hpp"

namespace vantiro::core::stores {
namespace {

using testing::raw;
using testing::must;
using testing::run;
using testing::ScratchDatabase;

ValueMap outputs(std::int64_t n) {
    ValueMap m;
    m.insert_or_assign("n", Value(n));
    m.insert_or_assign("text", Value("out"));
    return m;
}

class IdempotencyContract : public testing::BackendFixture {
protected:
    void SetUp() override {
        open_database();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!sql()) {
            store_ = std::make_shared<InMemoryIdempotencyStore>();
            return;
        }
        auto store = must(run(PostgresIdempotencyStore::create(pool_)));
        EXPECT_EQ(store->is_postgres(), kind_ == "sql_postgres");
        store_ = store;
    }

    std::shared_ptr<IdempotencyStore> store_;
};

TEST_P(IdempotencyContract, PutGetAndExpiry) {
    EXPECT_EQ(must(run(store_->purge_expired())), 0u);
    EXPECT_EQ(must(run(store_->get("k"))), std::nullopt);
    must(run(store_->put("k", "node", "hash", outputs(1), 3600)));
    EXPECT_EQ(must(run(store_->get("k"))), outputs(1));

    // A time to live of 0 is readable during the second it was written in.
    const std::string second = base::utc_now_iso8601();
    must(run(store_->put("short", "node", "hash", outputs(2), 0)));
    if (base::utc_now_iso8601() == second) {
        EXPECT_EQ(must(run(store_->get("short"))), outputs(2));
    }
    while (base::utc_now_iso8601() == second) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(must(run(store_->get("short"))), std::nullopt);
    // The in-memory store drops what `get` found expired; the SQL rows stay
    // until purged.
    EXPECT_EQ(must(run(store_->purge_expired())), sql() ? 1u : 0u);
    EXPECT_EQ(must(run(store_->get("k"))), outputs(1));
}

TEST_P(IdempotencyContract, SecondPutOfAKey) {
    must(run(store_->put("k", "first-node", "hash", outputs(1), 3600)));
    must(run(store_->put("k", "second-node", "hash", outputs(2), 3600)));
    EXPECT_EQ(must(run(store_->get("k"))), outputs(2));
    if (sql()) {
        auto row = raw(pool_, sql::Query("SELECT node_id FROM _vantiro_idempotency WHERE idempotency_key = 'k'"));
        // PostgreSQL updates the result in place; SQLite replaces the row.
        EXPECT_EQ(*row.rows.at(0).get<std::string>("node_id"), kind_ == "sql_postgres" ? "first-node" : "second-node");
    }
}

TEST_P(IdempotencyContract, CorruptResultIsASerializationError) {
    if (!sql()) GTEST_SKIP() << "rows cannot be planted in memory";
    raw(pool_, sql::Query("INSERT INTO _vantiro_idempotency (idempotency_key, node_id, workflow_hash, result, "
                          "created_at, expires_at) VALUES ('bad', 'n', 'h', '[1, 2]', 'x', '9999-01-01T00:00:00Z')"));
    auto r = run(store_->get("bad"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IdempotencyError::Kind::Serialization);
}

TEST_P(IdempotencyContract, DriverErrorsAreRedacted) {
    if (kind_ != "sql_postgres") GTEST_SKIP() << "needs a server that reports row values";
    // A check constraint that a put violates: the server's detail carries the row.
    raw(pool_, sql::Query("ALTER TABLE _vantiro_idempotency ADD CONSTRAINT short_keys CHECK (length(idempotency_key) < 10)"));
    auto r = run(store_->put("secret-key-value", "node", "hash", outputs(1), 60));
    ASSERT_FALSE(r);
    const auto text = r.error().to_string();
    EXPECT_TRUE(text.starts_with("storage error: idempotency put failed: ")) << text;
    EXPECT_EQ(text.find("secret-key-value"), std::string::npos) << text;
    EXPECT_NE(text.find(redact::kRedactionMarker), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Stores, IdempotencyContract, ::testing::Values("memory", "sql_sqlite", "sql_postgres"),
                         [](const auto& info) { return std::string(info.param); });

TEST(IdempotencyBackend, PostgresNamesAnyCase) {
    EXPECT_TRUE(is_postgres_backend("PostgreSQL"));
    EXPECT_TRUE(is_postgres_backend("postgresql"));
    EXPECT_FALSE(is_postgres_backend("SQLite"));
    EXPECT_FALSE(is_postgres_backend("postgres"));
}

}  // namespace
}  // namespace vantiro::core::stores
