// The scheduler's admin verbs: store first, not-found mapping, one verb at a
// time, the announcing event.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/async/sleep.hpp"
#include "base/diag/capture.hpp"
#include "base/diag/consumer.hpp"
#include "core/scheduler/schedule_table.hpp"
#include "support/async_run.hpp"

namespace vantiro::core {
namespace {

using namespace std::chrono_literals;
using vantiro::testing::run;

// The cron text is a valid one that differs from those the tests set, so an unchanged table can be
// told from an updated one.
WorkflowSchedule schedule(std::string id) {
    WorkflowSchedule s;
    s.schedule_id = std::move(id);
    s.cron_expr = "0 * * * * *";
    s.workflow_hash = "wf";
    return s;
}

// A store that records calls, knows a set of ids, can be told to fail, and
// can be slowed down to expose interleaving.
class TestStore final : public ScheduleStore {
public:
    // Presence of the key is what visit tests; an id that is absent here gets NotFound from the
    // store.
    std::map<std::string, bool> known;
    std::vector<std::string> calls;
    bool broken = false;
    std::chrono::milliseconds delay{0};
    // Atomic because visit counts itself in before it takes the mutex.
    std::atomic<int> inside{0}, max_inside{0};
    std::mutex mutex;

    // Shared body of the three overrides. The call is recorded before the outcome is decided, so
    // calls also holds those that end in an error.
    ScheduleStoreOp<base::Unit> visit(std::string call, const std::string& id, bool erase) {
        const int now = ++inside;
        int seen = max_inside.load();
        // Raises the high-water mark without a lock. A failed exchange reloads seen, so with now =
        // 2 the loop ends either by storing 2 or on finding that another call has already stored 2
        // or more.
        while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
        }
        // The sleep comes while this call is still counted as inside, so a second verb that
        // overlaps it would push the maximum to 2.
        if (delay.count() > 0) co_await async::sleep_for(delay);
        --inside;
        // Taken only after the suspension point, so the mutex is never held across a co_await.
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
        // Tested before the lookup, so a broken store reports a database error even for ids it
        // knows.
        if (broken) co_return base::unexpected(ScheduleStoreError(ScheduleStoreError::Database{"disk on fire"}));
        auto it = known.find(id);
        if (it == known.end()) co_return base::unexpected(ScheduleStoreError(ScheduleStoreError::NotFound{id}));
        if (erase) known.erase(it);
        co_return base::Unit{};
    }
    ScheduleStoreOp<base::Unit> update_cron(std::string id, std::string cron) override {
        return visit("update_cron " + id + " " + cron, id, false);
    }
    ScheduleStoreOp<base::Unit> set_enabled(std::string id, bool enabled) override {
        // The bool is formatted as a word, giving entries such as "set_enabled both false".
        return visit(fmt::format("set_enabled {} {}", id, enabled), id, false);
    }
    ScheduleStoreOp<base::Unit> remove(std::string id) override { return visit("delete " + id, id, true); }
};

// Admin events of the test process (they are emitted on runtime threads).
class AdminEvents {
public:
    // The consumer is global to the process, so only one capture should be alive at a time. The
    // destructor takes it out again, and the shared pointer kept here lets events be read while it
    // is installed.
    AdminEvents() : consumer_(std::make_shared<diag::CapturingConsumer>()) { diag::set_global_consumer(consumer_); }
    ~AdminEvents() { diag::set_global_consumer(nullptr); }
    std::vector<diag::CapturedEvent> events() const { return consumer_->events_with_message("scheduler admin verb"); }

private:
    std::shared_ptr<diag::CapturingConsumer> consumer_;
};

// Folds success and failure into one string, so a mismatch prints the actual error text.
std::string text(const base::Result<base::Unit, SchedulerError>& r) { return r ? "ok" : r.error().to_string(); }

// A missing id also reads as false, so a false result alone does not show that the schedule is
// still in the table.
bool enabled(const WorkflowScheduler& s, const std::string& id) {
    for (const auto& sc : s.list_schedules())
        if (sc.schedule_id == id) return sc.enabled;
    return false;
}

TEST(SchedulerAdmin, WithoutStore) {
    auto s = std::make_shared<WorkflowScheduler>();
    ASSERT_TRUE(s->add_schedule(schedule("a")));
    AdminEvents capture;
    EXPECT_EQ(text(run(s->update_cron("a", "* * * * *"))), "invalid cron expression: expected 6 fields, got 5");
    EXPECT_TRUE(capture.events().empty());  // nothing announced for a bad expression
    EXPECT_EQ(s->list_schedules().front().cron_expr, "0 * * * * *");
    // Repeated spaces between fields are accepted, and the text is stored exactly as given rather
    // than normalized.
    EXPECT_EQ(text(run(s->update_cron("a", "*/5  *  * * * *"))), "ok");
    EXPECT_EQ(s->list_schedules().front().cron_expr, "*/5  *  * * * *");
    EXPECT_EQ(text(run(s->update_cron("zz", "0 0 * * * *"))), "schedule not found: zz");
    EXPECT_EQ(text(run(s->pause_schedule("a"))), "ok");
    // Pausing a paused schedule succeeds; the verb sets a state and does not demand a change.
    EXPECT_EQ(text(run(s->pause_schedule("a"))), "ok");
    EXPECT_FALSE(enabled(*s, "a"));
    EXPECT_EQ(text(run(s->resume_schedule("a"))), "ok");
    EXPECT_TRUE(enabled(*s, "a"));
    EXPECT_EQ(text(run(s->pause_schedule(""))), "schedule not found: ");
    EXPECT_EQ(text(run(s->delete_schedule("a"))), "ok");
    EXPECT_EQ(text(run(s->delete_schedule("a"))), "schedule not found: a");
    auto events = capture.events();
    // Nine verbs ran after the capture began, and the rejected expression announced nothing, which
    // leaves eight. The three that ended in "schedule not found" are among them, so an event does
    // not mean the verb succeeded.
    ASSERT_EQ(events.size(), 8u);
    EXPECT_EQ(events[0].target, "vantiro::scheduler::admin");
    EXPECT_EQ(events[0].field_names(), (std::vector<std::string>{"schedule_id", "cron_expr", "verb"}));
    EXPECT_EQ(events[0].value("cron_expr"), "*/5  *  * * * *");
    // Index 0 is the update of "a" and index 1 the update of "zz", so index 2 is the first pause.
    EXPECT_EQ(events[2].value("verb"), "pause_schedule");
}

TEST(SchedulerAdmin, StoreFirstAndNotFoundMapping) {
    auto s = std::make_shared<WorkflowScheduler>();
    auto store = std::make_shared<TestStore>();
    s->set_store(store);
    ASSERT_TRUE(s->add_schedule(schedule("both")));
    ASSERT_TRUE(s->add_schedule(schedule("map-only")));
    // Sets up the three cases: an id on both sides, one only in the table and one only in the
    // store.
    store->known = {{"both", true}, {"store-only", true}};

    EXPECT_EQ(text(run(s->pause_schedule("both"))), "ok");
    EXPECT_FALSE(enabled(*s, "both"));
    // The store accepted it but the table lacks it.
    EXPECT_EQ(text(run(s->pause_schedule("store-only"))), "schedule not found: store-only");
    // The store lacks it: the table is not touched.
    EXPECT_EQ(text(run(s->update_cron("map-only", "1 * * * * *"))), "schedule not found: map-only");
    // Delete is more lenient than the other verbs: it succeeds when either side held the id. Here
    // the first call clears the store's entry and the second the table's, leaving "both".
    EXPECT_EQ(text(run(s->delete_schedule("store-only"))), "ok");
    EXPECT_EQ(text(run(s->delete_schedule("map-only"))), "ok");
    EXPECT_EQ(s->schedule_count(), 1u);
    store->broken = true;
    // The message nests from the outside in: scheduler error, queue backend error, the store
    // method that failed, then the store's own text. For resume_schedule the method named is
    // set_enabled, not the verb.
    EXPECT_EQ(text(run(s->update_cron("both", "2 * * * * *"))),
              "enqueue against task queue failed: queue backend error: schedule store update_cron: database error: "
              "disk on fire");
    // The store is asked first, so its failure leaves the table's cron text as it was. In the same
    // way the failed resume below leaves the schedule paused.
    EXPECT_EQ(s->list_schedules().front().cron_expr, "0 * * * * *");
    EXPECT_EQ(text(run(s->resume_schedule("both"))),
              "enqueue against task queue failed: queue backend error: schedule store set_enabled: database error: "
              "disk on fire");
    EXPECT_FALSE(enabled(*s, "both"));
    EXPECT_EQ(store->calls.front(), "set_enabled both false");
}

TEST(SchedulerAdmin, VerbsNeverInterleave) {
    auto s = std::make_shared<WorkflowScheduler>();
    auto store = std::make_shared<TestStore>();
    store->delay = 20ms;
    s->set_store(store);
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(s->add_schedule(schedule(fmt::format("s{}", i))));
        // The store has to know each id too, or the pause would end in "schedule not found".
        store->known[fmt::format("s{}", i)] = true;
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
        // Every thread pauses a different id, so a lock per schedule would still let the calls
        // overlap; a maximum of 1 requires one order across all verbs.
        threads.emplace_back([&, i] { EXPECT_EQ(text(run(s->pause_schedule(fmt::format("s{}", i)))), "ok"); });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(store->max_inside.load(), 1);
    EXPECT_EQ(store->calls.size(), 6u);
}

}  // namespace
}  // namespace vantiro::core
