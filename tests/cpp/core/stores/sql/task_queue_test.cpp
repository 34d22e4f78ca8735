// The SQL task queue on a SQLite file and on PostgreSQL: schema, claim
// order and gates, completion and failure guards, retries, reapers.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/time/time_text.hpp"
#include "core/stores/sql/sql_task_queue.hpp"
#include "store_backends.hpp"

namespace vantiro::core::stores {
namespace {

using testing::must;
using testing::raw;
using testing::run;

// Inputs and metadata are both filled so that the equality checks after a claim compare real
// content. Lower numbers are claimed first, so the default priority of 0 goes ahead of any
// positive one.
WorkflowTask task(std::string id, std::int32_t priority = 0) {
    WorkflowTask t;
    t.task_id = std::move(id);
    t.workflow_hash = "wf-hash";
    t.priority = priority;
    t.inputs.insert_or_assign("n", Value(std::int64_t{7}));
    t.metadata.emplace("origin", "test");
    return t;
}

// max_retries counts the runs after the first: with 3, attempts 1 to 3 may fail and be queued
// again, and attempt 4 is the last. The default filter accepts any error text, which leaves the
// count as the only limit.
RetryPolicy policy(std::uint32_t max_retries, Backoff backoff, RetryFilter filter = {retry_filter::Any{}}) {
    return RetryPolicy{max_retries, std::move(backoff), std::move(filter)};
}
// A delay of zero opens the retry gate at once, so a test can fail a task and claim it again
// without sleeping.
Backoff fixed(std::uint64_t secs, std::uint32_t nanos = 0) { return {backoff::Fixed{{secs, nanos}}}; }

std::string error_text(const TaskQueueError& e) { return e.to_string(); }

// Two queues with different worker names share one pool and one table, so a test can let one
// worker try to finish or extend what the other one holds.
class TaskQueueTest : public testing::BackendFixture {
protected:
    void SetUp() override {
        open_database();
        // A fatal failure or a skip inside open_database only returns from that function, so SetUp
        // has to look for it before it builds queues on the pool.
        if (IsSkipped() || HasFatalFailure()) return;
        a_ = make("worker-a");
        b_ = make("worker-b");
    }
    // Every queue made here runs init_schema against the same database, so the schema statements
    // must tolerate tables that already exist. The default visibility of 1800 seconds is what the
    // deadline check after a claim counts on.
    std::shared_ptr<SqlTaskQueue> make(std::string worker, std::uint64_t visibility = 1800) {
        auto q = std::make_shared<SqlTaskQueue>(pool_, std::move(worker), visibility);
        must(run(q->init_schema()));
        // This comes after init_schema because the backend is detected during that call.
        EXPECT_EQ(q->is_postgres(), kind_ == "sql_postgres");
        return q;
    }
    // Reads one column as text whatever its type, and tells a missing row from a NULL. The column
    // name is put into the SQL text because a name cannot be bound as a parameter; the id is
    // bound.
    std::string column(const std::string& id, const std::string& name) {
        auto rows = raw(pool_, sql::Query(fmt::format("SELECT {} FROM _vantiro_tasks WHERE task_id = $1", name)).bind(id));
        if (rows.rows.empty()) return "<no row>";
        // The outer result says whether the column could be read as text, the inner optional
        // whether it is NULL. An integer column fails the outer check and is read again below as a
        // 64-bit number.
        auto v = rows.rows.front().get<std::optional<std::string>>(name);
        if (v) return v->value_or("<null>");
        auto n = rows.rows.front().get<std::optional<std::int64_t>>(name);
        return n && *n ? std::to_string(**n) : "<null>";
    }
    // Writes columns directly, past the guards of the queue, to reach states such as an expired
    // deadline without waiting. The assignment goes into the statement as it stands, so text
    // values must bring their own single quotes.
    void set(const std::string& id, const std::string& assignment) {
        raw(pool_, sql::Query(fmt::format("UPDATE _vantiro_tasks SET {} WHERE task_id = $1", assignment)).bind(id));
    }
    std::shared_ptr<SqlTaskQueue> a_, b_;
};

TEST_P(TaskQueueTest, SchemaIsRepeatableAndCreatesEverything) {
    // SetUp has already run init_schema once for each of its two queues, so this is at least the
    // third run on this database.
    must(run(a_->init_schema()));
    // Each backend lists its indexes in its own catalogue. An underscore in LIKE matches any one
    // character, so the pattern may let in other names; the exact lookups in the set below decide.
    auto indexes = raw(pool_, sql::Query(kind_ == "sql_postgres"
                                             ? "SELECT indexname AS name FROM pg_indexes WHERE indexname LIKE 'idx_vantiro_%'"
                                             : "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_vantiro_%'"));
    std::set<std::string> names;
    for (const auto& row : indexes.rows) names.insert(*row.get<std::string>("name"));
    EXPECT_TRUE(names.count("idx_vantiro_tasks_status") && names.count("idx_vantiro_tasks_priority") &&
                names.count("idx_vantiro_tasks_status_queue") && names.count("idx_vantiro_workers_heartbeat"));
}

TEST_P(TaskQueueTest, OldTablesGainTheMissingColumns) {
    // The table from SetUp is replaced by one without queue_name, attempt, visible_after and other
    // later columns, so init_schema has to add them to a table that already holds a row.
    raw(pool_, sql::Query("DROP TABLE _vantiro_tasks"));
    raw(pool_, sql::Query("CREATE TABLE _vantiro_tasks (task_id TEXT PRIMARY KEY, workflow_hash TEXT NOT NULL, "
                          "inputs TEXT NOT NULL DEFAULT '{}', priority INTEGER NOT NULL DEFAULT 0, metadata TEXT NOT "
                          "NULL DEFAULT '{}', status TEXT NOT NULL DEFAULT 'pending', worker_id TEXT, run_id TEXT, "
                          "error TEXT, submitted_at TEXT NOT NULL, claimed_at TEXT, finished_at TEXT, "
                          "visibility_timeout TEXT)"));
    raw(pool_, sql::Query("INSERT INTO _vantiro_tasks (task_id, workflow_hash, submitted_at) VALUES ('old', 'h', "
                          "'2024-01-01T00:00:00Z')"));
    must(run(a_->init_schema()));
    // The row was inserted before these columns existed, so the values come from the defaults
    // given when the columns were added.
    EXPECT_EQ(column("old", "queue_name"), "default");
    EXPECT_EQ(column("old", "attempt"), "1");
    EXPECT_EQ(column("old", "visible_after"), "<null>");
    // The claim shows that the upgraded row is usable: a NULL visible_after counts as no gate.
    auto claimed = must(run(a_->claim("worker-a")));
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->task_id, "old");
}

TEST_P(TaskQueueTest, SubmitClaimCompleteRoundTrip) {
    // Attempt 0 and a limit of 4,000,000,000 both lie outside what is stored. Submit raises the
    // attempt to 1 and cuts the limit to 2147483647, the largest signed 32-bit value, and the
    // claimed task later carries the cut value.
    WorkflowTask t = task("t1", 3);
    t.attempt = 0;
    t.time_limit_secs = 4'000'000'000u;
    must(run(a_->submit(t)));
    EXPECT_EQ(column("t1", "attempt"), "1");
    EXPECT_EQ(column("t1", "time_limit_secs"), "2147483647");
    EXPECT_EQ(column("t1", "retry_policy_json"), "<null>");
    EXPECT_EQ(must(run(a_->pending_count())), 1u);

    // A duplicate id fails and leaves the first row alone.
    WorkflowTask dup = task("t1", 9);
    auto again = run(a_->submit(dup));
    ASSERT_FALSE(again);
    // SQLite's codes are numbers, not SQLSTATE classes.
    EXPECT_EQ(error_text(again.error()), kind_ == "sql_postgres"
                                             ? "queue backend error: constraint_violation: task queue submit failed"
                                             : "queue backend error: backend_error: task queue submit failed");
    EXPECT_EQ(column("t1", "priority"), "3");

    // Taken before the claim so that claimed_at cannot be earlier. The times are compared as
    // strings, which follows time order because they are UTC texts of one ISO 8601 layout.
    const std::string before = base::utc_now_iso8601();
    auto claimed = must(run(a_->claim("worker-a")));
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->task_id, "t1");
    EXPECT_EQ(claimed->inputs, t.inputs);
    EXPECT_EQ(claimed->metadata, t.metadata);
    EXPECT_EQ(claimed->time_limit_secs, std::optional<std::uint32_t>(2147483647u));
    // The deadline is the claim time plus 1800 seconds, while the bound is worked out slightly
    // later from the current time; using 1799 leaves a second for the steps between.
    EXPECT_GE(column("t1", "visibility_timeout"), base::utc_seconds_from_now(1799));
    EXPECT_GE(column("t1", "claimed_at"), before);
    EXPECT_EQ(must(run(a_->pending_count())), 0u);
    EXPECT_FALSE(must(run(a_->claim("worker-a"))));

