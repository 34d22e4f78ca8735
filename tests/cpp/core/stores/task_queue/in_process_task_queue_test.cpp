// The in-process task queue: capacity, claim order and queue filters, the
// completion and failure guards, retries behind their back-off.
#include <gtest/gtest.h>

#include <thread>

#include "core/stores/task_queue/in_process_task_queue.hpp"
#include "support/async_run.hpp"

namespace vantiro::core {
namespace {

using namespace std::chrono_literals;
using vantiro::testing::run;

// The queue name is a parameter here because claims can be limited to named queues.
WorkflowTask task(std::string id, std::int32_t priority = 0, std::string queue = "default") {
    WorkflowTask t;
    t.task_id = std::move(id);
    t.workflow_hash = "h";
    t.priority = priority;
    t.queue = std::move(queue);
    return t;
}

// Claims as worker w. A failed claim and an empty one both give the same marker, so this cannot
// tell them apart.
std::string claimed_id(InProcessTaskQueue& q, std::vector<std::string> queues = {}) {
    auto t = run(q.claim_from_queues("w", std::move(queues)));
    return t && *t ? (*t)->task_id : "<none>";
}

TEST(InProcessTaskQueue, CapacityOrderAndQueues) {
    InProcessTaskQueue none(0);
    auto refused = run(none.submit(task("a")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "queue is full (capacity: 0)");

    InProcessTaskQueue q(4);
    // Smaller numbers go first and equal ones in the order of submission, so the claims below give
    // p1a before p1b, then p3, with p5 left over.
    for (auto [id, p] : {std::pair{"p5", 5}, {"p1a", 1}, {"p1b", 1}, {"p3", 3}}) ASSERT_TRUE(run(q.submit(task(id, p))));
    EXPECT_EQ(run(q.submit(task("extra"))).error().to_string(), "queue is full (capacity: 4)");
    EXPECT_EQ(claimed_id(q), "p1a");
    // Capacity counts waiting tasks only: p1a is running, three are waiting, and this one makes
    // four again.
    EXPECT_TRUE(run(q.submit(task("mail", 0, "emails"))));  // room again after a claim
    EXPECT_EQ(claimed_id(q, {"reports"}), "<none>");
    EXPECT_EQ(claimed_id(q, {"emails"}), "mail");
    EXPECT_EQ(claimed_id(q), "p1b");
    EXPECT_EQ(claimed_id(q), "p3");
    // Five tasks were accepted and four claimed, which leaves p5.
    EXPECT_EQ(*run(q.pending_count()), 1u);
    auto info = *run(q.status("p3"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, TaskStatus(task_status::Running{"w"}));
    EXPECT_TRUE(info->claimed_at.has_value());
}

TEST(InProcessTaskQueue, GuardsAndDuplicates) {
    InProcessTaskQueue q(10);
    // Unlike the SQL queue, this one accepts an id twice, and both entries count as pending.
    ASSERT_TRUE(run(q.submit(task("t"))));
    ASSERT_TRUE(run(q.submit(task("t"))));
    EXPECT_EQ(*run(q.pending_count()), 2u);
    EXPECT_EQ(run(q.complete("t", "r")).error().to_string(), "invalid state transition for task t: expected Running, got Pending");
    EXPECT_EQ(run(q.fail("nope", "e")).error().to_string(), "task not found: nope");
    EXPECT_EQ(claimed_id(q), "t");
    ASSERT_TRUE(run(q.complete("t", "run-1")));
    EXPECT_EQ(run(q.complete("t", "run-2")).error().to_string(),
              "invalid state transition for task t: expected Running, got Completed(run_id=run-1)");
    ASSERT_TRUE(run(q.submit(task("f"))));
    // The second entry for t may still be ahead of f, so tasks are claimed until f comes out.
    while (claimed_id(q) != "f") {
    }
    EXPECT_EQ(*run(q.fail("f", "boom")), std::nullopt);
    EXPECT_EQ((*run(q.status("f")))->status, TaskStatus(task_status::Failed{"boom"}));
}

TEST(InProcessTaskQueue, RetriesWaitForTheirBackoff) {
    InProcessTaskQueue q(10);
    WorkflowTask t = task("r");
    // Two retries, each after 0.2 seconds, and only for errors that contain the word timeout.
    t.retry_policy = RetryPolicy{2, {backoff::Fixed{{0, 200'000'000}}}, {retry_filter::OnSubstring{"timeout"}}};
    ASSERT_TRUE(run(q.submit(t)));
    EXPECT_EQ(claimed_id(q), "r");
    EXPECT_EQ(*run(q.fail("r", "read timeout")), std::optional<std::uint32_t>(2u));
    auto info = *run(q.status("r"));
    // Going back to pending clears the claim time of the failed run.
    EXPECT_FALSE(info->claimed_at || info->finished_at);
    EXPECT_EQ(*run(q.pending_count()), 1u);
    EXPECT_EQ(claimed_id(q), "<none>");  // behind its back-off
    // 250 milliseconds is a little more than the back-off of 200, so the gate has opened by the
    // next claim.
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(claimed_id(q), "r");
    EXPECT_EQ(*run(q.fail("r", "timeout again")), std::optional<std::uint32_t>(3u));
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(claimed_id(q), "r");
    EXPECT_EQ(*run(q.fail("r", "timeout")), std::nullopt);  // attempt 3 > max_retries 2

    WorkflowTask other = task("o");
    other.retry_policy = RetryPolicy{5, {backoff::Fixed{}}, {retry_filter::OnSubstring{"timeout"}}};
    ASSERT_TRUE(run(q.submit(other)));
    EXPECT_EQ(claimed_id(q), "o");
    // Five retries would be left, but the text does not contain timeout, so the filter makes the
    // failure final.
    EXPECT_EQ(*run(q.fail("o", "refused")), std::nullopt);
}

}  // namespace
}  // namespace vantiro::core
