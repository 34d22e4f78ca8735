// The SagaStore contract on every implementation: in memory and the SQL
// store on SQLite and on PostgreSQL.
#include <gtest/gtest.h>

#include <cstdlib>

#include <sys/wait.h>
#include <unistd.h>

#include "core/stores/in_memory_saga_store.hpp"
#include "core/stores/sql/sql_saga_store.hpp"
#include "store_backends.hpp"

namespace vantiro::core::stores {
namespace {

using testing::must;
using testing::raw;
using testing::run;

SagaDefinition order_saga(std::string id, std::vector<std::optional<std::string>> actions) {
    SagaDefinition def{std::move(id), "run-1", {}};
    for (std::size_t i = 0; i < actions.size(); ++i) def.steps.push_back({fmt::format("step{}", i), actions[i]});
    return def;
}

class SagaContract : public testing::BackendFixture {
protected:
    void SetUp() override {
        open_database();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!sql()) {
            store_ = std::make_shared<InMemorySagaStore>();
            return;
        }
        auto store = must(run(PostgresSagaStore::create(pool_)));
        EXPECT_EQ(store->is_postgres(), kind_ == "sql_postgres");
        store_ = store;
    }
    SagaState saga(const std::string& id) {
        auto s = must(run(store_->get(id)));
        if (!s) throw std::runtime_error("saga missing: " + id);
        return *s;
    }
    SagaStatus status(const std::string& id) { return saga(id).status; }
    std::vector<std::uint64_t> to_compensate(const std::string& id) {
        std::vector<std::uint64_t> out;
        for (const auto& [index, step] : must(run(store_->steps_to_compensate(id)))) out.push_back(index);
        return out;
    }

    std::shared_ptr<SagaStore> store_;
};

TEST_P(SagaContract, CreateAndGet) {
    EXPECT_EQ(must(run(store_->get("nope"))), std::nullopt);
    must(run(store_->create(order_saga("s1", {"refund", std::nullopt}))));
    const SagaState s = saga("s1");
    EXPECT_EQ(s.workflow_run_id, "run-1");
    EXPECT_EQ(s.status, SagaStatus::Running);
    EXPECT_EQ(s.created_at, s.updated_at);
    EXPECT_EQ(s.created_at.size(), 20u);
    ASSERT_EQ(s.steps.size(), 2u);
    EXPECT_EQ(s.steps[0], (SagaStepState{"step0", "refund", SagaStepStatus::pending()}));
    EXPECT_EQ(s.steps[1].compensation_action, std::nullopt);
    if (sql()) {
        auto row = raw(pool_, sql::Query("SELECT steps FROM _vantiro_sagas WHERE saga_id = 's1'"));
        EXPECT_NE(row.rows.at(0).get<std::string>("steps")->find("\"compensation_action\":null"), std::string::npos);
    }
}

// One table of transitions: the operation, then the saga's status and the
// positions still to compensate after it.
TEST_P(SagaContract, TransitionTable) {
    must(run(store_->create(order_saga("t", {"undo0", std::nullopt, "undo2"}))));
    enum Op { Complete, Fail, Compensate, MarkCompensated };
    struct Row {
        Op op;
        std::uint64_t index;
        SagaStatus memory, sql;
        std::vector<std::uint64_t> compensate;
    };
    const Row table[] = {
        {Complete, 0, SagaStatus::Running, SagaStatus::Running, {0}},
        {Complete, 1, SagaStatus::Running, SagaStatus::Running, {0}},
        {Fail, 2, SagaStatus::Failed, SagaStatus::Failed, {0}},
        // A completed step after a failure: the SQL store reopens the saga.
        {Complete, 1, SagaStatus::Failed, SagaStatus::Running, {0}},
        {Complete, 2, SagaStatus::Completed, SagaStatus::Completed, {2, 0}},
        {Fail, 1, SagaStatus::Failed, SagaStatus::Failed, {2, 0}},
        {Compensate, 2, SagaStatus::Failed, SagaStatus::Failed, {0}},
        {Compensate, 0, SagaStatus::Failed, SagaStatus::Failed, {}},
        {MarkCompensated, 0, SagaStatus::Compensated, SagaStatus::Compensated, {}},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(fmt::format("op {} index {}", static_cast<int>(row.op), row.index));
        switch (row.op) {
            case Complete: must(run(store_->step_completed("t", row.index))); break;
            case Fail: must(run(store_->step_failed("t", row.index, "out of stock"))); break;
            case Compensate: must(run(store_->step_compensated("t", row.index))); break;
            case MarkCompensated: must(run(store_->mark_compensated("t"))); break;
        }
        EXPECT_EQ(status("t"), sql() ? row.sql : row.memory);
        EXPECT_EQ(to_compensate("t"), row.compensate);
    }
    const SagaState s = saga("t");
    EXPECT_EQ(s.steps[1].status, SagaStepStatus::failed("out of stock"));
    EXPECT_EQ(s.steps[0].status, SagaStepStatus::compensated());
    EXPECT_GE(s.updated_at, s.created_at);
}

TEST_P(SagaContract, BoundsAndUnknownSagas) {
    must(run(store_->create(order_saga("two", {"a", "b"}))));
    must(run(store_->create(order_saga("empty", {}))));
    must(run(store_->step_completed("two", 0)));
    const SagaState before = saga("two");
    for (int op = 0; op < 3; ++op) {
        auto call = [&](const std::string& id, std::uint64_t i) {
            return op == 0 ? run(store_->step_completed(id, i))
                   : op == 1 ? run(store_->step_failed(id, i, "x"))
                             : run(store_->step_compensated(id, i));
        };
        auto r = call("two", 2);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "step index 2 out of bounds for saga two (has 2 steps)");
        r = call("empty", 0);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), SagaStoreError::step_out_of_bounds("empty", 0, 0));
        r = call("ghost", 0);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "saga not found: ghost");
    }
    EXPECT_EQ(saga("two"), before);
    EXPECT_EQ(saga("empty").status, SagaStatus::Running);
    EXPECT_TRUE(must(run(store_->steps_to_compensate("empty"))).empty());
    EXPECT_EQ(run(store_->steps_to_compensate("ghost")).error(), SagaStoreError::not_found("ghost"));
    EXPECT_EQ(run(store_->mark_compensated("ghost")).error(), SagaStoreError::not_found("ghost"));
    must(run(store_->mark_compensated("empty")));
    EXPECT_EQ(status("empty"), SagaStatus::Compensated);
}

