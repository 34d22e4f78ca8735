// The saga coordinator and step nodes, their typed inputs, the bounded
// process-wide tables and the snapshots saved to a real SQLite file and to
// PostgreSQL.
#include <gtest/gtest.h>

#include <thread>

#include "base/diag/capture.hpp"
#include "base/hash/hash.hpp"
#include "core/node_api/execution_context.hpp"
#include "core/stores/in_memory_saga_store.hpp"
#include "core/stores/sql/sql_saga_store.hpp"
#include "core/stores/sql/store_backends.hpp"
#include "nodes/transaction/saga_snapshot.hpp"
#include "nodes/transaction/saga_tables.hpp"
#include "nodes/transaction/transaction_inputs.hpp"
#include "nodes/transaction/transaction_nodes.hpp"
#include "support/node_runner.hpp"

namespace vantiro::nodes::transaction {
namespace {

using core::Value;
using core::ValueArray;
using core::ValueMap;
using vantiro::testing::inputs_of;
using vantiro::testing::outcome_json;

// Gives a value's JSON text, so a test can compare a nested result with one string.
std::string json(const Value& v) {
    std::string out;
    core::write_value_json(out, v);
    return out;
}

// Drives one coordinator node and builds step nodes on demand. Saga and step records live in
// process-wide tables, not in this object, so two instances see the same sagas; several tests
// below rely on that.
class Saga {
public:
    // The context is copied and given to the coordinator only; step nodes run without it.
    explicit Saga(const core::ExecutionContext& ctx = {}) : ctx_(ctx) {}
    // On the shared test runtime when `shared_runtime` (a database pool
    // lives there), else on a private loop.
    core::NodeResult coordinator(std::string_view inputs) {
        if (shared_runtime) return vantiro::testing::run(coordinator_->execute(inputs_of(inputs), ctx_));
        return vantiro::testing::run_node(*coordinator_, inputs_of(inputs), ctx_);
    }
    bool shared_runtime = false;
    core::NodeResult step(std::string_view inputs, ValueMap config = {}) {
        // Each call gets a new node, so a result replayed by a later call must come from the
        // shared table and not from the node.
        auto node = vantiro::testing::make_node(*step_factory_, std::move(config));
        return vantiro::testing::run_node(*node, inputs_of(inputs));
    }
    // Starts a saga of the given step ids; its id.
    std::string start(std::string_view steps_json) {
        // The steps text is pasted in as it is and must be valid JSON. Doubled braces print as
        // single ones.
        auto r = coordinator(fmt::format(R"({{"operation":"start","steps":{}}})", steps_json));
        EXPECT_TRUE(r) << outcome_json(r);
        // After a failed start the id is empty, so the caller's following checks fail instead of
        // reading a missing result.
        return r ? std::string(r->find("saga_id")->as_string()) : std::string();
    }
    // Builds an object left open, adds step_id only when one is given, then closes it: op("abort",
    // "x") sends {"operation":"abort","saga_id":"x"}. The arguments are not escaped, so they must
    // not hold quotes or backslashes.
    core::NodeResult op(std::string_view operation, const std::string& saga, std::string_view step = {}) {
        std::string in = fmt::format(R"({{"operation":"{}","saga_id":"{}")", operation, saga);
        if (!step.empty()) in += fmt::format(R"(,"step_id":"{}")", step);
        return coordinator(in + "}");
    }

private:
    core::ExecutionContext ctx_;
    std::unique_ptr<core::NodeFactory> coordinator_factory_ = make_saga_coordinator_factory();
    std::unique_ptr<core::NodeFactory> step_factory_ = make_saga_step_factory();
    // Members are initialised in the order they are declared, so this one must stay below the
    // factory it is made from.
    core::NodePtr coordinator_ = vantiro::testing::make_node(*coordinator_factory_);
};

// A success turns into a marker text, so a search for an error message fails readably instead of
// touching an error that isn't there.
std::string error_of(const core::NodeResult& r) { return r ? "<ok>" : r.error().to_string(); }
// On failure this yields the error text, so a mismatch prints the reason. On success the key must
// exist in the output.
std::string field(const core::NodeResult& r, std::string_view key) { return r ? json(*r->find(key)) : error_of(r); }

TEST(TransactionInputs, ReadLenientlyWithTheirDefaults) {
    // One map with mostly mistyped fields feeds several readers. A field of the wrong type is
    // treated as if it were missing rather than refused.
    const ValueMap in = inputs_of(
        R"({"timeout_seconds": 30.0, "operation": 5, "participants": [1, "a"], "steps": {"x": 1},
            "metadata": null, "unknown": 1, "queries": "SELECT 1"})");
    // The second argument is the default timeout. The input holds 30.0, a floating-point number,
    // which is not taken as the integer 30, so 45 stays; operation 5 likewise falls back to
    // "execute".
    const auto step = SagaStepInput::read(in, 45);
    EXPECT_EQ(step.timeout_seconds, 45);
    EXPECT_EQ(step.operation, "execute");
    EXPECT_EQ(json(step.compensate_action), "{}");
    EXPECT_FALSE(step.action);
    // An explicit null is kept, while a missing compensate_action becomes an empty object.
    EXPECT_EQ(json(SagaStepInput::read(inputs_of(R"({"compensate_action": null})"), 30).compensate_action), "null");
    EXPECT_EQ(SagaStepInput::read(inputs_of(R"({"operation": "compensate"})"), 30).operation, "compensate");

