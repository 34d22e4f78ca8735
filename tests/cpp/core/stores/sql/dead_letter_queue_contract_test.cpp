// The DeadLetterQueue contract on every implementation: in memory and the SQL
// queue on SQLite and on PostgreSQL.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/redact/driver_error_redact.hpp"
#include "core/stores/dlq/in_memory_dlq.hpp"
#include "core/stores/sql/sql_dead_letter_queue.hpp"
#include "store_backends.hpp"

namespace vantiro::core::dlq {
namespace {

using core::stores::DurabilityPool;
using core::stores::testing::raw;
using core::stores::testing::must;
using core::stores::testing::run;
using core::stores::testing::ScratchDatabase;

// Checks that the queues hand entries out oldest first, refuse a push when full, report errors
// without row contents and give an entry to one consumer only. The sample entry carries a nested
// result whose text the error checks look for. The fixture opens the backend and makes a queue
// with room for 3; further queues on SQL share its table. Where order matters, stagger has to run
// after the pushes and before the reads. The last test lets several threads drain one queue and
// counts what they got.
DeadLetterEntry entry(std::string id, std::string run_id = "run") {
    DeadLetterEntry e = make_dead_letter_entry(std::move(run_id), "hash", "it failed");
    e.id = std::move(id);
    e.inputs.insert_or_assign("x", Value(std::int64_t{1}));
    ValueMap partial;
    partial.insert_or_assign("out", Value("secret-row-value"));
    e.partial_results.emplace("node-a", std::move(partial));
    e.retry_count = 4;
    return e;
}

class DlqContract : public core::stores::testing::BackendFixture {
protected:
    void SetUp() override {
        open_database();
        // A skip or fatal failure in open_database does not end SetUp by itself, and make needs
        // the pool for the SQL kinds.
        if (IsSkipped() || HasFatalFailure()) return;
        queue_ = make(3);
    }
    // Builds a queue of the given capacity for the current backend. On SQL each one works on the
    // same table through the fixture's pool, so it sees rows pushed earlier; in memory each call
    // gives a separate queue. PostgresDlq serves SQLite too, whatever its name says, and
    // is_postgres must tell the two apart.
    std::shared_ptr<DeadLetterQueue> make(std::size_t capacity) {
        if (kind_ == "memory") return std::make_shared<InMemoryDlq>(capacity);
        auto q = must(run(PostgresDlq::create(pool_, capacity)));
        EXPECT_EQ(q->is_postgres(), kind_ == "sql_postgres");
        return q;
    }
    // Needs a database, so it is called for the SQL kinds only.
    std::shared_ptr<DeadLetterQueue> make_consumer() {
        auto pool = db_->pool();
        return must(run(PostgresDlq::create(pool, 1000)));
    }
    // Gives each stored row its own second so that the order is defined.
    void stagger() {
        if (!sql()) return;
        auto rows = raw(pool_, sql::Query("SELECT id FROM _vantiro_dlq"));
        for (const auto& row : rows.rows) {
            const auto id = *row.get<std::string>("id");
            // The last character of the id becomes the last digit of the seconds: "e2" gets
            // 2026-01-01T00:00:02Z. The ids in the table must therefore end in digits, each a
            // different one, for the order to be valid and defined.
            raw(pool_, sql::Query("UPDATE _vantiro_dlq SET created_at = $1 WHERE id = $2")
                           .bind(fmt::format("2026-01-01T00:00:0{}Z", id.back()))
                           .bind(id));
        }
    }

    std::shared_ptr<DeadLetterQueue> queue_;
};

TEST_P(DlqContract, EmptyQueue) {
    EXPECT_EQ(must(run(queue_->len())), 0u);
    EXPECT_TRUE(must(run(queue_->is_empty())));
    // Finding nothing is not an error: pop and remove succeed with an empty optional, peek and
    // list with an empty list.
    EXPECT_EQ(must(run(queue_->pop())), std::nullopt);
    EXPECT_TRUE(must(run(queue_->peek(5))).empty());
    EXPECT_TRUE(must(run(queue_->list(5))).empty());
    EXPECT_EQ(must(run(queue_->remove("any"))), std::nullopt);
}

TEST_P(DlqContract, OrderCapacityAndRemoval) {
    const auto pushed = entry("e1");
    must(run(queue_->push(pushed)));
    must(run(queue_->push(entry("e2"))));
    must(run(queue_->push(entry("e3"))));
    stagger();
    // Three entries fill the queue from SetUp, so the fourth push is refused. The length of 3
    // afterwards shows that the refused entry left nothing behind.
    auto full = run(queue_->push(entry("e4")));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), DlqError::full(3));
    EXPECT_EQ(full.error().to_string(), "dead letter queue is full (capacity: 3)");
    EXPECT_EQ(must(run(queue_->len())), 3u);

    auto peeked = must(run(queue_->peek(2)));
    ASSERT_EQ(peeked.size(), 2u);
    // Every field comes back as pushed.
    EXPECT_EQ(peeked[0].id, pushed.id);
    EXPECT_EQ(peeked[0].run_id, pushed.run_id);
    EXPECT_EQ(peeked[0].workflow_hash, pushed.workflow_hash);
    EXPECT_EQ(peeked[0].error, pushed.error);
    EXPECT_EQ(peeked[0].inputs, pushed.inputs);
    EXPECT_EQ(peeked[0].partial_results, pushed.partial_results);
    EXPECT_EQ(peeked[0].retry_count, pushed.retry_count);
    EXPECT_EQ(peeked[0].failed_at, pushed.failed_at);
    EXPECT_EQ(peeked[1].id, "e2");
    EXPECT_EQ(must(run(queue_->peek(0))).size(), 0u);
    // Reading does not take entries out: after peek(2) all three are still listed, and they are
    // there for the removals below.
    EXPECT_EQ(must(run(queue_->list(10))).size(), 3u);