TEST_P(SagaContract, RecreateAndListActive) {
    must(run(store_->create(order_saga("run", {"a"}))));
    must(run(store_->create(order_saga("fail", {"a"}))));
    must(run(store_->create(order_saga("done", {"a"}))));
    must(run(store_->create(order_saga("comp", {"a"}))));
    must(run(store_->step_failed("fail", 0, "e")));
    must(run(store_->step_completed("done", 0)));
    must(run(store_->mark_compensated("comp")));
    std::vector<std::string> ids;
    for (const auto& s : must(run(store_->list_active()))) ids.push_back(s.saga_id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"fail", "run"}));

    // A second create restarts the saga; PostgreSQL keeps the stored run id.
    SagaDefinition again = order_saga("done", {"x", "y"});
    again.workflow_run_id = "run-2";
    must(run(store_->create(again)));
    const SagaState s = saga("done");
    EXPECT_EQ(s.status, SagaStatus::Running);
    EXPECT_EQ(s.steps.size(), 2u);
    EXPECT_EQ(s.steps[1].status, SagaStepStatus::pending());
    EXPECT_EQ(s.workflow_run_id, kind_ == "sql_postgres" ? "run-1" : "run-2");
}

TEST_P(SagaContract, UnreadableStepsAreASerializationError) {
    if (!sql()) GTEST_SKIP() << "rows cannot be planted in memory";
    raw(pool_, sql::Query("INSERT INTO _vantiro_sagas (saga_id, workflow_run_id, status, steps, created_at, "
                          "updated_at) VALUES ('bad', 'r', 'running', '{\"x\":1}', 'a', 'a')"));
    EXPECT_EQ(run(store_->get("bad")).error().kind(), SagaStoreError::Kind::Serialization);
    EXPECT_EQ(run(store_->step_completed("bad", 0)).error().kind(), SagaStoreError::Kind::Serialization);
    EXPECT_EQ(run(store_->list_active()).error().kind(), SagaStoreError::Kind::Serialization);
}

INSTANTIATE_TEST_SUITE_P(Stores, SagaContract, ::testing::Values("memory", "sql_sqlite", "sql_postgres"),
                         [](const auto& info) { return std::string(info.param); });

// Two processes each complete half of one saga's steps at the same time:
// every transition must land. The processes are this test program run again
// with the worker test below selected.
class SagaAcrossProcesses : public testing::BackendFixture {};

constexpr std::uint64_t kSharedSteps = 200;

TEST_P(SagaAcrossProcesses, ConcurrentTransitionsLoseNothing) {
    open_database();
    if (IsSkipped() || HasFatalFailure()) return;
    auto store = must(run(PostgresSagaStore::create(pool_)));
    must(run(store->create(order_saga("shared", std::vector<std::optional<std::string>>(kSharedSteps, "undo")))));
    std::vector<pid_t> children;
    for (int parity = 0; parity < 2; ++parity) {
        const std::string url_env = "VANTIRO_SAGA_WORKER_URL=" + db_->url();
        const std::string parity_env = fmt::format("VANTIRO_SAGA_WORKER_PARITY={}", parity);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            char* const argv[] = {const_cast<char*>("test_core_stores"),
                                  const_cast<char*>("--gtest_filter=SagaWorker.DISABLED_CompleteHalf"),
                                  const_cast<char*>("--gtest_also_run_disabled_tests"), nullptr};
            char* const envp[] = {const_cast<char*>(url_env.c_str()), const_cast<char*>(parity_env.c_str()), nullptr};
            ::execve("/proc/self/exe", argv, envp);
            ::_exit(127);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "worker status " << status;
    }
    const auto saga = must(run(store->get("shared")));
    ASSERT_TRUE(saga);
    std::size_t completed = 0;
    for (const auto& step : saga->steps) completed += step.status == SagaStepStatus::completed();
    EXPECT_EQ(completed, kSharedSteps);
    EXPECT_EQ(saga->status, SagaStatus::Completed);
}

// One worker of the test above: completes every other step of the saga.
TEST(SagaWorker, DISABLED_CompleteHalf) {
    const char* url = std::getenv("VANTIRO_SAGA_WORKER_URL");
    const char* parity = std::getenv("VANTIRO_SAGA_WORKER_PARITY");
    ASSERT_TRUE(url && parity);
    auto pool = run(connect_durability_pool(url));
    ASSERT_TRUE(pool) << pool.error();
    auto store = must(run(PostgresSagaStore::create(*pool)));
    for (std::uint64_t i = std::strtoull(parity, nullptr, 10); i < kSharedSteps; i += 2) {
        must(run(store->step_completed("shared", i)));
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, SagaAcrossProcesses, ::testing::Values("sql_sqlite", "sql_postgres"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace vantiro::core::stores