    // Here a mistyped timeout or operation stays unset instead of taking a default. The
    // participants list is accepted with mixed element types.
    const auto two_pc = TwoPhaseCommitCoordinatorInput::read(in);
    EXPECT_FALSE(two_pc.timeout_seconds);
    EXPECT_FALSE(two_pc.operation);
    ASSERT_TRUE(two_pc.participants);
    EXPECT_EQ(two_pc.participants->size(), 2u);
    // An object is not a list, so steps stays unset, whereas an empty list is set but empty. The
    // coordinator needs the difference: it refuses the two with different messages.
    EXPECT_FALSE(SagaCoordinatorInput::read(in).steps);
    ASSERT_TRUE(SagaCoordinatorInput::read(inputs_of(R"({"steps": []})")).steps);
    EXPECT_TRUE(SagaCoordinatorInput::read(inputs_of(R"({"steps": []})")).steps->empty());

    const auto ctx = TransactionContextInput::read(in);
    ASSERT_TRUE(ctx.metadata);
    EXPECT_TRUE(ctx.metadata->is_null());
    // A lone string is not wrapped into a list of one query. In the next check a null element
    // still counts as an entry.
    EXPECT_TRUE(SQLTransactionInput::read(in).queries.empty());
    EXPECT_EQ(SQLTransactionInput::read(inputs_of(R"({"queries": [null]})")).queries.size(), 1u);

    // Bytes become their base64 text; a NaN list element becomes null in place.
    ValueMap odd;
    const std::uint8_t raw[] = {'a', 'b', 'c'};
    odd.insert_or_assign("resource", Value::from_bytes(raw));
    odd.insert_or_assign("participants", Value(ValueArray{Value(std::nan("")), Value(std::int64_t{2})}));
    EXPECT_EQ(json(*DistributedTransactionManagerInput::read(odd).resource), R"("YWJj")");
    // JSON has no NaN, so the element turns into null but keeps its place, and the 2 after it does
    // not move.
    EXPECT_EQ(json(Value(*TwoPhaseCommitCoordinatorInput::read(odd).participants)), "[null,2]");
}

TEST(SagaStep, RefusesBadInputsWithExactTexts) {
    Saga s;
    // Each row pairs an input with a piece of the expected error; an empty piece asks only for a
    // failure. The row without an operation runs as "execute" and so needs an action, while
    // "compensate" gets past that check and fails at the registry lookup.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"saga_id": "s"})", "missing required input: step_id"},
        {R"({"step_id": "a"})", "missing required input: saga_id"},
        {R"({"step_id": "a", "saga_id": "s", "operation": "Execute", "action": {}})", ""},
        {R"({"step_id": "a", "saga_id": "s"})", "missing required input: action"},
        {R"({"step_id": "nope", "saga_id": "never", "operation": "compensate"})",
         "saga step 'never:nope' not found in registry"},
    };
    for (const auto& [in, expected] : cases) {
        const auto r = s.step(in);
        ASSERT_FALSE(r) << in;
        if (!expected.empty()) {
            EXPECT_NE(error_of(r).find(expected), std::string::npos) << error_of(r);
        }
    }
    // Operation names are case-sensitive: "Execute" is refused even though ids and action are
    // present.
    const auto bad_op = s.step(R"({"step_id": "a", "saga_id": "s", "operation": "Execute", "action": {}})");
    EXPECT_NE(error_of(bad_op).find("execute or compensate"), std::string::npos) << error_of(bad_op);
}

