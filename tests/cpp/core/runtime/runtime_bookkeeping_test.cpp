/*
 * Checks that the records kept around a run are best effort and, when the stores work, correct.
 * The first test plugs in one object that fails every store operation it overrides and expects the
 * run to end with its own error while each failed write is logged. The second uses stores that
 * remember what they receive and inspects the final record and the dead letters. Both fail a run
 * in the same way: node ok succeeds, then bad fails.
 */
#include "base/diag/capture.hpp"
#include "core/runtime/runtime_support.hpp"

namespace {

using namespace vantiro;
using namespace vantiro::testing;

// ---------------------------------------------------------------------------
// Best-effort bookkeeping

struct FailingStores : ExecutionStoreStub, core::HistoryStore, core::DeadLetterSink, CheckpointStoreStub {
    // Gives all durability operations the same error text. The dead-letter push has a plain string
    // as its error type and uses "queue full", so the test below accepts either text.
    static core::DurabilityError err() { return core::DurabilityError::storage("disk gone"); }
    core::StoreOp<std::optional<core::ExecutionRecord>, core::DurabilityError> get(std::string) override {
        co_return base::unexpected(err());
    }
    core::StoreOp<base::Unit, core::DurabilityError> record(core::ExecutionRecord) override {
        co_return base::unexpected(err());
    }
    // Overloads the method above by record type, which lets one object act as execution store and
    // history store at once.
    core::StoreOp<base::Unit, core::DurabilityError> record(core::WorkflowHistoryRecord) override {
        co_return base::unexpected(err());
    }
    core::StoreOp<base::Unit, core::DurabilityError> append_node(std::string, core::NodeHistoryRecord) override {
        co_return base::unexpected(err());
    }
    core::StoreOp<base::Unit, std::string> push(core::DeadLetterEntry) override {
        co_return base::unexpected(std::string("queue full"));
    }
    core::StoreOp<std::string, core::DurabilityError> save(core::WorkflowCheckpoint) override {
        co_return base::unexpected(err());
    }
    core::StoreOp<std::uint64_t, core::DurabilityError> delete_run(std::string) override {
        co_return base::unexpected(err());
    }
};

TEST(RuntimeBookkeeping, FailingStoresNeverChangeTheRunsResult) {
    core::RuntimeConfig config;
    // Asks for a checkpoint per node, so that the failing save is reached. Only ok completes, so
    // one checkpoint warning is expected.
    config.checkpoint_policy = core::CheckpointPolicy::PerNode;
    Fixture f(config);
    auto stores = std::make_shared<FailingStores>();
    // All four stores are set before the run, because the first failures are expected from its
    // start records.
    f.runtime->set_execution_store(stores);
    f.runtime->set_history_store(stores);
    f.runtime->set_dead_letter_queue(stores);
    f.runtime->set_checkpoint_store(stores);
    diag::ScopedCapture capture;

    core::WorkflowBuilder b;
    // The connection makes bad wait for ok, so the run has a completed node before the failed one
    // and reaches both kinds of node record.
    b.add_node("Echo", "ok").add_node("Echo", "bad", mode("fail")).connect("ok", "o", "bad", "i");
    auto r = f.run(build(std::move(b), *f.registry));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "node 'bad' failed");
    // The failed push is counted, and the run still counts as one failure, not two.
    EXPECT_EQ(f.runtime->metrics()->dlq_push_failures(), 1u);
    EXPECT_EQ(f.runtime->metrics()->workflows_failed(), 1u);

