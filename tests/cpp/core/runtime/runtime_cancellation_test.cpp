/*
 * Exercises the ways a run can be stopped before it finishes: by one of its own nodes, by
 * Runtime::cancel, by a caller's token, by dropping its future and by a drain. Each test builds
 * its own Fixture, whose probe notes the nodes that started, and drives Echo nodes through modes
 * that block, sleep or wait for cancellation. The tests then compare the returned error with the
 * traces a run leaves behind, such as metrics, active-run slots, execution records and dead
 * letters. Timing matters: a stop has to arrive while the node is still busy, so the tests poll,
 * sleep or race to get there.
 */
#include <algorithm>
#include <future>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async/block_on.hpp"
#include "base/async/runtime.hpp"
#include "base/diag/capture.hpp"
#include "core/runtime/runtime_support.hpp"

namespace {

using namespace vantiro;
using namespace vantiro::testing;

// ---------------------------------------------------------------------------
// Cancellation, dropping and draining

TEST(RuntimeCancellation, CancelledRunIsRecordedAndItsCheckpointsPurged) {
    Fixture f;
    auto executions = std::make_shared<RecordingExecutionStore>();
    auto checkpoints = std::make_shared<CountingCheckpointStore>();
    f.runtime->set_execution_store(executions);
    f.runtime->set_checkpoint_store(checkpoints);
    core::WorkflowBuilder b;
    // "ok" and "self" have no incoming connection and share the first level, while "after" needs
    // "ok" and so sits in the second. That "after" never starts shows that the cancellation stops
    // the levels that follow.
    b.add_node("Echo", "ok").add_node("Echo", "self", mode("cancel_run")).add_node("Echo", "after");
    b.connect("ok", "o", "after", "i");
    auto r = f.run(build(std::move(b), *f.registry));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), RuntimeFailure::cancelled(core::CancelCause::Requested));
    EXPECT_EQ(std::count(f.probe->started.begin(), f.probe->started.end(), "after"), 0);
    // The run leaves two records in the store, and the terminal one must be the last, since the
    // checks below read back().
    ASSERT_EQ(executions->records.size(), 2u);
    const auto& terminal = executions->records.back();
    EXPECT_EQ(terminal.status, core::ExecutionStatus::Cancelled);
    EXPECT_EQ(terminal.metadata.at("vantiro_terminal_outcome"), "cancelled_by_request");
    EXPECT_EQ(terminal.metadata.at("vantiro_checkpoint_purged"), "true");
    // The kill time in the metadata and the completion time must be the same value, not two
    // separate readings of the clock.
    EXPECT_EQ(terminal.metadata.at("vantiro_run_killed_at"), *terminal.completed_at);
    EXPECT_EQ(checkpoints->purged.size(), 1u);
}

TEST(RuntimeCancellation, CancelledRunLeavesBehindACallThatIgnoresCancellation) {
    // Without a time limit a node's call runs in place; cancelling the run
    // while such a call blocks must neither wait for it nor lose its
    // cancellation bookkeeping.
    auto rt = async::Runtime::create({async::RuntimeFlavor::MultiThread, 2});
    ASSERT_TRUE(rt);
    Fixture f;
    core::WorkflowBuilder b;
    b.add_node("Echo", "stuck", mode("blocking")).add_node("Echo", "quick").add_node("Echo", "after");
    b.connect("quick", "o", "after", "i");
    auto wf = build(std::move(b), *f.registry);
    // block_on holds its thread until the run ends, so the run gets a thread of its own and this
    // one stays free to cancel it. The lambda captures by reference, so rt, f and wf must outlive
    // the future.
    auto run = std::async(std::launch::async, [&] { return async::block_on(**rt, f.runtime->execute(wf, {})); });
    std::string run_id;
    for (int i = 0; i < 5000 && run_id.empty(); ++i) {
        // Both conditions must hold before cancelling: "quick" has finished and "stuck" has
        // started. Otherwise the exact counts of one executed and one failed node below would
        // depend on timing.
        if (f.runtime->metrics()->nodes_executed() == 1) {  // "quick" is done
            // Nodes write to the probe from other threads, so its list and run id are read under
            // its mutex.
            std::lock_guard lock(f.probe->mutex);
            if (std::count(f.probe->started.begin(), f.probe->started.end(), "stuck") == 1) run_id = f.probe->run_id;
        }
        // With 5000 rounds of at least 1 ms, the poll waits roughly five seconds or more before
        // the assertion below gives up.
        if (run_id.empty()) std::this_thread::sleep_for(1ms);
    }
    ASSERT_FALSE(run_id.empty());
    EXPECT_TRUE(f.runtime->cancel(run_id));
    // The node only returns once this test releases it: a run that waited
    // for it would not end here.
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    auto r = run.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), RuntimeFailure::cancelled(core::CancelCause::Requested));
    EXPECT_EQ(std::count(f.probe->started.begin(), f.probe->started.end(), "after"), 0);
    EXPECT_EQ(f.runtime->active_run_count(), 0u);
    EXPECT_EQ(f.runtime->metrics()->nodes_failed(), 1u);  // the call left behind, counted once
    // The blocked call may return only now, after the run's result and counters were checked. Its
    // late success must not raise nodes_executed to 2 or change the failure already counted.
    f.probe->release_blocking.set_value();
    (*rt)->shutdown();
    EXPECT_EQ(f.runtime->metrics()->nodes_executed(), 1u);  // "quick" only; the late result is discarded
    EXPECT_EQ(f.runtime->metrics()->nodes_failed(), 1u);
}