    auto info = must(run(a_->status("t1")));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, TaskStatus(task_status::Running{"worker-a"}));

    // Another worker cannot complete it; the holder can, once.
    auto foreign = run(b_->complete("t1", "run-x"));
    ASSERT_FALSE(foreign);
    // The text names running on both sides because the status does match; it is the worker id that
    // differs.
    EXPECT_EQ(error_text(foreign.error()), "invalid state transition for task t1: expected Running, got running");
    must(run(a_->complete("t1", "run-1")));
    auto twice = run(a_->complete("t1", "run-1"));
    ASSERT_FALSE(twice);
    EXPECT_EQ(error_text(twice.error()), "invalid state transition for task t1: expected Running, got completed");
    auto missing = run(a_->complete("nope", "r"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(error_text(missing.error()), "task not found: nope");
    info = must(run(a_->status("t1")));
    EXPECT_EQ(info->status, TaskStatus(task_status::Completed{"run-1"}));
    EXPECT_TRUE(info->finished_at.has_value());
    // Asking for the status of an unknown id is no error but an empty result, unlike complete,
    // which reports that the task was not found.
    EXPECT_FALSE(must(run(a_->status("never"))));
}

TEST_P(TaskQueueTest, ClaimOrderAndVisibilityGate) {
    // The names tell the expected outcome: high wins by its smaller number although its submit
    // time is the newest of the three open tasks, and old beats low at equal priority because it
    // was submitted a second earlier. The gated task has the smallest number of all and would come
    // first without its gate.
    must(run(a_->submit(task("low", 5))));
    must(run(a_->submit(task("high", 1))));
    must(run(a_->submit(task("old", 5))));
    must(run(a_->submit(task("gated", 0))));
    set("low", "submitted_at = '2024-01-01T00:00:02Z'");
    set("old", "submitted_at = '2024-01-01T00:00:01Z'");
    set("gated", fmt::format("visible_after = '{}'", base::utc_seconds_from_now(60)));
    EXPECT_EQ(must(run(a_->pending_count())), 4u);
    std::vector<std::string> order;
    while (auto t = must(run(a_->claim("worker-a")))) order.push_back(t->task_id);
    EXPECT_EQ(order, (std::vector<std::string>{"high", "old", "low"}));
    EXPECT_EQ(must(run(a_->pending_count())), 1u);  // the gated one still counts
    set("gated", fmt::format("visible_after = '{}'", base::utc_now_iso8601()));
    // A gate set to the present moment no longer holds the task back.
    auto gated = must(run(a_->claim("worker-a")));
    ASSERT_TRUE(gated);
    EXPECT_EQ(gated->task_id, "gated");
}

TEST_P(TaskQueueTest, CorruptStoredJson) {
    must(run(a_->submit(task("bad"))));
    set("bad", "inputs = 'not json'");
    set("bad", "status = 'weird'");
    // Status is lenient where claim is strict: unreadable inputs come back as an empty map, and an
    // unknown status word reads as Pending.
    auto info = must(run(a_->status("bad")));
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->task.inputs.empty());
    EXPECT_EQ(info->status, TaskStatus(task_status::Pending{}));
    set("bad", "status = 'pending'");
    // The claim marks the row as running before it parses the inputs, so the parse error below
    // leaves the task taken.
    auto claim = run(a_->claim("worker-a"));
    ASSERT_FALSE(claim);
    EXPECT_TRUE(error_text(claim.error()).starts_with("queue backend error: corrupted task inputs JSON for task bad: "))
        << error_text(claim.error());
    EXPECT_EQ(column("bad", "status"), "running");  // put back only by a reaper
}