TEST(SagaStep, ExecutesReplaysAndCompensates) {
    Saga s;
    // The step table is shared by the whole process, so a fresh id keeps records of other tests
    // from being replayed here.
    const std::string saga = base::Uuid::v4().to_string();
    // The rest argument holds JSON members without outer braces, placed after the two ids.
    auto step = [&](std::string_view id, std::string_view rest) {
        return s.step(fmt::format(R"({{"step_id":"{}","saga_id":"{}",{}}})", id, saga, rest));
    };
    auto first = step("a", R"("action":{"type":"charge","params":{"amount":5}},"compensate_action":{"type":"refund"})");
    ASSERT_TRUE(first) << error_of(first);
    EXPECT_EQ(field(first, "step_result"), R"({"action_type":"charge","params":{"amount":5},"status":"ok"})");
    EXPECT_EQ(field(first, "step_status"), R"("completed")");
    EXPECT_EQ(field(first, "compensation_available"), "true");
    // A changed action replays the recorded result.
    EXPECT_EQ(field(step("a", R"("action":{"type":"noop"})"), "step_result"), field(first, "step_result"));
    // A null action counts as given and runs as type "custom" with empty params, unlike a missing
    // action, which is refused.
    EXPECT_EQ(field(step("n", R"("action":null)"), "step_result"), R"({"action_type":"custom","params":{},"status":"ok"})");

    // This call names no compensating action, so "refund" can only come from the record kept by
    // the first execution.
    auto comp = step("a", R"("operation":"compensate")");
    EXPECT_EQ(field(comp, "step_result"), R"({"compensation_type":"refund","status":"compensated"})");
    EXPECT_EQ(field(comp, "compensation_available"), "false");
    // Repeated: the forward result, still compensated.
    EXPECT_EQ(field(step("a", R"("operation":"compensate")"), "step_result"), field(first, "step_result"));
    // Executed again after compensation: runs and is completed again.
    EXPECT_EQ(field(step("a", R"("action":{"type":"noop"})"), "step_result"), R"({"action_type":"noop","status":"ok"})");

    // A step whose action fails is still recorded: compensating it below succeeds, where an
    // unknown step would be refused.
    auto failed = step("f", R"("action":{"type":"fail"})");
    EXPECT_NE(error_of(failed).find("saga step 'f' action explicitly failed"), std::string::npos);
    auto comp_failed = step("f", R"("operation":"compensate")");
    EXPECT_EQ(field(comp_failed, "step_status"), R"("compensated")");
    // A repeated compensation returns the forward result, and that is empty because the action
    // never produced one.
    EXPECT_EQ(field(step("f", R"("operation":"compensate")"), "step_result"), "{}");
}

TEST(SagaCoordinator, RefusesBadInputsAndChangesNothing) {
    Saga s;
    // The rows also fix the order of checks. A step_complete without step_id is refused for that
    // before the unknown saga "x" is looked up, and a valid first step does not help when steps[1]
    // lacks its id. A step_id that is a number is refused at its zero-based index.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({})", "missing required input: operation"},
        {R"({"operation": "begin"})", "one of: start, step_complete, step_failed, abort, get_status"},
        {R"({"operation": "start"})", "missing required input: steps"},
        {R"({"operation": "start", "steps": []})", "non-empty array of step configurations"},
        {R"({"operation": "start", "steps": [{"step_id": "a"}, {"action": {}}]})", "steps[1].step_id"},
        {R"({"operation": "start", "steps": [{"step_id": 7}]})", "steps[0].step_id"},
        {R"({"operation": "abort"})", "missing required input: saga_id"},
        {R"({"operation": "step_complete", "saga_id": "x"})", "missing required input: step_id"},
        {R"({"operation": "get_status", "saga_id": "never-started"})", "saga 'never-started' not found"},
        {R"({"operation": "abort", "saga_id": "never-started"})", "saga 'never-started' not found"},
    };
    // Other tests fill the same table, so only the size before and after can be compared, not a
    // fixed count.
    const std::size_t before = saga_table().size();
    for (const auto& [in, expected] : cases) {
        const auto r = s.coordinator(in);
        EXPECT_NE(error_of(r).find(expected), std::string::npos) << in << " -> " << error_of(r);
    }
    EXPECT_EQ(saga_table().size(), before);
}