TEST(RuntimeCancellation, TheCallersTokenCancelsTheRunAsARequest) {
    Fixture f;
    auto wf = single_level(*f.registry, 1, mode("wait_cancel"));
    for (const bool before : {true, false}) {
        SCOPED_TRACE(before ? "cancelled before the run" : "cancelled during the run");
        core::ExecuteOpts opts;
        opts.cancellation.emplace();
        if (before) opts.cancellation->cancel();
        // The thread works on a copy of the token, so cancelling must reach the run through state
        // that copies share. In the first case the token is already cancelled, and this second
        // cancel must change nothing.
        std::thread canceller([token = *opts.cancellation] {
            std::this_thread::sleep_for(20ms);
            token.cancel();
        });
        auto r = run_io(f.runtime->execute_with_opts(wf, {}, opts));
        // Join before the first ASSERT: a failed one returns from the test, and destroying a
        // joinable std::thread terminates the process.
        canceller.join();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), RuntimeFailure::cancelled(core::CancelCause::Requested));
        EXPECT_EQ(f.runtime->active_run_count(), 0u);
    }
}

TEST(RuntimeCancellation, DroppedRunIsReportedAbandonedAndFreesItsId) {
    Fixture f;
    diag::ScopedCapture capture;
    auto wf = single_level(*f.registry, 1, mode("wait_cancel"));
    // Nobody cancels the token passed here, so only the 20 ms limit can end the race, and the
    // run's future is then dropped while its node is still waiting.
    auto dropped = run_io(async::race(f.runtime->execute(wf, {}), async::CancellationToken(), 20ms));
    EXPECT_FALSE(dropped);
    // A dropped run has its own counter and must not show up as a failure as well.
    EXPECT_EQ(f.runtime->metrics()->workflows_abandoned(), 1u);
    EXPECT_EQ(f.runtime->metrics()->workflows_failed(), 0u);
    EXPECT_EQ(f.runtime->active_run_count(), 0u);
    EXPECT_EQ(capture.events_with_message(
                  "run ended without a terminal record: its future was dropped or a panic unwound through it before "
                  "the terminal transition. No durable record could be written, so the execution store still "
                  "reports this run as Running. Usual causes: racing the run future in a select! (use "
                  "Runtime::cancel or ExecuteOpts::time_limit instead \u2014 both DO record), or a nested run inside "
                  "a node body whose outer node was cancelled or timed out.")
                  .size(),
              1u);
}

TEST(RuntimeCancellation, DrainCancelsRemainingRunsAndRefusesNewOnes) {
    Fixture f;
    // The counter is shared so that the test can still read it after handing the sink to the
    // runtime.
    auto dlq_entries = std::make_shared<int>(0);
    struct Dlq : core::DeadLetterSink {
        std::shared_ptr<int> n;
        explicit Dlq(std::shared_ptr<int> c) : n(std::move(c)) {}
        core::StoreOp<base::Unit, std::string> push(core::DeadLetterEntry) override {
            ++*n;
            co_return base::Unit{};
        }
    };
    f.runtime->set_dead_letter_queue(std::make_shared<Dlq>(dlq_entries));
    auto wf = single_level(*f.registry, 1, mode("wait_cancel"));
    // The coroutine reaches its captures through the lambda object, so the lambda is kept in a
    // named variable that outlives the run_io call.
    auto scenario = [&]() -> asio::awaitable<std::pair<core::ExecuteResult, std::size_t>> {
        using namespace boost::asio::experimental::awaitable_operators;
        // The && operator waits for both operations and yields both results. The run is listed
        // first because a runtime that is draining refuses new executions.
        auto [run, cancelled] = co_await (f.runtime->execute(wf, {}) && f.runtime->drain(10ms));
        co_return std::pair{std::move(run), cancelled};
    };
    auto [run, cancelled] = run_io(scenario());
    EXPECT_EQ(cancelled, 1u);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().to_string(), "workflow execution was cancelled: runtime drain timeout expired");
    EXPECT_EQ(*dlq_entries, 1);  // a drained run can be retried
    // The drain has already returned by now, yet the runtime still refuses work: draining does not
    // end with the last run.
    auto refused = f.run(wf);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "internal runtime error: runtime is draining \u2014 not accepting new workflow executions");
}

TEST(RuntimeCancellation, DrainWithoutEndWaitsForTheRuns) {
    // A time-out beyond the clock's range means "wait as long as it takes",
    // never an instant expiry from an overflowing deadline.
    Fixture f;
    auto wf = single_level(*f.registry, 1, mode("sleep", 20));
    auto scenario = [&]() -> asio::awaitable<std::pair<core::ExecuteResult, std::size_t>> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto [run, cancelled] =
            co_await (f.runtime->execute(wf, {}) && f.runtime->drain(std::chrono::nanoseconds::max()));
        co_return std::pair{std::move(run), cancelled};
    };
    auto [run, cancelled] = run_io(scenario());
    // Nothing cancelled together with a successful run shows that the drain waited out the 20 ms
    // node instead of cutting it off.
    EXPECT_EQ(cancelled, 0u);
    EXPECT_TRUE(run);
}

}  // namespace
