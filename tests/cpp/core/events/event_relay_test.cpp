// A runtime with a bus attached publishes each run's lifecycle events, in
// order, under the run's correlation id.
#include <gtest/gtest.h>

#include <mutex>

#include "base/async/block_on.hpp"
#include "base/async/runtime.hpp"
#include "core/events/event_bridge.hpp"
#include "core/events/in_memory_event_bus.hpp"
#include "core/nodes/builtin_registry.hpp"
#include "core/runtime/runtime.hpp"
#include "core/workflow/builder.hpp"
#include "events_support.hpp"

namespace {

using namespace vantiro;
using namespace std::chrono_literals;
using core::DomainEvent;
using core::EventBusError;
namespace asio = boost::asio;

// Records what is published, in publication order; may refuse one topic.
class RecordingBus final : public core::DomainEventBus {
public:
    // Read without the mutex in publish, so it must be set before a run starts.
    std::string refuse_topic;
    // Guards the list while publish calls may run on different workers. The tests read the list
    // without it, once the run has returned.
    std::mutex mutex;
    std::vector<DomainEvent> published;

    asio::awaitable<base::Result<base::Unit, EventBusError>> publish(DomainEvent event) override {
        // A refused event returns before it is recorded, so the published list holds only the
        // accepted ones.
        if (event.topic == refuse_topic) co_return base::unexpected(EventBusError::publish_failed("refused"));
        // No co_await follows while the lock is held, so the coroutine cannot resume on another
        // thread and unlock the mutex there.
        std::lock_guard lock(mutex);
        published.push_back(std::move(event));
        co_return base::Unit{};
    }
    asio::awaitable<base::Result<base::Uuid, EventBusError>> subscribe(std::string,
                                                                       std::shared_ptr<const core::EventHandler>) override {
        // The handler is dropped and a fresh id returned: this bus only records, and nothing is
        // ever delivered from it.
        co_return base::Uuid::v4();
    }
    asio::awaitable<base::Result<base::Unit, EventBusError>> unsubscribe(base::Uuid) override { co_return base::Unit{}; }
    std::uint64_t subscription_count() const override { return 0; }
    asio::awaitable<base::Result<base::Unit, EventBusError>> shutdown() override { co_return base::Unit{}; }
};

struct RelayFixture : ::testing::Test {
    std::shared_ptr<async::Runtime> runtime = *async::Runtime::create({async::RuntimeFlavor::MultiThread, 2});
    std::shared_ptr<core::NodeRegistry> registry =
        std::make_shared<core::NodeRegistry>(core::make_builtin_registry());
    std::shared_ptr<core::Runtime> engine = core::Runtime::create({}, registry);
    diag::CapturingConsumer& capture = vantiro::testing::global_capture();

    RelayFixture() { capture.clear(); }
    ~RelayFixture() override { runtime->shutdown(); }

    // a -> b, two levels of no-op nodes.
    core::ExecuteResult run_chain() {
        core::WorkflowBuilder b;
        b.add_node("NoOpNode", "a", {});
        b.add_node("NoOpNode", "b", {});
        // The connection makes b wait for a. Without it the two nodes could share a level, and the
        // order of their events would not be fixed.
        b.connect("a", "data", "b", "data");
        auto wf = std::move(b).build(*registry);
        EXPECT_TRUE(wf) << wf.error().to_string();
        // Blocks the test thread until the run is over, while the workers of the fixture's runtime
        // carry it out.
        return async::block_on(*runtime, engine->execute(*wf, {}));
    }
};

TEST_F(RelayFixture, LifecycleEventsArePublishedInOrderUnderTheRunId) {
    auto bus = std::make_shared<RecordingBus>();
    engine->set_event_router(std::make_shared<core::EventBridge>(bus));
    auto result = run_chain();
    ASSERT_TRUE(result) << result.error().to_string();
    std::vector<std::string> topics;
    // The list is read right after the run returns, with no extra wait, so the relay must have
    // published each event by then.
    for (const DomainEvent& e : bus->published) {
        topics.push_back(e.topic);
        EXPECT_EQ(e.correlation_id.to_string(), result->run_id);
        EXPECT_EQ(e.actor, "vantiro-runtime");
    }
    // The started and completed events of a come before those of b, and the workflow's own pair
    // encloses them.
    EXPECT_EQ(topics, (std::vector<std::string>{"workflow.started", "node.started", "node.completed",
                                                 "node.started", "node.completed", "workflow.completed"}));
}

TEST_F(RelayFixture, AFailedPublicationIsLoggedAndTheRestStillGoOut) {
    auto bus = std::make_shared<RecordingBus>();
    bus->refuse_topic = "node.started";
    engine->set_event_router(std::make_shared<core::EventBridge>(bus));
    ASSERT_TRUE(run_chain());
    // The chain yields six events, and the two node.started events, one for each node, are
    // refused: 6 - 2 = 4.
    EXPECT_EQ(bus->published.size(), 4u);
    auto warnings = capture.events_with_message("event_bridge.route_execution_event failed; continuing");
    // One warning for each refused event shows that the first failure did not stop the relay from
    // trying the second.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].value("error"), "publish failed: refused");
}

TEST_F(RelayFixture, SubscribersOfTheInMemoryBusReceiveTheRun) {
    auto bus = core::InMemoryEventBus::create();
    std::mutex mutex;
    std::vector<DomainEvent> seen;
    // The handler refers to the local mutex and list, so they must outlive each delivery. The wait
    // for idle below sees to that.
    auto handler = std::make_shared<const core::EventHandler>([&](DomainEvent e) -> asio::awaitable<void> {
        std::lock_guard lock(mutex);
        seen.push_back(std::move(e));
        co_return;
    });
    // node.started is left out on purpose. One event for each workflow topic and two for
    // node.completed make the four expected below.
    for (const char* topic : {"workflow.started", "workflow.completed", "node.completed"})
        ASSERT_TRUE(bus->subscribe_now(topic, handler));
    engine->set_event_router(std::make_shared<core::EventBridge>(bus));
    auto result = run_chain();
    ASSERT_TRUE(result);
    // The end of the run does not mean the handlers are done, because this bus delivers in the
    // background. Reading the list earlier would race with them.
    ASSERT_TRUE(bus->in_flight()->wait_idle(10s));
    ASSERT_EQ(seen.size(), 4u);
    for (const DomainEvent& e : seen) EXPECT_EQ(e.correlation_id.to_string(), result->run_id);
}

}  // namespace