    auto removed = must(run(queue_->remove("e2")));
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->id, "e2");
    EXPECT_EQ(must(run(queue_->remove("e2"))), std::nullopt);
    // Taking e2 from the middle leaves the order of the rest as it was, so e1 comes first and then
    // e3.
    EXPECT_EQ(must(run(queue_->pop()))->id, "e1");
    EXPECT_EQ(must(run(queue_->pop()))->id, "e3");
    EXPECT_TRUE(must(run(queue_->is_empty())));

    // Capacity 0 leaves room for nothing and does not mean "no limit": even the first push into an
    // empty queue is refused.
    auto unbounded = make(0);
    EXPECT_FALSE(run(unbounded->push(entry("z"))));
}

TEST_P(DlqContract, EmptyIdsGetFreshUuids) {
    must(run(queue_->push(entry(""))));
    must(run(queue_->push(entry(""))));
    // The order of the two rows is left open, since stagger was not called; the checks below hold
    // either way round.
    auto all = must(run(queue_->peek(10)));
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].id.size(), 36u);
    EXPECT_EQ(all[1].id.size(), 36u);
    EXPECT_NE(all[0].id, all[1].id);
}

TEST_P(DlqContract, DuplicateIdIsRefusedWithoutShowingTheRow) {
    if (!sql()) GTEST_SKIP() << "the in-memory queue keeps duplicates apart by position";
    must(run(queue_->push(entry("dup"))));
    auto again = run(queue_->push(entry("dup")));
    ASSERT_FALSE(again);
    const auto text = again.error().to_string();
    EXPECT_TRUE(text.starts_with("DLQ error: insert failed: ")) << text;
    EXPECT_EQ(text.find("secret-row-value"), std::string::npos) << text;
    // PostgreSQL repeats the clashing key in its error detail, in the form "Key (id)=(dup)", so
    // there the marker must show that a value was cut out. SQLite names just the column, so no
    // marker is expected from it.
    if (kind_ == "sql_postgres") {
        EXPECT_NE(text.find(redact::kRedactionMarker), std::string::npos) << text;
        EXPECT_EQ(text.find("=(dup)"), std::string::npos) << text;
    }
    EXPECT_EQ(must(run(queue_->len())), 1u);
}

TEST_P(DlqContract, UndecodableRows) {
    if (!sql()) GTEST_SKIP() << "rows cannot be planted in memory";
    // The inputs are valid JSON but an array where a map of named values is needed, so the failure
    // comes from decoding that field and the message names it.
    raw(pool_, sql::Query("INSERT INTO _vantiro_dlq (id, run_id, workflow_hash, error, inputs, failed_at, created_at) "
                          "VALUES ('bad', 'r', 'h', 'e', '[1]', 'f', '2026-01-01T00:00:00Z')"));
    EXPECT_FALSE(run(queue_->peek(1)));
    auto popped = run(queue_->pop());
    ASSERT_FALSE(popped);
    EXPECT_TRUE(popped.error().to_string().starts_with("DLQ error: deserialize inputs: ")) << popped.error().to_string();
    // On SQLite the row is not lost to a failed decode.
    if (kind_ == "sql_sqlite") {
        // Counting does not decode the row, so len still works here although peek and pop fail.
        EXPECT_EQ(must(run(queue_->len())), 1u);
    }
}

TEST_P(DlqContract, EachEntryIsHandedOutOnce) {
    constexpr int kEntries = 60;
    // The fixture's queue would refuse the fourth entry, so this one gets room for all 60.
    auto queue = make(1000);
    for (int i = 0; i < kEntries; ++i) must(run(queue->push(entry(fmt::format("c{:02}", i)))));
    // Two consumers with pools of their own, as two processes would have.
    std::vector<std::shared_ptr<DeadLetterQueue>> consumers;
    // Two in-memory queues would have nothing in common, so there both consumers are the same
    // object; on SQL they meet in the table.
    for (int c = 0; c < 2; ++c) consumers.push_back(sql() ? make_consumer() : queue);
    std::mutex mutex;
    // Keeps repeats, which a set would hide. If one entry came out twice and another were lost,
    // this would still hold 60 ids, but the set made from it below would hold 59. Both sizes have
    // to be 60.
    std::multiset<std::string> seen;
    std::vector<std::thread> threads;
    for (auto& consumer : consumers) {
        for (int t = 0; t < 3; ++t) {
            threads.emplace_back([&, consumer] {
                while (true) {
                    auto e = run(consumer->pop());
                    // A failed assertion returns from the lambda only, so it ends this thread
                    // while the others go on draining.
                    ASSERT_TRUE(e) << e.error().to_string();
                    // The pushes were finished before any thread started, so an empty pop means
                    // the queue is drained and the thread can stop.
                    if (!*e) return;
                    std::lock_guard lock(mutex);
                    seen.insert((*e)->id);
                }
            });
        }
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kEntries));
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), static_cast<std::size_t>(kEntries));
    EXPECT_EQ(must(run(queue->len())), 0u);
}

INSTANTIATE_TEST_SUITE_P(Queues, DlqContract, ::testing::Values("memory", "sql_sqlite", "sql_postgres"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace vantiro::core::dlq
