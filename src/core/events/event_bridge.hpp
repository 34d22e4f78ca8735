#pragma once
// EventBridge: turns the lifecycle events of workflow runs into domain events
// and publishes them on a bus. The runtime's per-run forwarder reaches it
// through the ExecutionEventRouter contract (one event at a time, under the
// run's correlation id); the Python class routes single events without one.
#include <memory>
#include <optional>

#include "core/events/domain_event_bus.hpp"
#include "core/runtime/events.hpp"

namespace vantiro::core {

// The domain event of a lifecycle event: event type and topic the variant's
// dotted name ("workflow.started", "node.started", "node.completed",
// "node.failed", "workflow.completed"), actor "vantiro-runtime", the
// variant's fields as payload (durations as whole `duration_ms`), and the
// correlation id when one is given.
base::Result<DomainEvent, std::string> lifecycle_domain_event(const ExecutionEvent& event,
                                                              std::optional<base::Uuid> correlation_id);

// Builds the domain event and publishes it; the bus's result unchanged.
boost::asio::awaitable<base::Result<base::Unit, EventBusError>> route_execution_event(
    DomainEventBus& bus, const ExecutionEvent& event, std::optional<base::Uuid> correlation_id = std::nullopt);

class EventBridge final : public ExecutionEventRouter {
public:
    explicit EventBridge(std::shared_ptr<DomainEventBus> bus) : bus_(std::move(bus)) {}

    boost::asio::awaitable<base::Result<base::Unit, EventBusError>> route_with_correlation(
        ExecutionEvent event, base::Uuid correlation_id) override;
    boost::asio::awaitable<base::Result<base::Unit, EventBusError>> route_execution_event(
        const ExecutionEvent& event);

    const std::shared_ptr<DomainEventBus>& bus() const noexcept { return bus_; }

private:
    std::shared_ptr<DomainEventBus> bus_;
};

}  // namespace vantiro::core