TEST_P(TaskQueueTest, RetryDecisions) {
    WorkflowTask t = task("r");
    t.retry_policy = policy(3, fixed(0));
    must(run(a_->submit(t)));
    // With three retries allowed, failing attempts 1, 2 and 3 returns the next attempt, 2, 3 and
    // 4. The fourth claim then carries attempt 4, which is above the limit, so its failure is
    // final.
    for (std::uint32_t expected : {2u, 3u, 4u}) {
        ASSERT_TRUE(must(run(a_->claim("worker-a"))));
        EXPECT_EQ(must(run(a_->fail("r", "boom"))), std::optional<std::uint32_t>(expected));
        EXPECT_EQ(column("r", "status"), "pending");
        EXPECT_EQ(column("r", "error"), "boom");
        // A retry clears the holder, so the guards no longer match the worker that failed it.
        EXPECT_EQ(column("r", "worker_id"), "<null>");
    }
    auto last = must(run(a_->claim("worker-a")));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->attempt, 4u);
    EXPECT_EQ(must(run(a_->fail("r", "boom"))), std::nullopt);
    EXPECT_EQ(column("r", "status"), "failed");
    EXPECT_EQ(column("r", "worker_id"), "worker-a");  // kept from the last claim
    auto info = must(run(a_->status("r")));
    EXPECT_EQ(info->status, TaskStatus(task_status::Failed{"boom"}));

    // Filters, a stored attempt below 1, and tasks without a policy.
    struct Case {
        const char* id;
        std::optional<RetryPolicy> policy;
        const char* error;
        // The number of the next attempt, or nothing when the failure is final.
        std::optional<std::uint32_t> result;
    } cases[] = {
        {"none", std::nullopt, "x", std::nullopt},
        {"zero", policy(0, fixed(0)), "x", std::nullopt},
        {"never", policy(5, fixed(0), {retry_filter::Never{}}), "x", std::nullopt},
        {"needle", policy(5, fixed(0), {retry_filter::OnSubstring{"timeout"}}), "a timeout here", 2u},
        {"case", policy(5, fixed(0), {retry_filter::OnSubstring{"timeout"}}), "a Timeout here", std::nullopt},
        {"empty", policy(5, fixed(0), {retry_filter::OnSubstring{""}}), "", 2u},
    };
    // The rows are put into the running state by hand because a real claim could pick another one:
    // needle, for example, is pending again with no delay once its failure has been handled.
    for (auto& c : cases) {
        WorkflowTask ct = task(c.id);
        ct.retry_policy = c.policy;
        must(run(a_->submit(ct)));
        set(c.id, "status = 'running', worker_id = 'worker-a'");
        EXPECT_EQ(must(run(a_->fail(c.id, c.error))), c.result) << c.id;
    }
    WorkflowTask below = task("below");
    below.retry_policy = policy(1, fixed(0));
    must(run(a_->submit(below)));
    set("below", "status = 'running', worker_id = 'worker-a', attempt = 0");
    // A stored attempt of 0 is counted as 1, so the next one is 2; with a single retry allowed,
    // attempt 1 may still be repeated.
    EXPECT_EQ(must(run(a_->fail("below", "x"))), std::optional<std::uint32_t>(2u));
}

