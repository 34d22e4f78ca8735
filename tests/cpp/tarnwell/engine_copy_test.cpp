// Engine copies share the pools and the model records but not the rules or
// the background tasks; the query statistics store records and clears.
#include <gtest/gtest.h>

#include <thread>

#include "engine_support.hpp"
#include "tarnwell/stats/query_stats.hpp"

using namespace vantiro;
using namespace vantiro::tarnwell;
using namespace vantiro::tarnwell::testing;
using namespace std::chrono_literals;

namespace {

TEST(EngineCopy, SharesPoolsAndModelsNotRulesOrMonitor) {
    TempDir dir;
    auto config = test_config(*backend_url("sqlite", dir));
    config.pool_monitor_period = 20ms;
    auto engine = open_or_fail(config);
    ASSERT_TRUE(engine);
    ModelDefinition m("Item", "items");
    FieldDef id("id", FieldKind::Integer);
    id.is_primary_key = true;
    m.fields = {id, FieldDef("name", FieldKind::Text)};
    m.field_rules.push_back({"name", FieldRule{FieldRule::MinLength{2}}});
    engine->model_registry().set_policy(
        ClassificationPolicy().set("Item", "name", {DataClassification::Internal, true}));
    ASSERT_TRUE(engine->register_model(m));
    for (int i = 0; i < 100 && !engine->pool_metrics(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(engine->pool_metrics());

    auto copy = engine->copy();
    EXPECT_EQ(copy->pool(), engine->pool());
    EXPECT_EQ(copy->dialect(), engine->dialect());
    ASSERT_EQ(copy->model_registry().models().size(), 1u);
    EXPECT_EQ(copy->model_registry().models()[0], engine->model_registry().models()[0]);  // the same record
    EXPECT_EQ(copy->model_registry().policy().entries().size(), 1u);
    EXPECT_FALSE(copy->model_registry().validation().has_rules("Item"));
    EXPECT_TRUE(engine->model_registry().validation().has_rules("Item"));
    EXPECT_FALSE(copy->pool_metrics());
    // The copy's policy is its own.
    copy->model_registry().set_policy({});
    EXPECT_EQ(engine->model_registry().policy().entries().size(), 1u);
    // Both run statements on the shared pool.
    EXPECT_TRUE(run(copy->execute_raw("SELECT 1 AS one", {})));
    copy.reset();
    EXPECT_TRUE(run(engine->execute_raw("SELECT 1 AS one", {})));
    run(engine->close());
}

TEST(QueryStatsStore, RecordsSelectsAndClears) {
    QueryEngine q(10ms);
    q.record("SELECT 1", 5ms);
    q.record("SELECT 1", 15ms);  // average exactly at the threshold: not slow
    q.record("SELECT 2", 30ms);
    q.record("SELECT 3", 11ms);
    auto s = q.stats("SELECT 1");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->execution_count, 2u);
    EXPECT_EQ(s->avg_duration, 10ms);
    auto slow = q.slow_queries();
    ASSERT_EQ(slow.size(), 2u);
    EXPECT_EQ(slow[0].first, "SELECT 2");
    EXPECT_EQ(slow[1].first, "SELECT 3");
    q.clear_stats();
    EXPECT_EQ(q.size(), 0u);
    EXPECT_TRUE(q.slow_queries().empty());

    auto cache = QueryResultCache::create(60, 10000);
    EXPECT_EQ(cache.ttl, 60s);
    EXPECT_EQ(cache.max_entries, 10000u);
    EXPECT_EQ(cache.hits + cache.misses + cache.evictions, 0u);
    EXPECT_TRUE(cache.entries.empty());
}

}  // namespace