TEST(SagaCoordinator, CompletesAbortsAndReports) {
    Saga s;
    const std::string id = s.start(R"([{"step_id":"a"},{"step_id":"b"}])");
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(field(s.op("step_complete", id, "a"), "completed_steps"), R"(["a"])");
    // Reporting "a" twice is accepted but does not count as two steps: with "b" still open the
    // saga stays "executing", and it completes only after "b" is reported.
    EXPECT_EQ(field(s.op("step_complete", id, "a"), "status"), R"("executing")");
    auto done = s.op("step_complete", id, "b");
    EXPECT_EQ(field(done, "status"), R"("completed")");
    EXPECT_EQ(field(done, "failed_step"), "null");
    // The saga has no step "c", yet the error speaks of the status, so a finished saga is refused
    // before the step id matters.
    EXPECT_NE(error_of(s.op("step_complete", id, "c"))
                  .find(fmt::format("cannot complete step on saga '{}': status is 'completed'", id)),
              std::string::npos);
    // A failure reported on a finished saga shows it unchanged.
    EXPECT_EQ(field(s.op("step_failed", id, "a"), "status"), R"("completed")");

    const std::string other = s.start(R"([{"step_id":"a"}])");
    EXPECT_EQ(field(s.op("abort", other), "status"), R"("aborted")");
    // A second abort is an error, not a silent repeat, but the aborted saga can still be read.
    EXPECT_NE(error_of(s.op("abort", other)).find("status is 'aborted'"), std::string::npos);
    EXPECT_EQ(field(s.op("get_status", other), "status"), R"("aborted")");
}

TEST(SagaCoordinator, FailureAtStepThreeCompensatesNewestFirst) {
    Saga s;
    // The third step has no compensating action and never completes, so it must not appear among
    // the compensation results.
    const std::string id = s.start(
        R"([{"step_id":"one","compensate_action":{"type":"undo_one"}},
            {"step_id":"two","compensate_action":{"type":"undo_two"}},
            {"step_id":"three"}])");
    // Step one ran through a step node (its registered descriptor counts);
    // step two is only reported, so the coordinator registers it.
    Saga runner;
    // A separate object runs the step; the coordinator still finds it because both use the same
    // process-wide step table.
    ASSERT_TRUE(runner.step(fmt::format(
        R"({{"step_id":"one","saga_id":"{}","action":{{"type":"noop"}},"compensate_action":{{"type":"undo_one"}}}})",
        id)));
    ASSERT_TRUE(s.op("step_complete", id, "one"));
    ASSERT_TRUE(s.op("step_complete", id, "two"));
    // Steps completed in the order one, two are compensated as two, one. The saga itself still
    // reports "failed" although both compensations succeeded.
    auto failed = s.op("step_failed", id, "three");
    ASSERT_TRUE(failed) << error_of(failed);
    EXPECT_EQ(field(failed, "status"), R"("failed")");
    EXPECT_EQ(field(failed, "failed_step"), R"("three")");
    EXPECT_EQ(field(failed, "compensation_results"),
              R"([{"compensation_type":"undo_two","status":"compensated","step_id":"two"},)"
              R"({"compensation_type":"undo_one","status":"compensated","step_id":"one"}])");

    // With no completed step there is nothing to undo, so the result list is empty rather than
    // missing.
    const std::string bare = s.start(R"([{"step_id":"x"}])");
    auto none = s.op("step_failed", bare, "x");
    EXPECT_EQ(field(none, "compensation_results"), "[]");
    EXPECT_EQ(field(none, "status"), R"("failed")");
}

