// The ExecutionStore contract on every implementation: in memory and the SQL
// store on SQLite and on PostgreSQL.
#include <gtest/gtest.h>

#include <optional>

#include "core/stores/in_memory_execution_store.hpp"
#include "core/stores/sql/sql_execution_store.hpp"
#include "store_backends.hpp"

namespace vantiro::core::stores {
namespace {

using testing::raw;
using testing::must;
using testing::run;
using testing::ScratchDatabase;

// Records runs, reads them back, searches and removes them through one interface on each backend,
// with raw SQL only to count rows or plant ones the store cannot decode. The small helpers build
// records and queries and reduce results to their run ids, so that content and order are compared
// in one step. Timestamps are text in one fixed format, which makes their order as text the same
// as their order in time. The fixture builds store_ once open_database has succeeded.
ExecutionRecord execution(std::string run_id, std::string started_at, ExecutionStatus status = ExecutionStatus::Running,
                          std::string hash = "h1", TextMap metadata = {}) {
    ExecutionRecord r;
    r.run_id = std::move(run_id);
    r.workflow_hash = std::move(hash);
    r.status = status;
    r.started_at = std::move(started_at);
    r.node_count = 3;
    r.metadata = std::move(metadata);
    return r;
}

// Starts from a default query and lets the caller's lambda set just the fields it is about. A
// query left untouched filters nothing, as the first search case shows with all four runs.
template <class Set>
ExecutionQuery query(Set set) {
    ExecutionQuery q;
    set(q);
    return q;
}

std::vector<std::string> ids(const std::vector<ExecutionRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.run_id);
    return out;
}

class ExecutionContract : public testing::BackendFixture {
protected:
    void SetUp() override {
        open_database();
        // Neither a skip nor a fatal failure inside open_database leaves SetUp, so it has to be
        // checked here before the pool is used.
        if (IsSkipped() || HasFatalFailure()) return;
        if (sql()) {
            store_ = must(run(PostgresExecutionStore::create(pool_)));
        } else {
            store_ = std::make_shared<InMemoryExecutionStore>();
        }
    }

    std::shared_ptr<ExecutionStore> store_;
};

TEST_P(ExecutionContract, RecordTwiceKeepsOneRunWithItsEnd) {
    auto start = execution("run-1", "2026-01-01T00:00:00Z", ExecutionStatus::Running, "h1", {{"k", "v"}});
    must(run(store_->record(start)));
    auto stored = must(run(store_->get("run-1")));
    ASSERT_TRUE(stored);
    // Before a run has ended its end fields come back as empty optionals, so a caller can tell
    // "not finished" from a duration of zero.
    EXPECT_EQ(stored->completed_at, std::nullopt);
    EXPECT_EQ(stored->duration_us, std::nullopt);
    EXPECT_EQ(stored->error, std::nullopt);
    EXPECT_EQ(stored->metadata, (TextMap{{"k", "v"}}));

    auto end = start;
    end.status = ExecutionStatus::Completed;
    end.completed_at = "2026-01-01T00:00:05Z";
    end.duration_us = 5'000'000;
    end.node_count = 99;  // a later record does not change the start's facts on SQL stores
    // Recording a known run id again is how a run gets its end: status, completion time and
    // duration take the new values, and the start time still reads as before.
    must(run(store_->record(end)));
    auto done = must(run(store_->get("run-1")));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, ExecutionStatus::Completed);
    EXPECT_EQ(done->duration_us, 5'000'000u);
    EXPECT_EQ(done->completed_at, "2026-01-01T00:00:05Z");
    EXPECT_EQ(done->started_at, "2026-01-01T00:00:00Z");
    if (sql()) {
        // The second record carried 99, so 3 shows that the SQL update leaves this column alone,
        // and the count of 1 shows that it added no second row.
        EXPECT_EQ(done->node_count, 3u);
        auto rows = raw(pool_, sql::Query("SELECT COUNT(*) AS c FROM _vantiro_executions"));
        EXPECT_EQ(*rows.rows.at(0).get<std::int64_t>("c"), 1);
    }
    EXPECT_EQ(must(run(store_->get("unknown"))), std::nullopt);
}