    // The counts follow the two nodes: both start, so the start append fails twice, while complete
    // (ok) and failed (bad) occur once each. The other steps happen once per run.
    const std::pair<const char*, std::size_t> expected[] = {
        {"execution_store.get(start) failed; the Running marker below carries no inherited search metadata, and any "
         "sticky kill marker on this run_id is not carried forward \u2014 a later resume of a pre-kill checkpoint will "
         "not be refused",
         1},
        {"execution_store.record(start) failed; continuing", 1},
        {"history_store.record(start) failed; continuing", 1},
        {"history_store.append_node(start) failed; continuing", 2},
        {"history_store.append_node(complete) failed; continuing", 1},
        {"failed to write workflow checkpoint (best-effort, continuing)", 1},
        {"history_store.append_node(failed) failed; continuing", 1},
        {"failed to push terminal execution to the dead letter queue: this run is NOT on the retry surface", 1},
        {"execution_store.record(terminal) failed; continuing", 1},
        {"history_store.record(terminal) failed; continuing", 1},
    };
    for (const auto& [message, count] : expected) {
        SCOPED_TRACE(message);
        auto events = capture.events_with_message(message);
        // Stops the test on a wrong count, since the lines below read the first event.
        ASSERT_EQ(events.size(), count);
        EXPECT_TRUE(events[0].value("run_id").has_value());
        // A missing error field becomes an empty string, which matches neither text and so fails
        // the check.
        const std::string error = events[0].value("error").value_or("");
        EXPECT_TRUE(error.find("disk gone") != std::string::npos || error == "queue full") << error;
    }
}

TEST(RuntimeBookkeeping, RecordsOfCompletedAndFailedRuns) {
    Fixture f;
    auto executions = std::make_shared<RecordingExecutionStore>();
    std::vector<core::DeadLetterEntry> dead;
    // Passes entries to a vector owned by the test. The pointer is set before the runtime gets the
    // sink, because push writes through it.
    struct Dlq : core::DeadLetterSink {
        std::vector<core::DeadLetterEntry>* out;
        core::StoreOp<base::Unit, std::string> push(core::DeadLetterEntry e) override {
            out->push_back(std::move(e));
            co_return base::Unit{};
        }
    };
    auto dlq = std::make_shared<Dlq>();
    dlq->out = &dead;
    f.runtime->set_execution_store(executions);
    f.runtime->set_dead_letter_queue(dlq);

    auto ok = f.run(single_level(*f.registry, 1, {}), ValueMap{{"secret", "s"}});
    ASSERT_TRUE(ok);
    // A start record comes first, so the last one describes the end of the run. The reference is
    // used only until the second run adds more records.
    const auto& done = executions->records.back();
    EXPECT_EQ(done.status, core::ExecutionStatus::Completed);
    EXPECT_FALSE(done.error);
    EXPECT_EQ(done.metadata.at("vantiro_terminal_outcome"), "completed");
    // No checkpoint store is set in this test, and the flag reads "false" even though the run
    // completed.
    EXPECT_EQ(done.metadata.at("vantiro_checkpoint_purged"), "false");
    EXPECT_EQ(done.workflow_hash.size(), 16u);
    EXPECT_TRUE(done.duration_us.has_value());
    // A completed run sends nothing to the dead-letter queue, so the single entry expected further
    // down belongs to the failed run.
    EXPECT_TRUE(dead.empty());

    core::WorkflowBuilder b;
    b.add_node("Echo", "ok").add_node("Echo", "bad", mode("fail")).connect("ok", "o", "bad", "i");
    auto failed = f.run(build(std::move(b), *f.registry), ValueMap{{"secret", "s"}});
    ASSERT_FALSE(failed);
    // Fetches the last record anew, since the second run has added its own.
    EXPECT_EQ(executions->records.back().status, core::ExecutionStatus::Failed);
    EXPECT_EQ(executions->records.back().error, "node 'bad' failed");
    ASSERT_EQ(dead.size(), 1u);
    EXPECT_TRUE(dead[0].inputs.empty());  // redacted by default
    // Node ok had finished before bad failed, yet its result is left out of the entry, just like
    // the inputs.
    EXPECT_TRUE(dead[0].partial_results.empty());
    EXPECT_EQ(dead[0].error, "node 'bad' failed");
}

}  // namespace