TEST(SagaSnapshotText, PersistErrorsAndStepStatuses) {
    EXPECT_EQ(SagaPersistError::storage("locked").to_string(), "storage error: locked");
    EXPECT_EQ(SagaPersistError::io("x").to_string(), "IO error: x");
    EXPECT_EQ(SagaPersistError::serialization("y").to_string(), "serialization error: y");

    SagaRecord r;
    r.saga_id = "s";
    r.steps = {{"a", {}, ValueMap{}}, {"b", {}, ValueMap{}}, {"c", {}, ValueMap{}}};
    // The id "zz" belongs to no step. It stays in the snapshot's completed list, hence the count
    // of 2, but changes no step's status; "c" is in neither list and so is pending.
    r.completed_steps = {"a", "zz"};
    r.failed_step = "b";
    const SagaSnapshot snap = saga_persistence_snapshot(r);
    ASSERT_EQ(snap.steps.size(), 3u);
    EXPECT_EQ(snap.steps[0].status, "completed");
    EXPECT_EQ(snap.steps[1].status, "failed");
    EXPECT_EQ(snap.steps[2].status, "pending");
    EXPECT_EQ(snap.completed_steps.size(), 2u);
    EXPECT_EQ(snap.created_at, snap.updated_at);
    EXPECT_EQ(snap.created_at.size(), 20u);
}

TEST(BoundedTables, FullTableRefusesNewKeysAndKeepsLiveRecords) {
    using Table = BoundedTable<std::string, int>;
    // Room for two records, kept for one hour once finished. The last argument decides what
    // finished means, here a negative value, so 1 and 2 are both live and can't be dropped to make
    // room.
    Table t("test table", TableLimits{2, std::chrono::hours(1)}, [](const int& v) { return v < 0; });
    ASSERT_TRUE(t.put("a", 1));
    ASSERT_TRUE(t.put("b", 2));
    auto refused = t.put("c", 3);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string().find("test table") != std::string::npos, true) << refused.error().to_string();
    EXPECT_FALSE(t.contains("c"));
    EXPECT_TRUE(t.put("a", 5));  // replacing needs no room
    EXPECT_EQ(*t.read("a", [](const int& v) { return v; }), 5);

    // Finished records expire after the retention period and make room.
    Table quick("quick", TableLimits{1, std::chrono::milliseconds(1)}, [](const int& v) { return v < 0; });
    ASSERT_TRUE(quick.put("done", 1));
    // Turning the value negative makes the record finished. Without this step it would stay live
    // and block the only slot whatever its age.
    quick.update("done", [](int& v) { v = -1; return 0; });
    // The pause outlasts the 1 ms retention, so the put of "next" can take the slot from "done".
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(quick.put("next", 1));
    EXPECT_FALSE(quick.contains("done"));
    EXPECT_FALSE(quick.put("third", 1));  // "next" is live
}

TEST(BoundedTables, StepKeysWithColonsNeverCollide) {
    Saga s;
    const std::string tag = base::Uuid::v4().to_string();
    // Joined with a plain colon, both steps would get the key "tag:x:y". Compensating a step that
    // was never run is refused, so the failure below shows that the second pair did not find the
    // first one's record.
    ASSERT_TRUE(s.step(fmt::format(R"({{"saga_id":"{}:x","step_id":"y","action":{{"type":"noop"}}}})", tag)));
    // ("tag", "x:y") is another step than ("tag:x", "y").
    EXPECT_FALSE(s.step(fmt::format(R"({{"saga_id":"{}","step_id":"x:y","operation":"compensate"}})", tag)));
}

// A store that always fails.
class FailingStore final : public SagaSnapshotStore {
public:
    boost::asio::awaitable<base::Result<base::Unit, SagaPersistError>> save(SagaSnapshot) override {
        // Counted before the failure is returned, so the tests see each attempted save.
        ++calls;
        co_return base::unexpected(SagaPersistError::storage("locked"));
    }
    int calls = 0;
};

// Puts the store into the context's extensions, wrapped in its handle; this is the way a
// coordinator gets a store to save to.
core::ExecutionContext context_with(std::shared_ptr<SagaSnapshotStore> store) {
    auto ext = std::make_shared<core::Extensions>();
    ext->set(SagaSnapshotStoreHandle{std::move(store)});
    core::ExecutionContext ctx;
    ctx.extensions = ext;
    return ctx;
}

