#pragma once
// InMemoryEventBus: the bus inside one process. Each publish hands a copy of
// the event to every subscription whose topic equals the event's topic byte
// for byte, each in a detached task of its own on the runtime that runs the
// publish; it never waits for a handler and keeps no events. A subscription
// made with subscribe_immediate_now is the exception: its handler only hands
// the event on without waiting, so publish runs it in place, with no task.
// Subscriptions sit in a sharded map; shutdown is final.
#include <atomic>
#include <memory>

#include "core/events/delivery_guard.hpp"
#include "core/events/domain_event_bus.hpp"
#include "base/sharded_map.hpp"

namespace vantiro::async {
class Runtime;
}

namespace vantiro::core {

class InMemoryEventBus final : public DomainEventBus {
public:
    static std::shared_ptr<InMemoryEventBus> create();

    boost::asio::awaitable<base::Result<base::Unit, EventBusError>> publish(DomainEvent event) override;
    boost::asio::awaitable<base::Result<base::Uuid, EventBusError>> subscribe(
        std::string topic, std::shared_ptr<const EventHandler> handler) override;
    boost::asio::awaitable<base::Result<base::Unit, EventBusError>> unsubscribe(base::Uuid id) override;
    std::uint64_t subscription_count() const override { return subscriptions_.size(); }
    boost::asio::awaitable<base::Result<base::Unit, EventBusError>> shutdown() override;

    // The synchronous forms of the operations that never wait. `publish_on`
    // starts the deliveries on `runtime` from any thread.
    base::Result<base::Unit, EventBusError> publish_on(async::Runtime& runtime, DomainEvent event);
    base::Result<base::Uuid, EventBusError> subscribe_now(std::string topic, std::shared_ptr<const EventHandler> handler);
    // A subscription whose handler completes without suspending and never
    // blocks (it hands the event to a queue of its own): `publish` calls it
    // on the publishing thread instead of starting a task for it.
    base::Result<base::Uuid, EventBusError> subscribe_immediate_now(std::string topic,
                                                                    std::shared_ptr<const EventHandler> handler);
    base::Result<base::Unit, EventBusError> unsubscribe_now(base::Uuid id);
    void shutdown_now();
    bool is_shutdown() const noexcept { return shut_down_.load(std::memory_order_acquire); }

    // Deliveries started and not yet ended.
    const std::shared_ptr<InFlightDeliveries>& in_flight() const noexcept { return in_flight_; }

private:
    struct Subscription {
        std::string topic;
        std::shared_ptr<const EventHandler> handler;
        bool immediate = false;
    };

    base::Result<base::Uuid, EventBusError> add_subscription(Subscription subscription);

    base::ShardedMap<Subscription> subscriptions_;
    std::shared_ptr<InFlightDeliveries> in_flight_ = std::make_shared<InFlightDeliveries>();
    std::atomic<bool> shut_down_{false};
};

}  // namespace vantiro::core
