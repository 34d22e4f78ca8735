/*
 * Tests the in-memory checkpoint and execution stores together with the age cutoff and the query
 * matcher. Store operations are awaitables that return results; the fixture runs each one to
 * completion and unwraps it. Timestamps are compared as text, which orders correctly because they
 * share one fixed-width UTC format, and a shorter prefix sorts before a full stamp. Checkpoints
 * are chosen by level and then by stamp, while executions are listed newest first and evicted
 * oldest first once the store is full.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/block_on.hpp"
#include "base/async/test_support.hpp"
#include "base/time/time_text.hpp"
#include "core/stores/in_memory_checkpoint_store.hpp"
#include "core/stores/in_memory_execution_store.hpp"

namespace vantiro::core::stores {
namespace {

class StoreTest : public ::testing::Test {
protected:
    // Unwraps the result so that tests can use the value directly. It suits only operations that
    // are expected to succeed, and a failure is recorded against the test.
    template <class T, class E>
    T run(StoreOp<T, E> op) {
        auto result = async::block_on(*rt_, std::move(op));
        EXPECT_TRUE(result);
        return std::move(*result);
    }

    std::shared_ptr<async::Runtime> rt_ = async::testing::make_runtime(2);
};

// A checkpoint with no pending nodes counts as complete, so the default keeps it out of
// list_incomplete.
WorkflowCheckpoint checkpoint(std::string id, std::string run_id, std::uint64_t level, std::string created_at,
                              std::vector<std::string> pending = {}) {
    WorkflowCheckpoint c;
    c.checkpoint_id = std::move(id);
    c.run_id = std::move(run_id);
    c.current_level = level;
    c.created_at = std::move(created_at);
    c.pending_node_ids = std::move(pending);
    return c;
}

ExecutionRecord record(std::string run_id, std::string started_at, ExecutionStatus status = ExecutionStatus::Running,
                       TextMap metadata = {}) {
    ExecutionRecord r;
    r.run_id = std::move(run_id);
    r.workflow_hash = "h";
    r.status = status;
    r.started_at = std::move(started_at);
    r.metadata = std::move(metadata);
    return r;
}

// Lets a query be built in one expression and kept const. Fields the callback leaves alone keep
// their defaults, including a limit that search applies.
template <class Set>
ExecutionQuery with(Set set) {
    ExecutionQuery q;
    set(q);
    return q;
}

std::vector<std::string> run_ids(const std::vector<ExecutionRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.run_id);
    return out;
}

TEST_F(StoreTest, CheckpointSaveLoadReplaceRemove) {
    InMemoryCheckpointStore store;
    EXPECT_EQ(run(store.save(checkpoint("c1", "r", 0, "2024-01-01T00:00:00Z"))), "c1");
    // The same id replaces the stored checkpoint: the size stays 1 and the level read back is 7.
    run(store.save(checkpoint("c1", "r", 7, "2024-01-01T00:00:00Z")));
    EXPECT_EQ(store.size(), 1u);
    EXPECT_EQ(run(store.load("c1"))->current_level, 7u);
    EXPECT_EQ(run(store.load("C1")), std::nullopt);
    run(store.remove("c1"));
    // Removing an id that is already gone still succeeds, unlike the execution store's remove,
    // which reports whether there was anything to remove.
    run(store.remove("c1"));
    EXPECT_EQ(run(store.load("c1")), std::nullopt);
}

TEST_F(StoreTest, LoadLatestPrefersLevelThenCreationText) {
    InMemoryCheckpointStore store;
    run(store.save(checkpoint("a", "r", 1, "2024-01-01T00:00:09Z")));
    // Level decides before time: "b" at level 3 wins although "a" has a later stamp.
    run(store.save(checkpoint("b", "r", 3, "2024-01-01T00:00:00Z")));
    run(store.save(checkpoint("c", "r", 2, "2024-01-01T00:00:05Z")));
    // The highest level and the latest stamp of all, but under another run, so it must not be
    // chosen.
    run(store.save(checkpoint("d", "other", 9, "2030-01-01T00:00:00Z")));
    EXPECT_EQ(run(store.load_latest("r"))->checkpoint_id, "b");
    // Ties with "b" at level 3, so the later creation text decides, one second ahead.
    run(store.save(checkpoint("e", "r", 3, "2024-01-01T00:00:01Z")));
    EXPECT_EQ(run(store.load_latest("r"))->checkpoint_id, "e");
    EXPECT_EQ(run(store.load_latest("R")), std::nullopt);
}

TEST_F(StoreTest, ListIncompleteAndDeleteRun) {
    InMemoryCheckpointStore store;
    run(store.save(checkpoint("a", "r", 0, "t", {"n1"})));
    run(store.save(checkpoint("b", "r", 0, "t")));
    run(store.save(checkpoint("c", "R", 0, "t", {"n2"})));
    // Collected into a set because the order of list_incomplete is not part of what is checked.
    std::set<std::string> incomplete;
    for (const auto& c : run(store.list_incomplete())) incomplete.insert(c.checkpoint_id);
    EXPECT_EQ(incomplete, (std::set<std::string>{"a", "c"}));
    // Returns how many checkpoints went: "a" and "b". Run ids are compared with case, so "c" under
    // "R" stays.
    EXPECT_EQ(run(store.delete_run("r")), 2u);
    EXPECT_EQ(run(store.delete_run("r")), 0u);
    EXPECT_EQ(store.size(), 1u);
}

TEST_F(StoreTest, AgeOutComparesCreationTextWithTheCutoff) {
    // 100 - 40 leaves 60 seconds after the epoch, hence one minute past midnight.
    EXPECT_EQ(age_cutoff(100, 40), "1970-01-01T00:01:00Z");
    EXPECT_EQ(age_cutoff(100, 1000), "1970-01-01T00:00:00Z");  // saturates at the epoch
    // A clock before the epoch is also raised to it.
    EXPECT_EQ(age_cutoff(-5, 0), "1970-01-01T00:00:00Z");

    InMemoryCheckpointStore store;
    run(store.save(checkpoint("old", "r", 0, "2024-01-01T00:00:00Z")));
    run(store.save(checkpoint("edge", "r", 0, "2024-01-01T00:00:01Z")));
    run(store.save(checkpoint("prefix", "r", 0, "2024-01-01")));  // a proper prefix sorts first
    // The comparison is strict: "old" and "prefix" go, and "edge", equal to the cutoff, stays.
    EXPECT_EQ(store.remove_created_before("2024-01-01T00:00:01Z"), 2u);
    EXPECT_TRUE(run(store.load("edge")));

    // gc against the clock: a stamp of this second stays with age 0.
    run(store.save(checkpoint("now", "r", 0, base::utc_now_iso8601())));
    EXPECT_EQ(run(store.gc(0)), 1u);  // "edge" only
    EXPECT_TRUE(run(store.load("now")));
    // An age this large puts the cutoff at the epoch, and no stored stamp is earlier than that.
    EXPECT_EQ(run(store.gc(UINT64_MAX)), 0u);
}

TEST(ExecutionQueryMatches, EveryConditionInTurn) {
    const ExecutionRecord r =
        record("r", "2024-01-01T00:00:00Z", ExecutionStatus::Failed, {{"tenant", "a"}, {"x", "y"}});
    // Each case sets one condition against the same record. The lower time bound is inclusive and
    // the upper one exclusive. A bare date is a prefix of the record's stamp and so sorts before
    // it: "2024-01-01" passes as since but fails as until, while "2024-01-02" passes as until.
    // Metadata needs only the queried pairs to be present, and extra pairs in the record do no
    // harm.
    struct Case {
        const char* what;
        ExecutionQuery query;
        bool matches;
    } cases[] = {
        {"empty", {}, true},
        {"status equal", with([](ExecutionQuery& q) { q.status = ExecutionStatus::Failed; }), true},
        {"status other", with([](ExecutionQuery& q) { q.status = ExecutionStatus::Running; }), false},
        {"since equal", with([](ExecutionQuery& q) { q.since = "2024-01-01T00:00:00Z"; }), true},
        {"since date prefix", with([](ExecutionQuery& q) { q.since = "2024-01-01"; }), true},
        {"since later", with([](ExecutionQuery& q) { q.since = "2024-01-01T00:00:01Z"; }), false},
        {"until equal", with([](ExecutionQuery& q) { q.until = "2024-01-01T00:00:00Z"; }), false},
        {"until date prefix", with([](ExecutionQuery& q) { q.until = "2024-01-01"; }), false},
        {"until later", with([](ExecutionQuery& q) { q.until = "2024-01-02"; }), true},
        {"hash equal", with([](ExecutionQuery& q) { q.workflow_hash = "h"; }), true},
        {"hash case", with([](ExecutionQuery& q) { q.workflow_hash = "H"; }), false},
        {"metadata subset", with([](ExecutionQuery& q) { q.metadata = {{"tenant", "a"}}; }), true},
        {"metadata case", with([](ExecutionQuery& q) { q.metadata = {{"tenant", "A"}}; }), false},
        {"metadata missing key", with([](ExecutionQuery& q) { q.metadata = {{"zone", "a"}}; }), false},
    };
    for (const auto& c : cases) EXPECT_EQ(execution_query_matches(c.query, r), c.matches) << c.what;
    const auto tenant_a = with([](ExecutionQuery& q) { q.metadata = {{"tenant", "a"}}; });
    // A record without metadata cannot satisfy a metadata condition; the missing key counts as a
    // mismatch.
    EXPECT_FALSE(execution_query_matches(tenant_a, record("bare", "t")));
}

TEST_F(StoreTest, ExecutionRecordGetRemoveAndOrdering) {
    InMemoryExecutionStore store;
    // Stored out of time order, so the listings below show sorting by start time and not by
    // insertion.
    run(store.record(record("b", "2024-01-02T00:00:00Z")));
    run(store.record(record("a", "2024-01-01T00:00:00Z")));
    run(store.record(record("c", "2024-01-03T00:00:00Z", ExecutionStatus::Failed)));
    run(store.record(record("a", "2024-01-04T00:00:00Z")));  // replaces
    EXPECT_EQ(store.size(), 3u);
    EXPECT_EQ(run(store.get("a"))->started_at, "2024-01-04T00:00:00Z");
    // The replacement moved "a" from the oldest position to the newest: 4, 3 and 2 January.
    EXPECT_EQ(run_ids(run(store.list_recent(10))), (std::vector<std::string>{"a", "c", "b"}));
    EXPECT_EQ(run_ids(run(store.list_recent(2))), (std::vector<std::string>{"a", "c"}));
    EXPECT_TRUE(run(store.list_recent(0)).empty());
    const auto running = with([](ExecutionQuery& q) { q.status = ExecutionStatus::Running; });
    // Filtering drops the failed "c" and keeps the newest-first order of the rest.
    EXPECT_EQ(run_ids(run(store.search(running))), (std::vector<std::string>{"a", "b"}));
    const auto one = with([](ExecutionQuery& q) { q.limit = 1; });
    // The limit is applied after sorting, so the one record returned is the newest.
    EXPECT_EQ(run_ids(run(store.search(one))), (std::vector<std::string>{"a"}));
    EXPECT_TRUE(run(store.remove("a")));
    EXPECT_FALSE(run(store.remove("a")));
    EXPECT_EQ(run(store.get("a")), std::nullopt);
}

TEST_F(StoreTest, ExecutionStoreEvictsTheOldestAtTheBound) {
    InMemoryExecutionStore store(3);
    run(store.record(record("r2", "2024-01-02T00:00:00Z")));
    // The oldest by start time but the second to arrive, so evicting it later shows that age goes
    // by started_at and not by arrival.
    run(store.record(record("r1", "2024-01-01T00:00:00Z")));
    run(store.record(record("r3", "2024-01-03T00:00:00Z")));
    run(store.record(record("r2", "2024-01-05T00:00:00Z")));  // an update never evicts
    EXPECT_EQ(store.size(), 3u);
    EXPECT_TRUE(run(store.get("r1")));
    // A new id in a full store: "r1" makes way. The earlier update moved "r2" to 5 January, so it
    // now heads the list.
    run(store.record(record("r4", "2024-01-04T00:00:00Z")));
    EXPECT_EQ(store.size(), 3u);
    EXPECT_EQ(run(store.get("r1")), std::nullopt);
    EXPECT_EQ(run_ids(run(store.list_recent(10))), (std::vector<std::string>{"r2", "r4", "r3"}));
}

// Concurrent writers of new run ids (with equal start texts, as runs started
// within one second have) never push the store past its bound.
TEST(InMemoryExecutionStoreBound, HoldsUnderConcurrentWriters) {
    // Far below the 1200 and 4800 records that 2 and 8 writers produce, so nearly all writes
    // happen with the store full.
    constexpr std::uint64_t kBound = 200;
    for (const int writers : {2, 8}) {
        SCOPED_TRACE(writers);
        // One runtime thread per writer, so that the store operations can really overlap.
        auto rt = async::testing::make_runtime(static_cast<std::size_t>(writers));
        InMemoryExecutionStore store(kBound);
        std::vector<std::thread> threads;
        for (int w = 0; w < writers; ++w) {
            threads.emplace_back([&, w] {
                for (int i = 0; i < 600; ++i) {
                    // Ids such as "w3-17" are unique, so every write is an insertion and, at the
                    // bound, has to evict.
                    auto written = async::block_on(
                        *rt, store.record(record(fmt::format("w{}-{}", w, i), "2024-01-01T00:00:00Z")));
                    EXPECT_TRUE(written);
                }
            });
        }
        for (auto& t : threads) t.join();
        // Equality checks both directions: the bound is not exceeded, and racing writers do not
        // evict more than they add.
        EXPECT_EQ(store.size(), kBound);
    }
}

TEST_F(StoreTest, DefaultSearchReturnsTheHundredNewest) {
    InMemoryExecutionStore store;
    EXPECT_EQ(store.max_records(), 10000u);
    for (int i = 0; i < 150; ++i) {
        // Record i starts i seconds after the epoch, so a higher number means a newer record.
        run(store.record(record(fmt::format("r{:03}", i), base::format_utc_iso8601_seconds(i))));
    }
    // With no limit set the default of 100 applies, which keeps numbers 149 down to 50.
    const auto found = run(store.search({}));
    ASSERT_EQ(found.size(), 100u);
    EXPECT_EQ(found.front().run_id, "r149");
    EXPECT_EQ(found.back().run_id, "r050");
}

}  // namespace
}  // namespace vantiro::core::stores