TEST(SagaPersistence, FailingStoreLogsOneWarningAndChangesNothingElse) {
    // The test keeps its own shared pointer so that it can read the call count after handing the
    // store over.
    auto store = std::make_shared<FailingStore>();
    Saga with(context_with(store));
    Saga without;
    // The capture must begin before the saga starts, since the start already makes the first
    // failing save.
    diag::ScopedCapture capture;
    const std::string id = with.start(R"([{"step_id":"a"},{"step_id":"b"}])");
    auto r = with.op("step_complete", id, "a");
    ASSERT_TRUE(r);
    EXPECT_EQ(field(r, "status"), R"("executing")");
    // One save for the start and one for the completed step.
    EXPECT_EQ(store->calls, 2);
    // A coordinator without a store sees step "a" as completed, so the failed save did not undo
    // the change in the process-wide table.
    EXPECT_EQ(field(without.op("get_status", id), "completed_steps"), R"(["a"])");
    ASSERT_TRUE(with.op("get_status", id));
    EXPECT_EQ(store->calls, 2);  // reading saves nothing
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 2u);  // one per failed save
    EXPECT_EQ(events[1].message, "failed to persist saga state");
    EXPECT_EQ(events[1].value("saga_id"), id);
    EXPECT_EQ(events[1].value("error"), "storage error: locked");
}

class SagaSnapshotsInStores : public core::stores::testing::BackendFixture {};

TEST_P(SagaSnapshotsInStores, FailedSagaReadsBackCompensated) {
    open_database();
    // A skip or fatal failure inside open_database returns only from that function, so the test
    // has to stop itself before it uses the database.
    if (IsSkipped() || HasFatalFailure()) return;
    std::shared_ptr<core::SagaStore> saga_store;
    // SQL backends use one store class over the fixture's pool; its creation is asynchronous and
    // so is run to its end here. The other case keeps the sagas in process memory.
    if (sql()) {
        saga_store = core::stores::testing::must(
            core::stores::testing::run(core::stores::PostgresSagaStore::create(pool_)));
    } else {
        saga_store = std::make_shared<core::stores::InMemorySagaStore>();
    }
    Saga s(context_with(std::make_shared<StoreBackedSagaSnapshotStore>(saga_store, "run-7")));
    // Must be set before the first coordinator call, because that call already saves through the
    // store and its pool.
    s.shared_runtime = true;
    const std::string id = s.start(
        R"([{"step_id":"one","compensate_action":{"type":"undo"}},{"step_id":"two"},{"step_id":"three"}])");
    // Reads the saga from the store anew at each call, so the checks see what was saved by then.
    // It throws when nothing is found, as ASSERT can't be used in a lambda that returns a value;
    // GoogleTest reports the exception as a failure.
    auto stored = [&] {
        auto got = core::stores::testing::must(core::stores::testing::run(saga_store->get(id)));
        if (!got) throw std::runtime_error("saga not stored");
        return *got;
    };
    EXPECT_EQ(stored().workflow_run_id, "run-7");
    ASSERT_EQ(stored().steps.size(), 3u);
    // The compensating action is stored as JSON text, not as a structured value.
    EXPECT_EQ(stored().steps[0].compensation_action, R"({"type":"undo"})");
    ASSERT_TRUE(s.op("step_complete", id, "one"));
    ASSERT_TRUE(s.op("step_complete", id, "two"));
    EXPECT_EQ(stored().steps[1].status.kind_name(), "completed");
    // With two of three steps done the coordinator's "executing" is stored as Running.
    EXPECT_EQ(stored().status, core::SagaStatus::Running);
    ASSERT_TRUE(s.op("step_failed", id, "three"));
    const core::SagaState last = stored();
    // The stored status goes further than the coordinator's answer: the coordinator reports
    // "failed" after undoing the steps, while the store holds Compensated. Only the step that
    // broke keeps "failed".
    EXPECT_EQ(last.status, core::SagaStatus::Compensated);
    EXPECT_EQ(last.steps[0].status.kind_name(), "compensated");
    EXPECT_EQ(last.steps[1].status.kind_name(), "compensated");
    EXPECT_EQ(last.steps[2].status.kind_name(), "failed");
    // Saving the same snapshot again changes nothing.
    ASSERT_TRUE(s.op("step_failed", id, "three"));
    EXPECT_EQ(stored(), last);
}

// Each name selects a backend in the fixture and also becomes the test's suffix, so it may hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Stores, SagaSnapshotsInStores, ::testing::Values("memory", "sql_sqlite", "sql_postgres"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace vantiro::nodes::transaction
