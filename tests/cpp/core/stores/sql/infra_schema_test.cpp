#include "core/stores/sql/infra_schema.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "core/stores/sql/sql_checkpoint_store.hpp"
#include "store_backends.hpp"

namespace vantiro::core::stores {
namespace {

using testing::raw;
using testing::run;
using testing::ScratchDatabase;

class InfraSchema : public ::testing::TestWithParam<const char*> {};

TEST_P(InfraSchema, RunningTwiceLeavesOneVersionRow) {
    ScratchDatabase db(GetParam());
    VANTIRO_REQUIRE_DATABASE(db);
    auto pool = db.pool();
    ASSERT_TRUE(run(ensure_postgres_infra_schema(pool)));
    const auto first = raw(pool, sql::Query("SELECT applied_at FROM _vantiro_infra_version"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a second run would write a later time
    ASSERT_TRUE(run(ensure_postgres_infra_schema(pool)));
    auto rows = raw(pool, sql::Query("SELECT version, description, applied_at FROM _vantiro_infra_version"));
    ASSERT_EQ(rows.rows.size(), 1u);
    EXPECT_EQ(*rows.rows[0].get<std::int64_t>("version"), 1);
    EXPECT_EQ(*rows.rows[0].get<std::string>("description"), "initial schema");
    EXPECT_EQ(*rows.rows[0].get<std::string>("applied_at"), *first.rows.at(0).get<std::string>("applied_at"));
    for (const char* table : {"_vantiro_checkpoints", "_vantiro_executions", "_vantiro_dlq", "_vantiro_signatures",
                              "_vantiro_sagas", "_vantiro_workflow_history", "_vantiro_workflow_node_history"}) {
        EXPECT_TRUE(run(pool->execute(sql::Query(fmt::format("SELECT COUNT(*) FROM {}", table))))) << table;
    }
}

TEST_P(InfraSchema, ATableOfAnotherShapeIsLeftAlone) {
    ScratchDatabase db(GetParam());
    VANTIRO_REQUIRE_DATABASE(db);
    auto pool = db.pool();
    // The indexed columns exist; the others do not.
    raw(pool, sql::Query("CREATE TABLE _vantiro_checkpoints (checkpoint_id TEXT PRIMARY KEY, run_id TEXT, created_at TEXT)"));
    auto store = run(PostgresCheckpointStore::create(pool));
    ASSERT_TRUE(store) << store.error().to_string();
    WorkflowCheckpoint cp;
    cp.checkpoint_id = "x";
    auto saved = run((*store)->save(cp));
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().to_string().starts_with("storage error: save failed: error returned from database: "))
        << saved.error().to_string();
}

INSTANTIATE_TEST_SUITE_P(Backends, InfraSchema, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return std::string(info.param); });

TEST(InfraSchemaPostgres, TwoWorkersOnAnEmptyDatabaseBothSucceed) {
    for (int round = 0; round < 3; ++round) {
        ScratchDatabase db("postgres");
        VANTIRO_REQUIRE_DATABASE(db);
        // Separate pools: separate sessions racing on the same catalog.
        std::vector<DurabilityPool> pools{db.pool(), db.pool()};
        std::barrier start(2);
        std::vector<std::string> errors(2);
        std::vector<std::thread> workers;
        for (int w = 0; w < 2; ++w) {
            workers.emplace_back([&, w] {
                start.arrive_and_wait();
                auto r = run(ensure_postgres_infra_schema(pools[w]));
                if (!r) errors[w] = r.error();
            });
        }
        for (auto& t : workers) t.join();
        EXPECT_EQ(errors, (std::vector<std::string>{"", ""}));
        auto rows = raw(pools[0], sql::Query("SELECT COUNT(*) AS c FROM _vantiro_infra_version"));
        EXPECT_EQ(*rows.rows.at(0).get<std::int64_t>("c"), 1);
    }
}

TEST(DurabilityPool, ConnectionErrorsNeverShowCredentials) {
    auto scheme = run(connect_durability_pool("mysql://admin:hunter2@db.example.com:3306/app?ssl=true"));
    ASSERT_FALSE(scheme);
    EXPECT_EQ(scheme.error(),
              "error with configuration: unsupported database URL mysql://***@db.example.com:3306/app: expected "
              "postgres://, postgresql:// or sqlite:");
    auto refused = run(connect_durability_pool("postgres://admin:hunter2@127.0.0.1:1/app"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("error communicating with database: ")) << refused.error();
    EXPECT_EQ(refused.error().find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace vantiro::core::stores
