// Cached node results: the runtime looks each node's key up before running it
// and stores the outputs after, on the in-memory store and the SQL store on
// SQLite and PostgreSQL.
#include <gtest/gtest.h>

#include "base/diag/capture.hpp"
#include "base/diag/consumer.hpp"
#include "core/runtime/runtime_support.hpp"
#include "core/stores/in_memory_idempotency_store.hpp"
#include "core/stores/sql/sql_idempotency_store.hpp"
#include "core/stores/sql/store_backends.hpp"

namespace vantiro::testing {
namespace {

using core::IdempotencyKeyStrategy;
using Kind = IdempotencyKeyStrategy::Kind;

// The tests pick out the warning by this text, so it has to follow the runtime's wording exactly.
// After a mismatch the counts would be zero, and the check that no refusal was logged would pass
// without proving anything.
constexpr std::string_view kRefused =
    "idempotency refused: this strategy shares one cache namespace across executions and no tenant is declared, so "
    "the cache cannot be shown to be tenant-scoped. The node will execute and its result will NOT be cached. Declare "
    "the tenant via RuntimeBuilder::extension(TenantId(...)) \u2014 a single-tenant deployment may use any stable "
    "value \u2014 or switch to IdempotencyKeyStrategy::ExecutionScoped.";

// Events of every thread: SQL-backed runs go on the pool's workers.
class GlobalCapture {
public:
    // consumer_ is built by its member initializer before this body runs, so it is ready to be
    // installed. The destructor clears the global consumer rather than restoring an earlier one,
    // so two of these must not overlap.
    GlobalCapture() { diag::set_global_consumer(consumer_); }
    ~GlobalCapture() { diag::set_global_consumer(nullptr); }
    std::vector<diag::CapturedEvent> with_message(std::string_view m) const { return consumer_->events_with_message(m); }

private:
    std::shared_ptr<diag::CapturingConsumer> consumer_ = std::make_shared<diag::CapturingConsumer>();
};

// input_key names the input field that FromInput takes its key from; the callers using other kinds
// leave it out.
core::RuntimeConfig strategy_config(Kind kind, std::string input_key = {}) {
    core::RuntimeConfig c;
    c.idempotency_strategy = IdempotencyKeyStrategy{kind, std::move(input_key)};
    return c;
}

// One store implementation per parameter; runs go through the SQL test
// runtime (block_on), as Python's synchronous calls do.
class RuntimeIdempotency : public core::stores::testing::BackendFixture {
protected:
    void SetUp() override {
        open_database();
        // A skip or fatal failure inside open_database only returns from that function, so SetUp
        // has to check for it before it uses the pool.
        if (IsSkipped() || HasFatalFailure()) return;
        if (!sql()) {
            store_ = std::make_shared<core::stores::InMemoryIdempotencyStore>();
            return;
        }
        // The same store class serves both SQL parameters, SQLite as well as PostgreSQL.
        store_ = core::stores::testing::must(sql::testing::run(core::stores::PostgresIdempotencyStore::create(pool_)));
    }

    // Runtimes made here share one store and one registry, so a test can fill the cache through
    // one runtime and look for hits or isolation through another. Without a tenant the extension
    // is left unset, which differs from declaring a blank one.
    std::shared_ptr<core::Runtime> runtime(core::RuntimeConfig config, std::optional<std::string> tenant) {
        auto rt = core::Runtime::create(std::move(config), registry_);
        rt->set_idempotency_store(store_);
        if (tenant) rt->set_extension(core::TenantId{*tenant});
        return rt;
    }
    core::ExecuteResult run(core::Runtime& rt, std::shared_ptr<const core::Workflow> wf, ValueMap inputs) {
        // Clearing first makes the probe describe the latest run alone. The counts in the tests
        // below are therefore per run, and an empty list means that every node was answered from
        // the cache.
        probe_->started.clear();
        return sql::testing::run(rt.execute(std::move(wf), std::move(inputs)));
    }
    // Three levels of one node each: "a" feeds "b", and the "v" of "b" arrives at "s" as "a", the
    // input that Strict declares.
    std::shared_ptr<const core::Workflow> chain() {
        core::WorkflowBuilder b;
        b.add_node("Echo", "a").add_node("Echo", "b").add_node("Strict", "s");
        b.connect("a", "v", "b", "v").connect("b", "v", "s", "a");
        return build(std::move(b), *registry_);
    }