TEST_P(TaskQueueTest, RetryGateAndGuards) {
    WorkflowTask t = task("g");
    // A gate far enough ahead that no stall of a loaded machine opens it
    // before the second claim.
    t.retry_policy = policy(5, fixed(30, 500'000'000));
    must(run(a_->submit(t)));
    ASSERT_TRUE(must(run(a_->claim("worker-a"))));
    // The gate lies 30.5 seconds after the failure. This lower bound is taken before the failure
    // and the upper one after it, so the gate must fall between 30 seconds from the earlier moment
    // and 31 from the later one.
    const std::string low = base::utc_seconds_from_now(30);
    EXPECT_EQ(must(run(a_->fail("g", "e"))), std::optional<std::uint32_t>(2u));
    const std::string gate = column("g", "visible_after");
    EXPECT_GE(gate, low);
    EXPECT_LE(gate, base::utc_seconds_from_now(31));
    EXPECT_FALSE(must(run(a_->claim("worker-a"))));  // behind its gate

    // A worker that does not hold the task: lost race on the retry path,
    // status check on the terminal path; nothing is written.
    set("g", "status = 'running', worker_id = 'worker-a', visible_after = NULL");
    auto lost = run(b_->fail("g", "e"));
    ASSERT_FALSE(lost);
    EXPECT_EQ(error_text(lost.error()),
              "invalid state transition for task g: retry transition lost race \u2014 task no longer running for this "
              "worker");
    must(run(a_->submit(task("plain"))));
    set("plain", "status = 'running', worker_id = 'worker-a'");
    // This task has no retry policy, so the failure takes the terminal path, whose message differs
    // from the one for g.
    auto other = run(b_->fail("plain", "e"));
    ASSERT_FALSE(other);
    EXPECT_EQ(error_text(other.error()), "invalid state transition for task plain: expected Running, got running");
    auto missing = run(a_->fail("ghost", "e"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(error_text(missing.error()), "task not found: ghost");

    set("plain", "retry_policy_json = '{oops'");
    auto corrupt = run(a_->fail("plain", "e"));
    ASSERT_FALSE(corrupt);
    EXPECT_TRUE(error_text(corrupt.error()).starts_with("queue backend error: corrupted retry_policy_json for task plain: "));
    // An unreadable policy is reported before anything is written, so the task keeps its holder
    // instead of being failed or retried by guesswork.
    EXPECT_EQ(column("plain", "status"), "running");
}

TEST_P(TaskQueueTest, WorkersHeartbeatsAndReapers) {
    // Dead workers are found through their rows in the workers table, so both must be registered
    // before one can be reaped.
    must(run(a_->register_worker()));
    must(run(b_->register_worker()));
    must(run(a_->submit(task("ta"))));
    must(run(a_->submit(task("tb"))));
    ASSERT_TRUE(must(run(a_->claim("worker-a"))));
    ASSERT_TRUE(must(run(b_->claim("worker-b"))));
    // The count is stored as given, even when it is negative.
    must(run(a_->send_heartbeat(-3)));
    auto workers = raw(pool_, sql::Query("SELECT task_count, status FROM _vantiro_workers WHERE worker_id = 'worker-a'"));
    ASSERT_EQ(workers.rows.size(), 1u);
    EXPECT_EQ(*workers.rows[0].get<std::int64_t>("task_count"), -3);

    // worker-b goes silent: its task comes back, attempt unchanged, and its row goes.
    raw(pool_, sql::Query("UPDATE _vantiro_workers SET last_heartbeat = '2000-01-01T00:00:00Z' WHERE worker_id = 'worker-b'"));
    // Both tasks have the same priority and may have been submitted at nearly the same time, so
    // the test looks up which one worker-b got instead of assuming it.
    const std::string tb = column("tb", "worker_id") == "worker-b" ? "tb" : "ta";
    EXPECT_EQ(must(run(a_->reap_dead_workers(60))), 1u);
    EXPECT_EQ(column(tb, "status"), "pending");
    // Losing a worker does not use up a retry; only a reported failure raises the attempt.
    EXPECT_EQ(column(tb, "attempt"), "1");
    EXPECT_EQ(column(tb, "claimed_at"), "<null>");
    EXPECT_EQ(raw(pool_, sql::Query("SELECT worker_id FROM _vantiro_workers")).rows.size(), 1u);
    // The first pass deleted the silent worker's row, so a second pass has nothing to find.
    EXPECT_EQ(must(run(a_->reap_dead_workers(60))), 0u);

    // Deadlines: extend moves it (counted from now), the reaper takes passed ones.
    const std::string ta = tb == "tb" ? "ta" : "tb";
    // The claim set a deadline 1800 seconds ahead, so extending by 5 moves it nearer. Adding 5 to
    // the old deadline would fail the next check.
    must(run(a_->extend_visibility_timeout(ta, 5)));
    EXPECT_LE(column(ta, "visibility_timeout"), base::utc_seconds_from_now(5));
    // A worker that does not hold the task is told it was not found, although the row exists.
    auto not_mine = run(b_->extend_visibility_timeout(ta, 5));
    ASSERT_FALSE(not_mine);
    EXPECT_EQ(error_text(not_mine.error()), "task not found: " + ta);
    EXPECT_EQ(must(run(a_->reap_timed_out_tasks())), 0u);
    set(ta, "visibility_timeout = '2000-01-01T00:00:00Z'");
    // This reaper goes by the deadline of the task alone: worker-a still has a fresh heartbeat and
    // loses the task all the same.
    EXPECT_EQ(must(run(a_->reap_timed_out_tasks())), 1u);
    EXPECT_EQ(column(ta, "status"), "pending");
    // The old holder can no longer finish it.
    EXPECT_FALSE(run(a_->complete(ta, "late")));
}

TEST_P(TaskQueueTest, ConcurrentClaimersNeverShareATask) {
    constexpr int kTasks = 40;
    for (int i = 0; i < kTasks; ++i) must(run(a_->submit(task(fmt::format("c{:02}", i)))));
    // The queues are made before any thread starts, so their schema setup does not run against the
    // claims.
    std::vector<std::shared_ptr<SqlTaskQueue>> queues;
    for (int w = 0; w < 4; ++w) queues.push_back(make(fmt::format("w{}", w)));
    std::mutex mutex;
    std::multiset<std::string> seen;
    std::vector<std::thread> threads;
    for (auto& q : queues) {
        // Each thread holds its own pointer to its queue but refers to the mutex and the set in
        // the test's frame, so the joins must come before those go out of scope.
        threads.emplace_back([&, q] {
            int idle = 0;
            // A thread stops after 20 empty or failed claims in a row; each success starts the
            // count again, so one lost race does not end it early.
            while (idle < 20) {
                auto t = run(q->claim(q->worker_id()));
                if (!t || !*t) {
                    ++idle;  // a lost compare-and-set on SQLite also returns nothing
                    continue;
                }
                idle = 0;
                if (!run(q->complete((*t)->task_id, "run"))) ADD_FAILURE() << "complete failed";
                // The lock covers only the set. Claims and completions run outside it so that the
                // workers really compete in the database.
                std::lock_guard lock(mutex);
                seen.insert((*t)->task_id);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kTasks));
    // The two counts work together: one task claimed twice and another never claimed would still
    // give 40 entries, but only 39 distinct ones.
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), static_cast<std::size_t>(kTasks));
}

TEST_P(TaskQueueTest, PoolThatCannotLendFailsSchemaWithItsLabel) {
    sql::PoolOptions options;
    options.max_connections = 1;
    options.acquire_timeout = std::chrono::milliseconds(200);
    auto pool = must(run(sql::Pool::connect(db_->url(), options)));
    // The only connection stays borrowed until the test ends, so init_schema waits out the 200
    // milliseconds and fails at its first step that needs one.
    auto held = must(run(pool->acquire()));
    SqlTaskQueue q(pool, "w", 30);
    auto r = run(q.init_schema());
    ASSERT_FALSE(r);
    EXPECT_EQ(error_text(r.error()), "queue backend error: pool_timeout: task queue backend_detection failed");
}

TEST_P(TaskQueueTest, ReapWhoseCommitFailsChangesNothingAndLeavesNoOpenTransaction) {
    // A deferred reference to the worker row makes the reaper's COMMIT fail
    // after its three statements ran (SQLite keeps the transaction open then).
    sql::PoolOptions options = durability_pool_options(1);
    // With a single connection, the submit at the end must reuse the one whose commit failed,
    // which would expose a transaction left open on it.
    auto single = must(run(sql::Pool::connect(db_->url(), options)));
    SqlTaskQueue reaper(single, "reaper", 1800);
    must(run(reaper.init_schema()));
    must(run(b_->register_worker()));
    must(run(a_->submit(task("held"))));
    ASSERT_TRUE(must(run(b_->claim("worker-b"))));
    raw(pool_, sql::Query("CREATE TABLE reap_guard (worker_id TEXT REFERENCES _vantiro_workers(worker_id) "
                          "DEFERRABLE INITIALLY DEFERRED)"));
    raw(pool_, sql::Query("INSERT INTO reap_guard VALUES ('worker-b')"));
    raw(pool_, sql::Query("UPDATE _vantiro_workers SET last_heartbeat = '2000-01-01T00:00:00Z'"));
    // Deleting the worker row passes as a statement because the reference is deferred; the
    // violation appears only when COMMIT checks it. The error must therefore carry the commit's
    // label.
    auto reaped = run(reaper.reap_dead_workers(60));
    ASSERT_FALSE(reaped);
    EXPECT_TRUE(error_text(reaped.error()).ends_with(": task queue reap_commit_transaction failed"))
        << error_text(reaped.error());
    EXPECT_EQ(column("held", "status"), "running");
    EXPECT_EQ(column("held", "worker_id"), "worker-b");
    // No transaction was left holding the write lock: another connection
    // writes at once.
    raw(pool_, sql::Query("UPDATE _vantiro_tasks SET priority = 7 WHERE task_id = 'held'"));
    EXPECT_EQ(column("held", "priority"), "7");
    // The one pooled connection serves the next caller outside any
    // transaction: its write is visible to other connections at once.
    must(run(reaper.submit(task("after"))));
    EXPECT_EQ(column("after", "status"), "pending");
}

INSTANTIATE_TEST_SUITE_P(Backends, TaskQueueTest, ::testing::Values("sql_sqlite", "sql_postgres"));

}  // namespace
}  // namespace vantiro::core::stores
