/*
 * Treats WorkflowScheduler purely as a table of schedules keyed by id; no test here waits for a
 * schedule to fire. Entries go in through add_schedule, change through set_enabled and
 * replace_cron, and leave through remove, while list_schedules and schedule_count read the outcome
 * back. The remaining tests cover the scheduler's cancellation token, which stop or destruction
 * cancels, and several threads using one table at once.
 */
#include "core/scheduler/schedule_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace vantiro::core {
namespace {

WorkflowSchedule schedule(std::string id, std::string cron, std::string hash = "h") {
    WorkflowSchedule s;
    s.schedule_id = std::move(id);
    s.cron_expr = std::move(cron);
    s.workflow_hash = std::move(hash);
    s.inputs.insert_or_assign("n", Value(1));
    return s;
}

TEST(WorkflowScheduler, AddReplacesSameIdAndListsCopies) {
    WorkflowScheduler scheduler;
    EXPECT_EQ(scheduler.schedule_count(), 0u);
    ASSERT_TRUE(scheduler.add_schedule(schedule("daily", "0 0 9 * * *", "first")));
    // The same id again succeeds and overwrites the whole entry, so the count stays at 1 and both
    // the hash and the cron text come from this call.
    ASSERT_TRUE(scheduler.add_schedule(schedule("daily", "0 0 10 * * *", "second")));
    EXPECT_EQ(scheduler.schedule_count(), 1u);

    auto listed = scheduler.list_schedules();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].workflow_hash, "second");
    EXPECT_EQ(listed[0].cron_expr, "0 0 10 * * *");
    EXPECT_TRUE(listed[0].enabled);
    EXPECT_EQ(listed[0].inputs, (ValueMap{{"n", Value(1)}}));

    // Later changes do not reach copies already handed out.
    ASSERT_TRUE(scheduler.set_enabled("daily", false));
    EXPECT_TRUE(listed[0].enabled);
    EXPECT_FALSE(scheduler.list_schedules()[0].enabled);
}

TEST(WorkflowScheduler, FailuresLeaveTheTableUnchanged) {
    WorkflowScheduler scheduler;
    ASSERT_TRUE(scheduler.add_schedule(schedule("a", "0 0 9 * * *", "kept")));

    // Five fields where six are required. The id already exists, so an add that overwrote the
    // entry before parsing the expression would lose "kept", and the hash check below would
    // notice.
    auto bad = scheduler.add_schedule(schedule("a", "0 0 9 * *", "bad"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "invalid cron expression: expected 6 fields, got 5");
    auto listed = scheduler.list_schedules();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].workflow_hash, "kept");

    // Both results are produced while the list is built, before the loop body runs. An unknown id
    // gives the same error value from either call, and neither call creates an entry.
    for (auto r : {scheduler.set_enabled("missing", true),
                   scheduler.replace_cron("missing", "* * * * * *", *CronExpression::parse("* * * * * *"))}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), SchedulerError::schedule_not_found("missing"));
        EXPECT_EQ(r.error().to_string(), "schedule not found: missing");
    }
    EXPECT_EQ(scheduler.schedule_count(), 1u);
    // Ids are compared byte for byte.
    EXPECT_FALSE(scheduler.set_enabled("A", false));
}

TEST(WorkflowScheduler, ReplaceCronAndRemove) {
    WorkflowScheduler scheduler;
    ASSERT_TRUE(scheduler.add_schedule(schedule("a", "0 0 9 * * *")));
    // The expression is passed twice, as the text that listings report and in parsed form, so a
    // caller has to keep the two in step. Dereferencing the parse result relies on this literal
    // being valid.
    ASSERT_TRUE(scheduler.replace_cron("a", "*/5 * * * * *", *CronExpression::parse("*/5 * * * * *")));
    EXPECT_EQ(scheduler.list_schedules()[0].cron_expr, "*/5 * * * * *");

    auto removed = scheduler.remove("a");
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->cron_expr, "*/5 * * * * *");
    // An absent id is not an error for remove: it yields nullopt, whether the entry was just taken
    // out or never existed.
    EXPECT_EQ(scheduler.remove("a"), std::nullopt);
    EXPECT_EQ(scheduler.remove("never"), std::nullopt);
    EXPECT_EQ(scheduler.schedule_count(), 0u);
}

TEST(WorkflowScheduler, StopCancelsTokenAndTableStaysUsable) {
    WorkflowScheduler scheduler;
    EXPECT_FALSE(scheduler.stop_token().is_cancelled());
    scheduler.stop();
    // A second stop is harmless, and the calls below show that the table still accepts, lists and
    // removes entries afterwards.
    scheduler.stop();
    EXPECT_TRUE(scheduler.stop_token().is_cancelled());
    ASSERT_TRUE(scheduler.add_schedule(schedule("a", "* * * * * *")));
    EXPECT_EQ(scheduler.list_schedules().size(), 1u);
    EXPECT_TRUE(scheduler.remove("a"));

    // Dropping the scheduler cancels its token.
    async::CancellationToken token;
    {
        WorkflowScheduler other;
        // The handle is copied to the outer scope so that it outlives the scheduler and can still
        // be queried after the destructor has run.
        token = other.stop_token();
    }
    EXPECT_TRUE(token.is_cancelled());
}

TEST(WorkflowScheduler, ConcurrentWritersAndReaders) {
    WorkflowScheduler scheduler;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop variable changes; the rest is
        // captured by reference, which holds since the threads are joined before the locals go
        // away.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const std::string id = std::to_string(t) + "-" + std::to_string(i);
                // Ids such as "2-17" belong to one thread, so no writer can remove or change
                // another's entry and the asserted results do not depend on scheduling.
                ASSERT_TRUE(scheduler.add_schedule(schedule(id, "0 * * * * *")));
                ASSERT_TRUE(scheduler.set_enabled(id, false));
                (void)scheduler.list_schedules();
                // Even indexes are removed, which leaves 100 of 200 per thread and 400 in total.
                if (i % 2 == 0) {
                    ASSERT_TRUE(scheduler.remove(id));
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    const auto listed = scheduler.list_schedules();
    EXPECT_EQ(listed.size(), static_cast<std::size_t>(kThreads * kPerThread / 2));
    EXPECT_TRUE(std::none_of(listed.begin(), listed.end(), [](const auto& s) { return s.enabled; }));
}

}  // namespace
}  // namespace vantiro::core
