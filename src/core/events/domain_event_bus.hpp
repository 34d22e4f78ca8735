#pragma once
// DomainEventBus: the contract of the engine's event buses (in process and
// over a broker). Asynchronous operations run on the runtime that awaits
// them; any number of callers on any threads may share one bus.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/hash/hash.hpp"
#include "base/result.hpp"
#include "core/errors/event_bus_error.hpp"
#include "core/events/domain_event.hpp"

namespace vantiro::core {

// A subscriber: takes one event (its own copy) and completes when it has
// handled it. An exception escaping it loses only that one delivery.
using EventHandler = std::function<boost::asio::awaitable<void>(DomainEvent)>;

class DomainEventBus {
public:
    virtual ~DomainEventBus() = default;

    // Hands `event` to every subscription of its topic.
    virtual boost::asio::awaitable<base::Result<base::Unit, EventBusError>> publish(DomainEvent event) = 0;
    // A new subscription; its id is a fresh v4 UUID.
    virtual boost::asio::awaitable<base::Result<base::Uuid, EventBusError>> subscribe(
        std::string topic, std::shared_ptr<const EventHandler> handler) = 0;
    virtual boost::asio::awaitable<base::Result<base::Unit, EventBusError>> unsubscribe(base::Uuid id) = 0;
    virtual std::uint64_t subscription_count() const = 0;
    // The largest payload the backend takes, in bytes; 0 for no limit.
    virtual std::uint64_t max_payload_bytes() const { return 0; }
    virtual boost::asio::awaitable<base::Result<base::Unit, EventBusError>> shutdown() = 0;
};

}  // namespace vantiro::core
