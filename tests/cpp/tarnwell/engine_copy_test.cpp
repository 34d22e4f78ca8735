// Engine copies share the pools and the model records but not the rules or
// the background tasks; the query statistics store records and clears; write
// events reach the bus when one is attached.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "core/events/in_memory_event_bus.hpp"
#include "engine_support.hpp"
#include "tarnwell/events/write_events.hpp"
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

namespace {

TEST(WriteEvents, PublishedBestEffort) {
    auto bus = core::InMemoryEventBus::create();
    std::mutex mutex;
    std::vector<core::DomainEvent> seen;
    auto handler = std::make_shared<const core::EventHandler>([&](core::DomainEvent e) -> boost::asio::awaitable<void> {
        std::lock_guard lock(mutex);
        seen.push_back(std::move(e));
        co_return;
    });
    ASSERT_TRUE(bus->subscribe_now("User", handler));
    base::json::JsonValue::Object payload;
    payload.emplace_back("model", base::json::JsonValue::string("User"));
    auto publish = [&](std::shared_ptr<core::DomainEventBus> b) {
        run(publish_write_event(std::move(b), "User", "create", base::json::JsonValue::object(payload)));
    };
    publish(nullptr);  // no bus: nothing at all
    publish(bus);
    publish(bus);
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard lock(mutex);
            if (seen.size() == 2) break;
        }
        std::this_thread::sleep_for(5ms);
    }
    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].event_type, "tarnwell.User.create");
    EXPECT_EQ(seen[0].topic, "User");
    EXPECT_EQ(seen[0].actor, "tarnwell");
    EXPECT_EQ(seen[0].correlation_id, seen[0].id);
    EXPECT_FALSE(seen[0].causation_id);
    EXPECT_NE(seen[0].id, seen[1].id);
}

TEST(WriteEvents, AFailedPublishIsOneWarning) {
    GlobalCapture capture;
    auto bus = core::InMemoryEventBus::create();
    bus->shutdown_now();
    run(publish_write_event(bus, "User", "delete", base::json::JsonValue::object({})));
    auto warned = [&] {
        std::size_t n = 0;
        for (const auto& e : capture.events())
            if (e.message.rfind("failed to publish tarnwell write event: ", 0) == 0) ++n;
        return n;
    };
    for (int i = 0; i < 400 && warned() == 0; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(warned(), 1u);
}

}  // namespace
