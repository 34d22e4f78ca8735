// The in-process event bus: subscriptions, fan-out into delivery tasks, and
// shutdown.
#include "core/events/in_memory_event_bus.hpp"

#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/runtime.hpp"
#include "base/async/executor.hpp"
#include "base/async/spawn.hpp"

namespace vantiro::core {
namespace asio = boost::asio;

namespace {

// One delivery: calls the handler with its own copy of the event. An
// exception escaping the handler is recorded by the guard; cancellation (the
// runtime going away) destroys the frame, and the guard still settles.
asio::awaitable<void> deliver(std::shared_ptr<const EventHandler> handler, DomainEvent event, DeliveryGuard guard,
                              bool hop) {
    try {
        // A task started from a worker may begin inline; the publisher never
        // waits for a handler, so there the handler runs only after a hop.
        if (hop) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        co_await (*handler)(std::move(event));
    } catch (const boost::system::system_error& e) {
        if (e.code() != asio::error::operation_aborted) guard.handler_failed();
    } catch (...) {
        guard.handler_failed();
    }
}

}  // namespace

std::shared_ptr<InMemoryEventBus> InMemoryEventBus::create() { return std::make_shared<InMemoryEventBus>(); }

asio::awaitable<base::Result<base::Unit, EventBusError>> InMemoryEventBus::publish(DomainEvent event) {
    if (is_shutdown()) co_return base::unexpected(EventBusError::shutdown());
    const std::shared_ptr<async::Runtime> runtime = async::current_runtime();
    // Outside a runtime: an io_context of no runtime (tests driving one by hand).
    const asio::any_io_executor executor = runtime ? asio::any_io_executor() : co_await asio::this_coro::executor;
    const bool hop = runtime ? async::runs_runtime_handlers() : true;
    std::vector<std::shared_ptr<const EventHandler>> in_place;
    subscriptions_.for_each([&](const std::string&, const Subscription& subscription) {
        if (subscription.topic != event.topic) return;
        if (subscription.immediate) {
            in_place.push_back(subscription.handler);
            return;
        }
        asio::co_spawn(runtime ? async::make_task_executor(*runtime) : executor,
                       deliver(subscription.handler, event, DeliveryGuard(event.topic, event.id, in_flight_), hop),
                       asio::detached);
    });
    // Outside the shards' locks: a handler may subscribe or unsubscribe.
    for (auto& handler : in_place) {
        co_await deliver(std::move(handler), event, DeliveryGuard(event.topic, event.id, in_flight_), false);
    }
    co_return base::Unit{};
}

base::Result<base::Unit, EventBusError> InMemoryEventBus::publish_on(async::Runtime& runtime, DomainEvent event) {
    if (is_shutdown()) return base::unexpected(EventBusError::shutdown());
    const bool hop = async::runs_runtime_handlers();
    subscriptions_.for_each([&](const std::string&, const Subscription& subscription) {
        if (subscription.topic != event.topic) return;
        // Straight onto the runtime's queue: a delivery needs no cancellation
        // link of its own (a runtime that shuts down destroys it, and its
        // guard still settles the count).
        asio::co_spawn(async::make_task_executor(runtime),
                       deliver(subscription.handler, event, DeliveryGuard(event.topic, event.id, in_flight_), hop),
                       asio::detached);
    });
    return base::Unit{};
}

base::Result<base::Uuid, EventBusError> InMemoryEventBus::subscribe_now(std::string topic,
                                                                       std::shared_ptr<const EventHandler> handler) {
    return add_subscription(Subscription{std::move(topic), std::move(handler), false});
}

base::Result<base::Uuid, EventBusError> InMemoryEventBus::subscribe_immediate_now(
    std::string topic, std::shared_ptr<const EventHandler> handler) {
    return add_subscription(Subscription{std::move(topic), std::move(handler), true});
}

base::Result<base::Uuid, EventBusError> InMemoryEventBus::add_subscription(Subscription subscription) {
    if (is_shutdown()) return base::unexpected(EventBusError::shutdown());
    const base::Uuid id = base::Uuid::v4();
    subscriptions_.insert(id.to_string(), std::move(subscription));
    return id;
}

base::Result<base::Unit, EventBusError> InMemoryEventBus::unsubscribe_now(base::Uuid id) {
    if (!subscriptions_.erase(id.to_string())) return base::unexpected(EventBusError::subscription_not_found(id));
    return base::Unit{};
}

void InMemoryEventBus::shutdown_now() {
    shut_down_.store(true, std::memory_order_release);
    subscriptions_.erase_if([](const Subscription&) { return true; });
}

asio::awaitable<base::Result<base::Uuid, EventBusError>> InMemoryEventBus::subscribe(
    std::string topic, std::shared_ptr<const EventHandler> handler) {
    co_return subscribe_now(std::move(topic), std::move(handler));
}

asio::awaitable<base::Result<base::Unit, EventBusError>> InMemoryEventBus::unsubscribe(base::Uuid id) {
    co_return unsubscribe_now(id);
}

asio::awaitable<base::Result<base::Unit, EventBusError>> InMemoryEventBus::shutdown() {
    shutdown_now();
    co_return base::Unit{};
}

}  // namespace vantiro::core
