// The in-process bus, the delivery guard and the lifecycle bridge.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <stdexcept>

#include "base/async/block_on.hpp"
#include "base/async/runtime.hpp"
#include "core/events/event_bridge.hpp"
#include "core/events/in_memory_event_bus.hpp"
#include "events_support.hpp"

namespace {

using namespace vantiro;
using namespace std::chrono_literals;
using core::DomainEvent;
using core::EventBusError;
namespace asio = boost::asio;
namespace json = base::json;

// Collects delivered events under a mutex, as handlers run on runtime workers. Its handlers keep a
// plain pointer to it, so it must outlive the deliveries, and tests settle the bus before they
// read the list directly.
struct Recorder {
    std::mutex mutex;
    std::vector<DomainEvent> seen;
    std::size_t size() {
        std::lock_guard lock(mutex);
        return seen.size();
    }
    std::shared_ptr<const core::EventHandler> handler(bool throw_on_first = false) {
        // The flag sits behind a shared pointer because the handler outlives this call and copies
        // of it must share one flag.
        auto first = std::make_shared<std::atomic<bool>>(throw_on_first);
        return std::make_shared<const core::EventHandler>([this, first](DomainEvent e) -> asio::awaitable<void> {
            // The exchange reads and clears the flag in one step, so exactly one delivery throws
            // even if two run at once. With throw_on_first false it never throws.
            if (first->exchange(false)) throw std::runtime_error("handler broke");
            // The coroutine does not suspend while it holds the lock, so the same thread locks and
            // unlocks.
            std::lock_guard lock(mutex);
            seen.push_back(std::move(e));
            co_return;
        });
    }
};

struct BusFixture : ::testing::Test {
    std::shared_ptr<async::Runtime> runtime = *async::Runtime::create({async::RuntimeFlavor::MultiThread, 2});
    std::shared_ptr<core::InMemoryEventBus> bus = core::InMemoryEventBus::create();
    diag::CapturingConsumer& capture = vantiro::testing::global_capture();

    BusFixture() { capture.clear(); }
    ~BusFixture() override { runtime->shutdown(); }

    // Dereferences the result unchecked, so the topic must be one that DomainEvent::create
    // accepts.
    DomainEvent event(std::string topic) {
        return *DomainEvent::create("t", std::move(topic), "a", json::JsonValue::object({}));
    }
    base::Result<base::Unit, EventBusError> publish(DomainEvent e) {
        return async::block_on(*runtime, bus->publish(std::move(e)));
    }
    // A refused subscription fails the expectation and is then dereferenced all the same, so tests
    // that expect a refusal call the bus directly.
    base::Uuid subscribe(std::string topic, std::shared_ptr<const core::EventHandler> h) {
        auto id = async::block_on(*runtime, bus->subscribe(std::move(topic), std::move(h)));
        EXPECT_TRUE(id);
        return *id;
    }
    // Publishing returns before the handlers have run. Call this before looking at what was
    // received, or the check races with the delivery.
    void settle() { EXPECT_TRUE(bus->in_flight()->wait_idle(10s)); }
};

TEST_F(BusFixture, DeliversOnlyOnTheExactTopicOncePerSubscription) {
    Recorder r;
    auto h = r.handler();
    subscribe("orders", h);
    // The same handler is registered twice on purpose: the bus counts subscriptions and not
    // distinct handlers, so one event arrives twice.
    subscribe("orders", h);
    EXPECT_EQ(bus->subscription_count(), 2u);
    // These differ from the subscribed topic by case, suffix or a trailing space. Publishing them
    // succeeds although nobody listens, and a loose match would push the count past two.
    for (const char* topic : {"Orders", "orders.created", "orders ", "other"}) ASSERT_TRUE(publish(event(topic)));
    const DomainEvent e = event("orders");
    ASSERT_TRUE(publish(e));
    settle();
    ASSERT_EQ(r.size(), 2u);
    // The whole event is compared, so both deliveries must carry the published event unchanged, id
    // included.
    EXPECT_EQ(r.seen[0], e);
    EXPECT_EQ(r.seen[1], e);
}

TEST_F(BusFixture, AFailingHandlerLosesOnlyItsDeliveryAndIsLogged) {
    Recorder r;
    subscribe("orders", r.handler(/*throw_on_first=*/true));
    const DomainEvent first = event("orders");
    ASSERT_TRUE(publish(first));
    settle();
    // The count must fall to zero after a throw as well, or a wait for idle would hang on a failed
    // delivery.
    EXPECT_EQ(bus->in_flight()->count(), 0u);
    auto errors = capture.events_with_message("event handler panicked; this subscriber did not receive the event");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].target, "vantiro_core::event_bus");
    EXPECT_EQ(errors[0].value("topic"), "orders");
    EXPECT_EQ(errors[0].value("event_id"), first.id.to_string());
    // The handler throws only once, so this second event shows that the subscription survived. One
    // event is then recorded and the number of logged errors stays at one.
    ASSERT_TRUE(publish(event("orders")));
    settle();
    EXPECT_EQ(r.size(), 1u);
    EXPECT_EQ(capture.events_with_message("event handler panicked; this subscriber did not receive the event").size(),
              1u);
}