    std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
    std::shared_ptr<core::NodeRegistry> registry_ = test_registry(probe_);
    std::shared_ptr<core::IdempotencyStore> store_;
};

TEST_P(RuntimeIdempotency, InputScopedHitsSkipTheNodesAndCountAsExecuted) {
    auto rt = runtime(strategy_config(Kind::InputScoped), "acme");
    auto wf = chain();
    auto first = run(*rt, wf, ValueMap{{"v", 7}});
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(probe_->started, (std::vector<std::string>{"a", "b", "s"}));

    // A new run with the same inputs: every node answered from the cache.
    auto second = run(*rt, wf, ValueMap{{"v", 7}});
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_TRUE(probe_->started.empty()) << probe_->started.size();
    EXPECT_NE(second->run_id, first->run_id);
    EXPECT_EQ(second->results, first->results);
    EXPECT_EQ(second->metadata.nodes_executed, 3u);
    EXPECT_EQ(second->metadata.node_durations.size(), 3u);
    // Three nodes ran and three were answered from the cache, which gives 6: metrics count a hit
    // as an executed node.
    EXPECT_EQ(rt->metrics()->nodes_executed(), 6u);

    // Other inputs are other keys; a runtime of another tenant shares nothing.
    ASSERT_TRUE(run(*rt, wf, ValueMap{{"v", 8}}));
    // Three starts in this run, not a total: run() cleared the list, so all three nodes missed the
    // cache.
    EXPECT_EQ(probe_->started.size(), 3u);
    auto other = runtime(strategy_config(Kind::InputScoped), "globex");
    ASSERT_TRUE(run(*other, wf, ValueMap{{"v", 7}}));
    EXPECT_EQ(probe_->started.size(), 3u);

    // The cache comes before the strict input check: a node that the check
    // would refuse is answered by its cached result.
    core::WorkflowBuilder strict;
    // "zzz" is neither declared by Strict nor connected, so a runtime with the default input check
    // would refuse this node.
    strict.add_node("Echo", "src").add_node("Strict", "s", ValueMap{{"zzz", 1}}).connect("src", "a", "s", "a");
    auto strict_wf = build(std::move(strict), *registry_);
    auto lenient_config = strategy_config(Kind::InputScoped);
    // The check is turned off only to get a result into the cache. The entry is then found by rt,
    // which still checks, because both runtimes use the same tenant, strategy and store.
    lenient_config.reject_unknown_inputs = false;
    ASSERT_TRUE(run(*runtime(lenient_config, "acme"), strict_wf, ValueMap{{"a", 1}}));
    auto cached = run(*rt, strict_wf, ValueMap{{"a", 1}});
    ASSERT_TRUE(cached) << cached.error().to_string();
    EXPECT_TRUE(probe_->started.empty());
}

TEST_P(RuntimeIdempotency, KeysThatAreNotDerived) {
    GlobalCapture capture;
    auto wf = chain();
    // Execution-scoped keys hold the run id: a second run never hits.
    auto scoped = runtime(strategy_config(Kind::ExecutionScoped), std::nullopt);
    ASSERT_TRUE(run(*scoped, wf, ValueMap{{"v", 1}}));
    ASSERT_TRUE(run(*scoped, wf, ValueMap{{"v", 1}}));
    // This is the second run alone: all three nodes ran again although the inputs were the same.
    EXPECT_EQ(probe_->started.size(), 3u);
    EXPECT_TRUE(capture.with_message(kRefused).empty());

    // Tenant-bound strategies without a tenant: refused with a warning per
    // node, and the nodes run uncached.
    for (auto config : {strategy_config(Kind::InputScoped), strategy_config(Kind::FromInput, "v")}) {
        auto refused = runtime(config, std::nullopt);
        ASSERT_TRUE(run(*refused, wf, ValueMap{{"v", 2}}));
        ASSERT_TRUE(run(*refused, wf, ValueMap{{"v", 2}}));
        EXPECT_EQ(probe_->started.size(), 3u);
    }
    const auto warnings = capture.with_message(kRefused);
    // Two strategies, two runs each and three nodes per run give 2 * 2 * 3 = 12 warnings. The
    // input_scoped ones come first because that strategy is first in the loop.
    ASSERT_EQ(warnings.size(), 12u);
    EXPECT_EQ(warnings[0].level, diag::Level::Warn);
    EXPECT_EQ(warnings[0].field_names(), (std::vector<std::string>{"run_id", "node_id", "strategy"}));
    EXPECT_EQ(warnings[0].value("strategy"), "input_scoped");
    EXPECT_EQ(warnings.back().value("strategy"), "from_input");

    // A blank tenant is no tenant.
    auto blank = runtime(strategy_config(Kind::InputScoped), " \t");
    ASSERT_TRUE(run(*blank, wf, ValueMap{{"v", 2}}));
    // One more run of three nodes brings the total from 12 to 15, so the blank tenant was refused
    // for each node.
    EXPECT_EQ(capture.with_message(kRefused).size(), 15u);

    // Exempt types: no key and no refusal; the others are cached.
    auto exempt_config = strategy_config(Kind::InputScoped);
    exempt_config.idempotency_exempt_types = {"Strict"};
    auto exempt = runtime(exempt_config, "acme");
    ASSERT_TRUE(run(*exempt, wf, ValueMap{{"v", 3}}));
    ASSERT_TRUE(run(*exempt, wf, ValueMap{{"v", 3}}));
    // In the second run "a" and "b" come from the cache, and only the exempt "s" runs again.
    EXPECT_EQ(probe_->started, std::vector<std::string>{"s"});

    // From an input field: inputs that lack it give no key (and no
    // warning); the key follows the field's value alone.
    core::WorkflowBuilder one;
    one.add_node("Echo", "a");
    auto single = build(std::move(one), *registry_);
    auto custom = runtime(strategy_config(Kind::FromInput, "order"), "acme");
    ASSERT_TRUE(run(*custom, single, ValueMap{{"v", 4}}));
    ASSERT_TRUE(run(*custom, single, ValueMap{{"v", 4}}));
    // The second run started the node again, so the missing "order" field left it without a key
    // even though the inputs were identical.
    EXPECT_EQ(probe_->started.size(), 1u);
    auto keyed = run(*custom, single, ValueMap{{"v", 4}, {"order", "o-1"}});
    ASSERT_TRUE(keyed);
    // "v" changes from 4 to 5 but "order" stays "o-1", so the key is the same and the result
    // stored for 4 comes back. Inputs outside the chosen field do not protect against a stale hit.
    auto again = run(*custom, single, ValueMap{{"v", 5}, {"order", "o-1"}});
    ASSERT_TRUE(again);
    EXPECT_TRUE(probe_->started.empty());
    EXPECT_EQ(again->results, keyed->results);
    // Still 15: with a tenant declared, neither the exempt type nor the missing field counts as a
    // refusal.
    EXPECT_EQ(capture.with_message(kRefused).size(), 15u);
}

TEST_P(RuntimeIdempotency, FailedNodesAreNotCached) {
    auto rt = runtime(strategy_config(Kind::InputScoped), "acme");
    core::WorkflowBuilder b;
    b.add_node("Echo", "bad", mode("fail"));
    auto wf = build(std::move(b), *registry_);
    EXPECT_FALSE(run(*rt, wf, {}));
    EXPECT_FALSE(run(*rt, wf, {}));
    // The probe was cleared before the second run, so "bad" in the list means the node ran again
    // instead of having its failure replayed.
    EXPECT_EQ(probe_->started, std::vector<std::string>{"bad"});
}

// Runs the three TEST_P cases above once for each store, nine tests in all.
INSTANTIATE_TEST_SUITE_P(Stores, RuntimeIdempotency, ::testing::Values("memory", "sql_sqlite", "sql_postgres"));

// Keeps the node records in the order they arrive, under a mutex since nodes may append from
// different threads. Workflow records are accepted and dropped.
struct RecordingHistory final : core::HistoryStore {
    std::mutex mutex;
    std::vector<std::pair<std::string, core::ExecutionStatus>> nodes;  // node id, status
    core::StoreOp<base::Unit, core::DurabilityError> record(core::WorkflowHistoryRecord) override {
        co_return base::Unit{};
    }
    core::StoreOp<base::Unit, core::DurabilityError> append_node(std::string, core::NodeHistoryRecord r) override {
        std::lock_guard lock(mutex);
        nodes.emplace_back(r.node_id, r.status);
        co_return base::Unit{};
    }
};

// The same one-node workflow runs twice with a checkpoint per node, so the second run is a hit and
// whatever it adds to the stores comes from the hit alone.
TEST(RuntimeIdempotencyBookkeeping, AHitLeavesTheStartRecordAloneAndWritesNoCheckpoint) {
    auto config = strategy_config(Kind::InputScoped);
    config.checkpoint_policy = core::CheckpointPolicy::PerNode;
    Fixture f(config);
    auto history = std::make_shared<RecordingHistory>();
    auto checkpoints = std::make_shared<CountingCheckpointStore>();
    f.runtime->set_idempotency_store(std::make_shared<core::stores::InMemoryIdempotencyStore>());
    f.runtime->set_history_store(history);
    f.runtime->set_checkpoint_store(checkpoints);
    f.runtime->set_extension(core::TenantId{"acme"});
    auto wf = single_level(*f.registry, 1, {});
    ASSERT_TRUE(f.run(wf));
    EXPECT_EQ(checkpoints->saved.size(), 1u);
    ASSERT_TRUE(f.run(wf));
    // This probe is not cleared between the runs, so one start in total means the second run did
    // not execute the node.
    EXPECT_EQ(f.probe->started.size(), 1u);
    EXPECT_EQ(checkpoints->saved.size(), 1u);
    using S = core::ExecutionStatus;
    // The first run appends Running and Completed, the second only Running: the start is recorded
    // before the cached result is found, and a hit adds no completion record.
    EXPECT_EQ(history->nodes, (std::vector<std::pair<std::string, S>>{{"n0", S::Running}, {"n0", S::Completed},
                                                                      {"n0", S::Running}}));
}

// A store that fails every operation, and keeps what it was asked to store.
struct BrokenIdempotencyStore final : core::IdempotencyStore {
    // Atomic because nodes of one level may look up their keys at the same time; puts is guarded
    // by the mutex for the same reason.
    std::atomic<int> gets{0};
    std::mutex mutex;
    std::vector<std::tuple<std::string, std::string, std::uint64_t>> puts;  // node id, workflow hash, ttl
    core::StoreOp<std::optional<ValueMap>, core::IdempotencyError> get(std::string) override {
        ++gets;
        co_return base::unexpected(core::IdempotencyError::storage("disk gone"));
    }
    // Notes the node id, hash and ttl before failing, so the test can see what the runtime
    // offered. The inner block releases the lock before the coroutine returns its error.
    core::StoreOp<base::Unit, core::IdempotencyError> put(std::string, std::string node_id, std::string hash, ValueMap,
                                                          std::uint64_t ttl) override {
        {
            std::lock_guard lock(mutex);
            puts.emplace_back(std::move(node_id), std::move(hash), ttl);
        }
        co_return base::unexpected(core::IdempotencyError::storage("disk gone"));
    }
    // The one operation that succeeds, reporting that nothing was purged.
    core::StoreOp<std::uint64_t, core::IdempotencyError> purge_expired() override { co_return std::uint64_t{0}; }
};

TEST(RuntimeIdempotencyStoreFaults, LookupFailureIsAMissAndWriteFailureIsLogged) {
    GlobalCapture capture;
    Fixture f(strategy_config(Kind::InputScoped));
    auto store = std::make_shared<BrokenIdempotencyStore>();
    f.runtime->set_idempotency_store(store);
    f.runtime->set_extension(core::TenantId{"acme"});
    // Two nodes in one level, so each count below should be two: one lookup, one execution, one
    // attempted write and one warning per node.
    auto r = f.run(single_level(*f.registry, 2, {}));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(f.probe->started.size(), 2u);
    EXPECT_EQ(r->metadata.nodes_executed, 2u);
    EXPECT_EQ(store->gets.load(), 2);
    // Each result is offered for one day under the node's id and the workflow's hash.
    ASSERT_EQ(store->puts.size(), 2u);
    for (const auto& [node_id, hash, ttl] : store->puts) {
        EXPECT_TRUE(node_id == "n0" || node_id == "n1") << node_id;
        EXPECT_FALSE(hash.empty());
        // One day in seconds: 24 * 60 * 60 = 86400.
        EXPECT_EQ(ttl, 86400u);
    }
    const auto warnings = capture.with_message("failed to store idempotency result (best-effort, continuing)");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].level, diag::Level::Warn);
    EXPECT_EQ(warnings[0].field_names(), (std::vector<std::string>{"run_id", "node_id", "idempotency_key", "error"}));
    // The key starts with the strategy and then the tenant, which keeps entries of different
    // tenants apart in a shared store. The rest of the key is left unchecked.
    EXPECT_TRUE(warnings[0].value("idempotency_key")->starts_with("input:acme/")) << *warnings[0].value("idempotency_key");
    // The store's own message must survive inside the logged error, since the run itself succeeds
    // and does not report it.
    EXPECT_NE(warnings[0].value("error")->find("disk gone"), std::string::npos);
}

}  // namespace
}  // namespace vantiro::testing