TEST_P(ExecutionContract, SearchFiltersAndOrders) {
    must(run(store_->record(execution("a", "2026-01-01T00:00:01Z", ExecutionStatus::Failed, "h1", {{"team", "x"}}))));
    must(run(store_->record(execution("b", "2026-01-01T00:00:02Z", ExecutionStatus::Completed, "h2", {{"team", "y"}}))));
    must(run(store_->record(execution("c", "2026-01-01T00:00:03Z", ExecutionStatus::Failed, "h2", {{"team", "x"}}))));
    must(run(store_->record(execution("d", "2026-01-01T00:00:04Z", ExecutionStatus::Running, "h1"))));

    // Results come newest first, so the lists run from d towards a. Filters must all match: Failed
    // alone gives c and a, and adding hash h2 leaves c. Run b sits exactly on the time limit used
    // below; since includes it and until leaves it out, so two windows that meet at one time
    // neither share a run nor miss one.
    const struct {
        ExecutionQuery query;
        std::vector<std::string> expected;
    } cases[] = {
        {query([](auto&) {}), {"d", "c", "b", "a"}},
        {query([](auto& q) { q.status = ExecutionStatus::Failed; }), {"c", "a"}},
        {query([](auto& q) { q.status = ExecutionStatus::Failed, q.workflow_hash = "h2"; }), {"c"}},
        {query([](auto& q) { q.since = "2026-01-01T00:00:02Z"; }), {"d", "c", "b"}},  // since is inclusive
        {query([](auto& q) { q.until = "2026-01-01T00:00:02Z"; }), {"a"}},            // until is exclusive
        {query([](auto& q) { q.metadata = {{"team", "x"}}; }), {"c", "a"}},
        {query([](auto& q) { q.limit = 2; }), {"d", "c"}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(must(run(store_->search(c.query)))), c.expected);

    EXPECT_EQ(ids(must(run(store_->list_recent(3)))), (std::vector<std::string>{"d", "c", "b"}));
    // A limit of 0 gives no runs; it is not taken as "no limit".
    EXPECT_TRUE(must(run(store_->list_recent(0))).empty());

    // The result tells whether there was a run to remove: true the first time, false on a repeat
    // or for an id that was never recorded. None of these is an error.
    EXPECT_TRUE(must(run(store_->remove("a"))));
    EXPECT_FALSE(must(run(store_->remove("a"))));
    EXPECT_FALSE(must(run(store_->remove("never"))));
}

TEST_P(ExecutionContract, UnknownStoredStatusFailsTheRead) {
    if (!sql()) GTEST_SKIP() << "rows cannot be planted in memory";
    // Stored status names are matched with their case: "running" is refused here, while "Failed"
    // further down is accepted. An unknown name fails the read and is not replaced by a default.
    raw(pool_, sql::Query("INSERT INTO _vantiro_executions (run_id, workflow_hash, status, started_at, node_count, "
                          "metadata, created_at) VALUES ('bad', 'h', 'running', 't', 1, '{}', 't')"));
    auto r = run(store_->get("bad"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "storage error: unknown execution status: running");
    // The status is made valid first so that the read gets as far as the metadata, where the
    // number 1 stands in a map that holds text only. The update needs no condition because the
    // planted row is the only one.
    raw(pool_, sql::Query("UPDATE _vantiro_executions SET status = 'Failed', metadata = '{\"n\": 1}'"));
    auto m = run(store_->get("bad"));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind(), DurabilityError::Kind::Serialization);
    // The listing meets the same row and fails as a whole, with no partial result.
    EXPECT_FALSE(run(store_->list_recent(10)));
}

INSTANTIATE_TEST_SUITE_P(Stores, ExecutionContract, ::testing::Values("memory", "sql_sqlite", "sql_postgres"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace vantiro::core::stores