TEST_F(BusFixture, PublishDoesNotWaitForASlowHandler) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> finished{false};
    subscribe("slow", std::make_shared<const core::EventHandler>([&](DomainEvent) -> asio::awaitable<void> {
                  // This blocks the worker thread and does not merely suspend the coroutine. The
                  // runtime has two workers, so the other one can still carry out the publish.
                  released.wait();
                  finished = true;
                  co_return;
              }));
    ASSERT_TRUE(publish(event("slow")));
    // The handler cannot finish before the promise is set, so exactly one delivery is in flight
    // here, whether or not it has started.
    EXPECT_EQ(bus->in_flight()->count(), 1u);
    release.set_value();
    settle();
    EXPECT_TRUE(finished);
}

TEST_F(BusFixture, UnsubscribeAndShutdown) {
    Recorder r;
    const base::Uuid id = subscribe("t", r.handler());
    ASSERT_TRUE(async::block_on(*runtime, bus->unsubscribe(id)));
    // A second removal of the same id is an error that names the id, not a silent success.
    auto again = async::block_on(*runtime, bus->unsubscribe(id));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "subscription not found: " + id.to_string());
    // Leaves a live subscription behind, so the zero count below comes from the shutdown and not
    // from the earlier unsubscribe.
    subscribe("t", r.handler());
    ASSERT_TRUE(async::block_on(*runtime, bus->shutdown()));
    EXPECT_TRUE(bus->is_shutdown());
    EXPECT_EQ(bus->subscription_count(), 0u);
    EXPECT_EQ(publish(event("t")).error().to_string(), "bus shutdown");
    EXPECT_EQ(async::block_on(*runtime, bus->subscribe("t", r.handler())).error().to_string(), "bus shutdown");
    // Unlike publish and subscribe, a repeated shutdown succeeds.
    EXPECT_TRUE(async::block_on(*runtime, bus->shutdown()));
}

// --- lifecycle conversion ----------------------------------------------------------

std::string payload_text(const DomainEvent& e) {
    std::string out;
    json::write_json_value(out, e.payload);
    return out;
}

// Durations are cut down to whole milliseconds, not rounded: 1999999999ns gives 1999 and 999999ns
// gives 0. The payloads are compared as text, so the order of the keys counts too.
TEST(LifecycleEvents, ConvertByTheTable) {
    struct Case {
        core::ExecutionEvent event;
        const char* name;
        const char* payload;
    } cases[] = {
        {core::WorkflowStartedEvent{"run-1", 5}, "workflow.started", R"({"node_count":5,"run_id":"run-1"})"},
        {core::NodeStartedEvent{"n", "Echo"}, "node.started", R"({"node_id":"n","type_name":"Echo"})"},
        {core::NodeCompletedEvent{"n", "Echo", 1999999999ns}, "node.completed",
         R"({"duration_ms":1999,"node_id":"n","type_name":"Echo"})"},
        {core::NodeCompletedEvent{"n", "Echo", 999999ns}, "node.completed",
         R"({"duration_ms":0,"node_id":"n","type_name":"Echo"})"},
        {core::NodeFailedEvent{"n", "Echo", ""}, "node.failed", R"({"error":"","node_id":"n","type_name":"Echo"})"},
        {core::WorkflowCompletedEvent{"r", 1500ms, 3}, "workflow.completed",
         R"({"duration_ms":1500,"nodes_executed":3,"run_id":"r"})"},
    };
    for (const Case& c : cases) {
        auto e = core::lifecycle_domain_event(c.event, std::nullopt);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->event_type, c.name);
        EXPECT_EQ(e->topic, c.name);
        EXPECT_EQ(e->actor, "vantiro-runtime");
        // With no correlation id given, the event starts its own chain and uses its own id.
        EXPECT_EQ(e->correlation_id, e->id);
        EXPECT_EQ(payload_text(*e), c.payload);
    }
    const base::Uuid correlation = base::Uuid::v4();
    auto a = core::lifecycle_domain_event(core::NodeStartedEvent{"n", "Echo"}, correlation);
    auto b = core::lifecycle_domain_event(core::NodeStartedEvent{"n", "Echo"}, correlation);
    EXPECT_EQ(a->correlation_id, correlation);
    // Two events of one run share the correlation id, but each gets an id of its own.
    EXPECT_NE(a->id, b->id);
}

TEST_F(BusFixture, BridgePublishesOnTheBusAndPassesItsErrorOn) {
    Recorder r;
    subscribe("workflow.started", r.handler());
    core::EventBridge bridge(bus);
    ASSERT_TRUE(async::block_on(*runtime, bridge.route_execution_event(core::WorkflowStartedEvent{"run-1", 5})));
    settle();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(payload_text(r.seen[0]), R"({"node_count":5,"run_id":"run-1"})");
    // Closes the bus behind the bridge, so the next call shows that the bridge hands on the bus's
    // error unchanged.
    bus->shutdown_now();
    auto refused = async::block_on(*runtime, bridge.route_execution_event(core::WorkflowStartedEvent{"run-1", 5}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "bus shutdown");
}

}  // namespace
